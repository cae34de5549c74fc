// qor: the record-file toolkit. Inspects, verifies, dumps, compares and plots .qor record files,
// and gives a CI verdict for a played-back run. Streams every file: memory does not grow with it.
// Exit status: 0 as expected, 1 a file is not whole or files differ, 2 bad input or usage.

#include <cctype>
#include <cmath>
#include <cstdio>
#include <unistd.h>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "stream/record_file.hpp"

using namespace durid;
namespace fs = std::filesystem;

namespace {

// Inspects record files through record_reader, one command per run, and streams each file once or
// more. info and verify summarise each file. dump and export print one row per record. diff and
// compare-runs walk two readers in step. plot reads every file twice to draw two SVG charts, and
// cat writes the record data back to back. A FILE of "-" is first copied into a temporary file
// owned by input_files, whose paths must outlive every reader opened on them. Errors are thrown,
// and main turns any std::exception into status 2; commands return 0 or 1 themselves.
// command_usage also parses this usage text for per-command help, so its column layout matters.
constexpr const char* USAGE = R"(usage: qor COMMAND ...

  info [--json] FILE...                 size, records, bytes, timestamps (range, duration in ticks,
                                        wraps), largest record, partial tail; totals over files
  verify [--json] FILE...               exit 0 when every file is a whole sequence of records
  dump FILE [--json] [--limit N]        one line per record (index, offset, timestamp, size, data)
  diff A B [--ignore-timestamps]        exit 0 when equal record by record, else the first difference
  compare-runs --expected DIR --actual DIR [--junit FILE] [--suite NAME] [--ignore-timestamps]
               [--recursive] [--allow-empty]
                                        pairs the .qor files by name (by relative path with
                                        --recursive), diffs each, prints a table, writes JUnit
                                        XML; exit 1 when any differs or is missing, or when
                                        nothing was compared (unless --allow-empty)
  plot FILE... -o OUT.svg [--tick-hz N] record size and data rate (over a stated window) along the
                                        timestamps, counted across wraps, in seconds with
                                        --tick-hz; axes, grid and a legend, as SVG
  export FILE [--csv | --jsonl] [-o OUT] [--struct FMT [--names a,b,...]] [--tick-hz N]
                                        one row per record: index, timestamp, (time in seconds,)
                                        size, and the data in hex, or with --struct the fields
                                        decoded as Python's struct module does (little-endian)
  cat FILE...                           the records' data back to back, without their headers

FILE "-" reads standard input (info, verify, dump, export, cat). qor help COMMAND, or
qor COMMAND --help, shows one command; qor --version its version.

Exit status: 0 as expected, 1 not whole or different, 2 bad input or usage.
)";

// Bad input or usage: reported, exit status 2.
struct bad_input : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Checks existence and kind before constructing the reader, so a missing path or a directory gives
// a one-line bad_input (status 2) rather than a reader error. The error_code overloads never
// throw; on a filesystem error they report false and fall into the same messages. A
// std::system_error from the constructor is rewrapped the same way, with the path in front.
record_reader open_reader(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) throw bad_input(fmt::format("{}: no such file", path.string()));
  if (!fs::is_regular_file(path, ec)) throw bad_input(fmt::format("{}: not a regular file", path.string()));
  try {
    return record_reader(path);
  } catch (const std::system_error& e) {
    throw bad_input(fmt::format("{}: {}", path.string(), e.what()));
  }
}

// An empty size means even the record header was cut short. Otherwise present is counted against
// the whole record the header announced: HEADER_SIZE plus that data size.
std::string tail_text(const record_reader::partial_tail& t) {
  if (!t.size) return fmt::format("partial record header at offset {} ({} of 8 bytes)", t.offset, t.present);
  return fmt::format("partial record at offset {} ({} of {} bytes)", t.offset, t.present,
                     record_reader::HEADER_SIZE + std::uint64_t{*t.size});
}

// ---- info and verify ----

// Timestamps as a running count across 32-bit wraps: a step back by more than half the range is
// taken as a wrap, not as time running backwards.
class timestamp_unwrapper {
public:
  // Worked example: 0xFFFFFFF0 then 0x00000010 is a step back of more than 0x80000000, so _wraps
  // becomes 1 and the result is 0x1_00000010. A small step back, such as 1000 then 990, is not a
  // wrap and returns a smaller value than before. The first call never counts a wrap.
  std::uint64_t operator()(std::uint32_t ts) {
    if (_seen && ts < _last && _last - ts > 0x80000000u) ++_wraps;
    _seen = true;
    _last = ts;
    return (_wraps << 32) | ts;
  }
  // Wraps counted over all calls so far; summarise and plot read it after the last record.
  std::uint64_t wraps() const { return _wraps; }

private:
  // Keeps the initial _last of 0 out of the first comparison.
  bool _seen = false;
  std::uint32_t _last = 0;
  std::uint64_t _wraps = 0;
};

// The four timestamp optionals are empty exactly when records is 0, so callers test records or
// first_ts before dereferencing. min_ts and max_ts are raw 32-bit values, so after a wrap they
// need not bracket first_ts and last_ts.
struct summary {
  std::uint64_t file_size = 0;
  std::uint64_t records = 0;
  std::uint64_t bytes = 0; // data bytes of the whole records
  std::optional<std::uint32_t> first_ts, last_ts, min_ts, max_ts;
  std::uint64_t duration = 0; // ticks from the first to the last timestamp, across wraps
  std::uint64_t wraps = 0;
  // Data size of the largest whole record; 0 for a file without records.
  std::uint32_t largest = 0;
  std::optional<record_reader::partial_tail> tail;
};

// One pass over the whole records, then the tail the reader found after them. The file size is
// asked of the filesystem separately, with the non-throwing overload.
summary summarise(const fs::path& path) {
  auto in = open_reader(path);
  summary s;
  std::error_code ec;
  s.file_size = fs::file_size(path, ec);
  timestamp_unwrapper unwrap;
  std::uint64_t first = 0;
  while (const auto r = in.next()) {
    const std::uint64_t t = unwrap(r->timestamp);
    ++s.records;
    s.bytes += r->size;
    if (!s.first_ts) {
      // The chained assignment seeds first, min and max from the first record, so the later min
      // and max calls always have a value.
      s.first_ts = s.min_ts = s.max_ts = r->timestamp;
      first = t;
    }
    s.last_ts = r->timestamp;
    // Duration is measured to the latest record, not to the largest timestamp. If a later
    // timestamp steps back slightly (not a wrap), t falls below first, and the min clamps the
    // duration to 0 instead of letting the unsigned subtraction underflow. Example: first 100,
    // then 90 gives 0.
    s.duration = t - std::min(t, first);
    s.min_ts = std::min(*s.min_ts, r->timestamp);
    s.max_ts = std::max(*s.max_ts, r->timestamp);
    s.largest = std::max(s.largest, r->size);
  }
  s.wraps = unwrap.wraps();
  // Read only after next() has returned nothing, when the reader knows whether bytes were left
  // over.
  s.tail = in.tail();
  return s;
}

// Declared ahead because tail_json and cmd_info use it before its definition with the dump
// helpers.
std::string json_string(const std::string& s);
// The size key holds the whole expected record length, header included, or null when the header
// itself was incomplete, matching tail_text.
std::string tail_json(const std::optional<record_reader::partial_tail>& t) {
  if (!t) return "null";
  return fmt::format(R"({{"offset":{},"present":{},"size":{}}})", t->offset, t->present,
                     t->size ? std::to_string(record_reader::HEADER_SIZE + std::uint64_t{*t->size}) : "null");
}

// Files named on the command line; "-" is standard input, kept in a temporary file while qor runs
// (the reader needs to know where the file ends).
class input_files {
public:
  // Paths are kept in the order of the names, so callers index paths()[k] alongside names[k]. A
  // "-" copies all of standard input before the command reads anything.
  explicit input_files(const std::vector<std::string>& names) {
    for (const auto& n : names) _paths.push_back(n == "-" ? from_stdin() : fs::path(n));
  }
  // Removes the copy of standard input when the command ends. Copying is deleted so that two
  // objects never remove the same file.
  ~input_files() {
    std::error_code ec;
    if (!_temp.empty()) fs::remove(_temp, ec);
  }
  input_files(const input_files&) = delete;
  input_files& operator=(const input_files&) = delete;
  const std::vector<fs::path>& paths() const { return _paths; }

private:
  // mkstemp replaces the XXXXXX in pattern in place and creates the file. Standard input is then
  // copied in 64 KiB chunks until read returns 0. A read interrupted by a signal is retried, and a
  // short write counts as failure. The descriptor is closed before the path is returned, for the
  // reader to open by name.
  fs::path from_stdin() {
    // Only one temporary path is kept, so "-" may appear once per command.
    if (!_temp.empty()) throw bad_input("standard input can be read once");
    std::string pattern = (fs::temp_directory_path() / "qor-stdin-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw bad_input("cannot keep standard input in a temporary file");
    _temp = pattern;
    std::vector<char> chunk(1 << 16);
    for (;;) {
      const ssize_t n = ::read(0, chunk.data(), chunk.size());
      if (n == 0) break;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || ::write(fd, chunk.data(), static_cast<std::size_t>(n)) != n) {
        ::close(fd);
        throw bad_input("cannot keep standard input in a temporary file");
      }
    }
    ::close(fd);
    return _temp;
  }
  std::vector<fs::path> _paths;
  fs::path _temp;
};

// Options first, files after; an option it does not know is named as one, not taken for a file.
struct file_command_args {
  std::vector<std::string> files;
  bool json = false;
};
// A lone "-" is a file (standard input), since only arguments longer than one character that start
// with '-' are options. --json is taken wherever it stands in the list.
file_command_args file_command(const std::string& cmd, const std::vector<std::string>& args) {
  file_command_args out;
  for (const auto& a : args) {
    if (a == "--json") out.json = true;
    else if (a.size() > 1 && a[0] == '-') throw bad_input(fmt::format("{}: unknown option {}", cmd, a));
    else out.files.push_back(a);
  }
  if (out.files.empty()) throw bad_input(cmd + ": no file given");
  return out;
}

// Each file is summarised and printed in turn, then totals follow when there are several files.
// Timestamps are left out of the totals, since they do not add across files. Returns 0 even when
// files have partial tails; verify is the command whose status reports those.
int cmd_info(const std::vector<std::string>& args) {
  const auto a = file_command("info", args);
  input_files in(a.files);
  summary total;
  unsigned long long partial_files = 0;
  // a.files and in.paths() are indexed together. The printed name is the argument as given, so
  // standard input shows as "-" rather than its temporary path.
  for (std::size_t k = 0; k < a.files.size(); ++k) {
    const auto& f = a.files[k];
    const auto s = summarise(in.paths()[k]);
    total.file_size += s.file_size;
    total.records += s.records;
    total.bytes += s.bytes;
    total.largest = std::max(total.largest, s.largest);
    if (s.tail) ++partial_files;
    if (a.json) {
      std::string o = fmt::format(R"({{"file":{},"file_size":{},"records":{},"data_bytes":{},"largest_record":{})",
                                  json_string(f), s.file_size, s.records, s.bytes, s.largest);
      // Timestamp keys are written only when there are records, because the optionals are empty
      // otherwise.
      if (s.records > 0)
        o += fmt::format(R"(,"first_timestamp":{},"last_timestamp":{},"min_timestamp":{},"max_timestamp":{},)"
                         R"("duration_ticks":{},"timestamp_wraps":{})",
                         *s.first_ts, *s.last_ts, *s.min_ts, *s.max_ts, s.duration, s.wraps);
      // The object is closed here, so partial_tail is the last key, with or without the timestamp
      // keys.
      std::printf("%s,\"partial_tail\":%s}\n", o.c_str(), tail_json(s.tail).c_str());
      continue;
    }
    std::printf("%s\n  file size: %llu bytes\n  records: %llu\n  data bytes: %llu\n", f.c_str(),
                static_cast<unsigned long long>(s.file_size), static_cast<unsigned long long>(s.records),
                static_cast<unsigned long long>(s.bytes));
    if (s.records > 0) {
      std::printf("  first timestamp: %u\n  last timestamp: %u\n  timestamp range: %u .. %u\n  duration: %llu ticks\n"
                  "  timestamp wraps: %llu\n  largest record: %u bytes\n",
                  *s.first_ts, *s.last_ts, *s.min_ts, *s.max_ts, static_cast<unsigned long long>(s.duration),
                  static_cast<unsigned long long>(s.wraps), s.largest);
    }
    std::printf("  trailing partial record: %s\n", s.tail ? tail_text(*s.tail).c_str() : "none");
  }
  if (a.files.size() > 1) {
    if (a.json)
      std::printf(R"({"total":{"files":%zu,"file_size":%llu,"records":%llu,"data_bytes":%llu,"largest_record":%u,"files_with_partial_tail":%llu}})" "\n",
                  a.files.size(), static_cast<unsigned long long>(total.file_size), static_cast<unsigned long long>(total.records),
                  static_cast<unsigned long long>(total.bytes), total.largest, partial_files);
    else
      std::printf("total of %zu files\n  file size: %llu bytes\n  records: %llu\n  data bytes: %llu\n  largest record: %u bytes\n"
                  "  files with a partial record: %llu\n",
                  a.files.size(), static_cast<unsigned long long>(total.file_size), static_cast<unsigned long long>(total.records),
                  static_cast<unsigned long long>(total.bytes), total.largest, partial_files);
  }
  return 0;
}

// Every file is checked and reported even after one fails. Status becomes 1 if any file has a
// partial tail. A missing or unreadable file throws instead, ending the command with status 2.
int cmd_verify(const std::vector<std::string>& args) {
  const auto a = file_command("verify", args);
  input_files in(a.files);
  int status = 0;
  for (std::size_t k = 0; k < a.files.size(); ++k) {
    const auto& f = a.files[k];
    const auto s = summarise(in.paths()[k]);
    if (s.tail) status = 1;
    if (a.json) {
      std::printf("{\"file\":%s,\"whole\":%s,\"records\":%llu,\"partial_tail\":%s}\n", json_string(f).c_str(),
                  s.tail ? "false" : "true", static_cast<unsigned long long>(s.records), tail_json(s.tail).c_str());
    } else if (s.tail) {
      std::printf("%s: NOT WHOLE: %s, after %llu whole records\n", f.c_str(), tail_text(*s.tail).c_str(),
                  static_cast<unsigned long long>(s.records));
    } else {
      std::printf("%s: ok, %llu records\n", f.c_str(), static_cast<unsigned long long>(s.records));
    }
  }
  return status;
}

// ---- dump ----

std::string hex_of(const std::vector<std::uint8_t>& d) {
  // Two lowercase hex digits per byte, so the string is twice the data length.
  std::string out;
  out.reserve(d.size() * 2);
  for (const auto b : d) out += fmt::format("{:02x}", b);
  return out;
}

std::string printable_of(const std::vector<std::uint8_t>& d) {
  std::string out;
  // Bytes 0x20 to 0x7E are kept and all others become '.'. That gives one character per byte, in
  // line with the hex beside it.
  for (const auto b : d) out += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
  return out;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += std::string("\\") + c;
    else if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    else out += c;
  }
  return out + "\"";
}

// A record's data for display: whole when small, else its first `limit` bytes.
std::vector<std::uint8_t> shown_data(record_reader& in, std::uint32_t size, std::size_t limit) {
  // Reads at most limit bytes of the current record. The vector is then shrunk to the count data()
  // returns, which is smaller when the file ends early.
  std::vector<std::uint8_t> d(std::min<std::size_t>(size, limit));
  d.resize(in.data(d));
  return d;
}

// Prints up to --limit records with 64 data bytes each. The partial tail is reported only when the
// loop stopped at the end of the file, not at the limit. --limit 0 prints nothing, not even the
// tail.
int cmd_dump(const std::vector<std::string>& args) {
  std::optional<std::string> file;
  bool json = false;
  std::optional<std::uint64_t> limit;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") json = true;
    else if (args[i] == "--limit") {
      // cli::whole_number gives an empty optional for text that is not a whole number. A missing
      // value gives nullopt too, so both cases reach the same error. The ++i consumes the value.
      limit = i + 1 < args.size() ? cli::whole_number(args[++i]) : std::nullopt;
      if (!limit) throw bad_input("dump: --limit needs a number");
    } else if (args[i].size() > 1 && args[i][0] == '-') throw bad_input("dump: unknown option " + args[i]);
    else if (!file) file = args[i];
    else throw bad_input("dump: one file at a time");
  }
  if (!file) throw bad_input("dump: no file given");
  input_files inputs({*file});
  auto in = open_reader(inputs.paths().front());
  // Bytes shown per record. A longer record is marked "..." in text form or "truncated": true in
  // JSON.
  constexpr std::size_t SHOWN = 64;
  std::uint64_t n = 0;
  while (!limit || n < *limit) {
    const auto r = in.next();
    if (!r) break;
    ++n;
    const auto d = shown_data(in, r->size, SHOWN);
    const bool cut = d.size() < r->size;
    if (json) {
      std::printf("{\"index\": %llu, \"offset\": %llu, \"timestamp\": %u, \"size\": %u, \"data_hex\": %s, \"text\": %s%s}\n",
                  static_cast<unsigned long long>(r->index), static_cast<unsigned long long>(r->offset), r->timestamp, r->size,
                  json_string(hex_of(d)).c_str(), json_string(printable_of(d)).c_str(), cut ? ", \"truncated\": true" : "");
    } else {
      // Fixed column widths keep index, offset, timestamp and size aligned from line to line.
      std::printf("%8llu @%-10llu t=%-10u size=%-8u %s%s |%s|\n", static_cast<unsigned long long>(r->index),
                  static_cast<unsigned long long>(r->offset), r->timestamp, r->size, hex_of(d).c_str(), cut ? "..." : "",
                  printable_of(d).c_str());
    }
  }
  if (!limit || n < *limit) {
    if (const auto& t = in.tail()) {
      if (json) std::printf("{\"partial\": %s}\n", json_string(tail_text(*t)).c_str());
      else std::printf("%s\n", tail_text(*t).c_str());
    }
  }
  return 0;
}

// ---- diff ----

struct difference {
  // Records compared, the differing one included.
  std::string text; // empty when equal
  std::uint64_t records = 0;
  std::optional<std::uint64_t> first; // the first record that differs
};

// The size is passed apart from the shown bytes, so a display cut short can be marked "...". "(no
// record)" stands for the side that ran out of records first.
std::string side(const std::optional<record_reader::record>& r, const std::vector<std::uint8_t>& d, std::uint32_t size) {
  if (!r) return "(no record)";
  return fmt::format("index {} offset {} t={} size={} {}{}", r->index, r->offset, r->timestamp, size, hex_of(d),
                     d.size() < size ? "..." : "");
}

// Walks both readers in step. Headers are compared first: size always, timestamp unless ignored.
// Only equal headers lead to a data comparison, done chunk by chunk. At the first difference, both
// files are opened afresh to show that record's opening bytes, since the first readers have
// already consumed its data. When all whole records are equal, the tails are compared by present
// count and announced size only, not by their bytes.
difference compare_files(const fs::path& a, const fs::path& b, bool ignore_timestamps) {
  auto ra = open_reader(a);
  auto rb = open_reader(b);
  constexpr std::size_t CHUNK = 64 * 1024;
  std::vector<std::uint8_t> da(CHUNK), db(CHUNK);
  difference out;
  for (;;) {
    const auto x = ra.next();
    const auto y = rb.next();
    // Both ended together. If only one ended, the !x || !y test below counts that as a header
    // difference.
    if (!x && !y) break;
    const bool header_differs =
        !x || !y || x->size != y->size || (!ignore_timestamps && x->timestamp != y->timestamp);
    bool data_differs = false;
    std::uint64_t at = 0;
    if (!header_differs) {
      // Compared in pieces: a record of any size costs two chunks of memory.
      for (std::uint32_t left = x->size; left > 0 && !data_differs;) {
        const std::size_t want = std::min<std::size_t>(left, CHUNK);
        const auto na = ra.data(std::span(da).first(want));
        const auto nb = rb.data(std::span(db).first(want));
        if (na != want || nb != want || !std::equal(da.begin(), da.begin() + want, db.begin())) {
          data_differs = true;
          // at is the offset, within the record, where this chunk starts. The loop below adds the
          // first mismatching byte inside it. Example: a 200000-byte record, with a mismatch at
          // byte 10 of the second 65536-byte chunk: left is 134464, so at = 65536 + 10 = 65546.
          // After a short read with all read bytes equal, at stays at the chunk start.
          at = x->size - left;
          // Bounded by both read counts, so bytes past a short read are never compared.
          for (std::size_t i = 0; i < want && i < na && i < nb; ++i)
            if (da[i] != db[i]) {
              at += i;
              break;
            }
        }
        left -= static_cast<std::uint32_t>(want);
      }
    }
    if (header_differs || data_differs) {
      // Show both sides from the start of the record.
      auto sa = open_reader(a), sb = open_reader(b);
      std::optional<record_reader::record> xa, yb;
      for (std::uint64_t i = 0; x && i <= x->index; ++i) xa = sa.next();
      for (std::uint64_t i = 0; y && i <= y->index; ++i) yb = sb.next();
      const auto shown_a = x ? shown_data(sa, x->size, 32) : std::vector<std::uint8_t>();
      const auto shown_b = y ? shown_data(sb, y->size, 32) : std::vector<std::uint8_t>();
      // When a ran out, the index comes from b's extra record.
      const auto index = x ? x->index : y->index;
      out.first = index;
      out.text = fmt::format("first difference at record {}{}:\n  {}: {}\n  {}: {}", index,
                             data_differs ? fmt::format(" (data byte {})", at) : std::string(), a.string(),
                             side(x, shown_a, x ? x->size : 0), b.string(), side(y, shown_b, y ? y->size : 0));
      // Counts the differing record, so records equals its index plus one.
      out.records = out.records + 1;
      return out;
    }
    ++out.records;
  }
  // Whole records equal; a partial tail on either side is a difference too.
  if (ra.tail() || rb.tail()) {
    const auto t = [](const record_reader& r) { return r.tail() ? tail_text(*r.tail()) : std::string("none"); };
    // Equal tails need both sides to have one, with the same present count and announced size. A
    // tail on one side only is a difference.
    if (!(ra.tail() && rb.tail() && ra.tail()->present == rb.tail()->present && ra.tail()->size == rb.tail()->size))
      out.text = fmt::format("after {} equal records, trailing partial records differ:\n  {}: {}\n  {}: {}", out.records,
                             a.string(), t(ra), b.string(), t(rb));
  }
  return out;
}

// Every argument other than --ignore-timestamps is taken as a file, including ones starting with
// '-'. No input_files is made here, so "-" names a file called "-", not standard input.
int cmd_diff(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  bool ignore_ts = false;
  for (const auto& a : args) {
    if (a == "--ignore-timestamps") ignore_ts = true;
    else files.push_back(a);
  }
  if (files.size() != 2) throw bad_input("diff: two files are needed");
  const auto d = compare_files(files[0], files[1], ignore_ts);
  if (d.text.empty()) {
    std::printf("equal: %llu records\n", static_cast<unsigned long long>(d.records));
    return 0;
  }
  std::printf("%s\n", d.text.c_str());
  return 1;
}

// ---- compare-runs ----

std::string xml_escaped(const std::string& s) {
  // Makes text fit in XML attributes and element content. Control characters other than newline
  // and tab become a space, since XML 1.0 cannot hold them. The apostrophe is left as is because
  // every attribute written here is in double quotes.
  std::string out;
  for (const char c : s) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    default:
      if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') out += ' ';
      else out += c;
    }
  }
  return out;
}

// The record files under `dir` by their path relative to it; with `recursive`, in subdirectories
// too (a play list that records into several directories).
std::set<std::string> record_files(const fs::path& dir, bool recursive) {
  // Relative generic paths use '/' separators, so the same file under expected and actual yields
  // the same key. std::set sorts them, which sets the table order. An unreadable directory makes
  // the iterator throw filesystem_error, which main reports with status 2.
  std::set<std::string> names;
  const auto take = [&](const fs::directory_entry& e) {
    if (e.is_regular_file() && e.path().extension() == ".qor") names.insert(e.path().lexically_relative(dir).generic_string());
  };
  if (recursive)
    for (const auto& e : fs::recursive_directory_iterator(dir)) take(e);
  else
    for (const auto& e : fs::directory_iterator(dir)) take(e);
  return names;
}

// There is one row per expected file (ok, DIFFERS or MISSING), then an "extra" row for each file
// only in actual; extra rows never fail. The table, the failure details, a summary line and the
// optional JUnit file follow. Each compared pair is read three times: two record counts and one
// comparison. Exit 1 on any failure, or when expected holds no .qor files without --allow-empty.
int cmd_compare_runs(const std::vector<std::string>& args) {
  std::optional<fs::path> expected, actual, junit;
  std::string suite = "qor compare-runs";
  bool ignore_ts = false, allow_empty = false, recursive = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Shared with the loop: it consumes the next argument by advancing i, so the loop does not see
    // it again.
    const auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw bad_input("compare-runs: " + args[i] + " needs a value");
      return args[++i];
    };
    if (args[i] == "--expected") expected = value();
    else if (args[i] == "--actual") actual = value();
    else if (args[i] == "--junit") junit = value();
    else if (args[i] == "--suite") suite = value();
    else if (args[i] == "--ignore-timestamps") ignore_ts = true;
    else if (args[i] == "--allow-empty") allow_empty = true;
    else if (args[i] == "--recursive") recursive = true;
    else throw bad_input("compare-runs: unknown option " + args[i]);
  }
  if (!expected || !actual) throw bad_input("compare-runs: --expected and --actual are needed");
  std::error_code ec;
  // Only expected must exist; a missing actual directory is turned into MISSING rows below.
  if (!fs::is_directory(*expected, ec)) throw bad_input(fmt::format("{}: not a directory", expected->string()));
  const auto want = record_files(*expected, recursive);
  // A run that left no output directory fails every expected file, and the report still says so.
  const bool actual_there = fs::is_directory(*actual, ec);
  const auto have = actual_there ? record_files(*actual, recursive) : std::set<std::string>();
  struct row {
    std::string name, verdict, detail;
    std::optional<std::uint64_t> expected_records, actual_records, first;
    bool failed = false;
  };
  // A full pass over the file, only for its record count.
  const auto count = [](const fs::path& p) { return summarise(p).records; };
  std::vector<row> rows;
  for (const auto& name : want) {
    row r;
    r.name = name;
    // Counted even when the actual file is missing, so the table still shows the expected count.
    r.expected_records = count(*expected / name);
    if (!have.count(name)) {
      r.verdict = "MISSING";
      // Tells a missing file apart from a missing actual directory.
      r.detail = actual_there ? "no such file in " + actual->string() : actual->string() + " does not exist";
      r.failed = true;
    } else {
      r.actual_records = count(*actual / name);
      const auto d = compare_files(*expected / name, *actual / name, ignore_ts);
      r.first = d.first;
      r.verdict = d.text.empty() ? "ok" : "DIFFERS";
      r.detail = d.text;
      r.failed = !d.text.empty();
    }
    rows.push_back(r);
  }
  for (const auto& name : have)
    if (!want.count(name)) {
      row r;
      r.name = name;
      r.verdict = "extra";
      r.detail = "not in " + expected->string();
      r.actual_records = count(*actual / name);
      rows.push_back(r);
    }

  // Absent counts print as "-".
  const auto number = [](const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : std::string("-"); };
  // At least 4, the width of the "file" heading.
  std::size_t width = 4;
  for (const auto& r : rows) width = std::max(width, r.name.size());
  std::printf("%-*s %10s %10s %12s  %s\n", static_cast<int>(width), "file", "expected", "actual", "differs at", "verdict");
  int failures = 0;
  for (const auto& r : rows) {
    std::printf("%-*s %10s %10s %12s  %s\n", static_cast<int>(width), r.name.c_str(), number(r.expected_records).c_str(),
                number(r.actual_records).c_str(), r.first ? ("record " + std::to_string(*r.first)).c_str() : "-",
                r.verdict.c_str());
    // The bool adds 0 or 1.
    failures += r.failed;
  }
  for (const auto& r : rows)
    if (r.failed) std::printf("\n%s: %s\n", r.name.c_str(), r.detail.c_str());
  const bool empty = want.empty();
  // Counts expected names, missing ones included; extra files are not counted.
  std::printf("\n%zu files compared, %d failed\n", want.size(), failures);
  if (empty && !allow_empty)
    std::printf("nothing was compared: %s holds no .qor files%s (--allow-empty accepts that)\n", expected->string().c_str(),
                recursive ? "" : " (--recursive looks into subdirectories)");

  if (junit) {
    std::ofstream x(*junit);
    if (!x) throw bad_input("cannot write " + junit->string());
    const std::size_t tests = rows.size();
    // Rows are the expected names plus the extras, so the difference is the number of extra rows.
    const std::size_t skipped = rows.size() - want.size();
    x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x << fmt::format("<testsuites tests=\"{}\" failures=\"{}\">\n", tests, failures);
    x << fmt::format("  <testsuite name=\"{}\" tests=\"{}\" failures=\"{}\" skipped=\"{}\">\n", xml_escaped(suite), tests,
                     failures, skipped);
    for (const auto& r : rows) {
      // The default suite name gives the class name "qor"; a name set with --suite is used for
      // both.
      x << fmt::format("    <testcase classname=\"{}\" name=\"{}\"", xml_escaped(suite == "qor compare-runs" ? "qor" : suite),
                       xml_escaped(r.name));
      // ok closes the element at once; extra becomes skipped; MISSING and DIFFERS become a failure
      // whose message is the verdict.
      if (r.verdict == "ok") x << "/>\n";
      else if (r.verdict == "extra")
        x << fmt::format(">\n      <skipped message=\"extra\">{}</skipped>\n    </testcase>\n", xml_escaped(r.detail));
      else
        x << fmt::format(">\n      <failure message=\"{}\">{}</failure>\n    </testcase>\n", xml_escaped(r.verdict),
                         xml_escaped(r.detail));
    }
    x << "  </testsuite>\n</testsuites>\n";
    // Checks the stream state after all writes, so a failure at any point is reported with status
    // 2.
    if (!x) throw bad_input("cannot write " + junit->string());
  }
  return failures > 0 || (empty && !allow_empty) ? 1 : 0;
}

// ---- plot ----

// The ticks per second of --tick-hz: a positive finite number.
double tick_hz_argument(const char* cmd, const std::string& v) {
  // stod parses a leading number and reports how many characters it used. Requiring all of them
  // rejects "10x". It throws on text without a number or out of range, and that is caught here.
  // Zero, negative values, inf and nan are all refused.
  try {
    std::size_t used = 0;
    const double hz = std::stod(v, &used);
    if (used == v.size() && hz > 0 && std::isfinite(hz)) return hz;
  } catch (const std::exception&) {
  }
  throw bad_input(fmt::format("{}: --tick-hz needs a positive number, not '{}'", cmd, v));
}

// Tick positions at 1, 2 or 5 times a power of ten, about `count` of them over [lo, hi].
std::vector<double> nice_ticks(double lo, double hi, int count) {
  // An empty or inverted range is widened to width 1. power is the largest power of ten not above
  // raw, and step is the smallest of 1, 2, 5 or 10 times it that reaches raw. Example: 0 to 37 in
  // 5 gives raw 7.4 and power 1, so step 10 and ticks 0, 10, 20, 30. The 1e-9 slack keeps hi
  // itself despite rounding, and values within it of zero print as 0.
  if (!(hi > lo)) hi = lo + 1;
  const double raw = (hi - lo) / count;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  double step = power;
  for (const double m : {1.0, 2.0, 5.0, 10.0})
    if (raw <= m * power) {
      step = m * power;
      break;
    }
  std::vector<double> ticks;
  for (double t = std::ceil(lo / step) * step; t <= hi + step * 1e-9; t += step) ticks.push_back(std::abs(t) < step * 1e-9 ? 0 : t);
  return ticks;
}

// Short labels: 1500 as 1.5k, 2500000 as 2.5M, small values as they are.
std::string tick_label(double v) {
  // The k suffix starts at 1e4, so 2500 prints as "2500" and 25000 as "25k". {:g} drops trailing
  // zeros.
  const double a = std::abs(v);
  if (a >= 1e9) return fmt::format("{:g}G", v / 1e9);
  if (a >= 1e6) return fmt::format("{:g}M", v / 1e6);
  if (a >= 1e4) return fmt::format("{:g}k", v / 1e3);
  return fmt::format("{:g}", v);
}

// The first pass summarises every file, to find the common origin and each file's span. The second
// pass reads each file again to place its points. Both charts share one x range. A file with a
// partial tail is reported on stderr, and its whole records are still drawn. An empty file keeps a
// legend entry and draws an empty line.
int cmd_plot(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  std::optional<std::string> out;
  std::optional<double> tick_hz;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-o") {
      if (i + 1 >= args.size()) throw bad_input("plot: -o needs a file");
      out = args[++i];
    } else if (args[i] == "--tick-hz") {
      if (i + 1 >= args.size()) throw bad_input("plot: --tick-hz needs a number");
      tick_hz = tick_hz_argument("plot", args[++i]);
    } else if (args[i].size() > 1 && args[i][0] == '-') {
      throw bad_input("plot: unknown option " + args[i]);
    } else {
      files.push_back(args[i]);
    }
  }
  if (files.empty() || !out) throw bad_input("plot: files and -o OUT.svg are needed");
  input_files inputs(files);
  // At most this many points a line: a larger file is drawn from the largest record of each bucket,
  // and the rate from the bytes of each bucket, which is then the rate's window.
  constexpr std::size_t MAX_POINTS = 2000, RATE_WINDOWS = 200;
  constexpr double W = 900, H = 240, L = 80, R = 30, T = 40, GAP = 70;
  // Dividing by 1 leaves ticks; dividing by the rate gives seconds.
  const double unit = tick_hz ? *tick_hz : 1.0; // x values: ticks, or seconds with --tick-hz
  const std::string x_unit = tick_hz ? "s" : "ticks";
  struct series {
    std::string name;
    std::vector<std::pair<double, double>> size_points; // x, record size
    std::vector<std::pair<double, double>> rate_points; // x, bytes per x unit
  };
  std::vector<series> all;
  // Started inverted so the first file with records sets them. window keeps the widest rate window
  // over all files, for the chart title.
  double x_min = 1e300, x_max = -1e300, window = 0;
  // The x axis counts from the earliest first timestamp: absolute values near 2^32 read badly.
  std::optional<std::uint32_t> origin;
  std::vector<summary> summaries;
  for (const auto& path : inputs.paths()) {
    summaries.push_back(summarise(path));
    // The smallest raw first timestamp of all files; wraps are not taken into account here.
    if (summaries.back().first_ts) origin = std::min(origin.value_or(*summaries.back().first_ts), *summaries.back().first_ts);
  }
  for (std::size_t k = 0; k < files.size(); ++k) {
    const auto& f = files[k];
    const auto& s = summaries[k];
    if (s.tail) std::fprintf(stderr, "qor: %s: %s, not plotted\n", f.c_str(), tail_text(*s.tail).c_str());
    if (s.records == 0) {
      all.push_back({f, {}, {}});
      continue;
    }
    // Timestamps counted on across 32-bit wraps, from the file's first one.
    const double lo = static_cast<double>(*s.first_ts - *origin) / unit;
    const double hi = lo + static_cast<double>(s.duration) / unit;
    x_min = std::min(x_min, lo);
    x_max = std::max(x_max, hi);
    // One size point per record up to 2000 records, else 2000 buckets.
    const std::size_t buckets = static_cast<std::size_t>(std::min<std::uint64_t>(s.records, MAX_POINTS));
    // The rate over fewer, wider windows: ten records a window at the least, so that the steps of
    // the records' own spacing do not show as noise.
    const std::size_t windows = static_cast<std::size_t>(std::clamp<std::uint64_t>(s.records / 10, 1, RATE_WINDOWS));
    // A file whose records share one timestamp gets a span of one tick, so the divisions below
    // never divide by zero.
    const double span = hi > lo ? hi - lo : 1.0 / unit;
    window = std::max(window, span / windows);
    std::vector<double> largest(buckets, -1), sum(windows, 0);
    series sr{f, {}, {}};
    auto in = open_reader(inputs.paths()[k]);
    timestamp_unwrapper unwrap;
    // unwrap serves only to give the first timestamp as a 64-bit value. again starts fresh on the
    // first record, so that record's x is exactly lo.
    const std::uint64_t first = unwrap(*s.first_ts);
    timestamp_unwrapper again;
    while (const auto r = in.next()) {
      const double x = lo + static_cast<double>(again(r->timestamp) - first) / unit;
      if (s.records <= MAX_POINTS) sr.size_points.emplace_back(x, r->size);
      // at runs from 0 at the first record to 1 at the last. It is clamped at 0 for slight steps
      // back, and the last record's 1 is clamped into the final bucket. Example: 2000 buckets and
      // at 0.5 give bucket 1000.
      const double at = std::max(0.0, (x - lo) / span);
      const auto b = std::min(buckets - 1, static_cast<std::size_t>(at * buckets));
      largest[b] = std::max(largest[b], static_cast<double>(r->size));
      sum[std::min(windows - 1, static_cast<std::size_t>(at * windows))] += r->size;
    }
    // Each bucket that received a record becomes a point at its centre, at the height of its
    // largest record; -1 marks an empty bucket.
    if (s.records > MAX_POINTS)
      for (std::size_t b = 0; b < buckets; ++b)
        if (largest[b] >= 0) sr.size_points.emplace_back(lo + (b + 0.5) * span / buckets, largest[b]);
    // Each window's rate is its bytes over its width. Example: a 10 s span in 200 windows makes
    // 0.05 s windows, so 1000 bytes in one gives 20000 bytes per second.
    for (std::size_t b = 0; b < windows; ++b) sr.rate_points.emplace_back(lo + (b + 0.5) * span / windows, sum[b] / (span / windows));
    all.push_back(std::move(sr));
  }
  // No file had records: a default axis from 0 to 1. A single instant is widened to width 1 below.
  if (x_min > x_max) x_min = 0, x_max = 1;
  if (x_max <= x_min) x_max = x_min + 1;
  static const char* colours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#17becf"};
  const std::string x_title = tick_hz ? fmt::format("time from the first record (s), timestamp {} = 0", origin.value_or(0))
                                      : fmt::format("ticks from the first record, timestamp {} = 0", origin.value_or(0));
  // Maps an x value into the plot area, from L to L + W.
  const auto x_of = [&](double x) { return L + (x - x_min) / (x_max - x_min) * W; };
  // Draws one chart with its top edge at top: title, grid, frame, tick labels, axis titles, then
  // one polyline per file. Colours follow the legend's order. rate chooses which point list is
  // drawn and scaled.
  const auto chart = [&](std::string& svg, double top, const std::string& title, const std::string& y_unit, bool rate) {
    double y_max = 0;
    for (const auto& sr : all)
      for (const auto& pt : rate ? sr.rate_points : sr.size_points) y_max = std::max(y_max, pt.second);
    // The axis fits the data, however small: no floor but a positive height.
    const auto y_ticks = nice_ticks(0, y_max > 0 ? y_max : 1, 5);
    // nice_ticks may stop below the data: with a maximum of 37 the last tick is 30, so the axis
    // top is 37 and no line leaves the frame.
    const double y_top = std::max(y_ticks.back(), y_max > 0 ? y_max : 1.0);
    // SVG y grows downward, so larger values are drawn closer to top.
    const auto y_of = [&](double y) { return top + H - y / y_top * H; };
    svg += fmt::format("<text x=\"{}\" y=\"{}\" font-size=\"14\" font-weight=\"bold\">{}</text>\n", L, top - 12, xml_escaped(title));
    svg += fmt::format("<g class=\"grid\" stroke=\"#ddd\" stroke-width=\"1\">\n");
    for (const double t : y_ticks) svg += fmt::format("  <line x1=\"{}\" x2=\"{}\" y1=\"{:.1f}\" y2=\"{:.1f}\"/>\n", L, L + W, y_of(t), y_of(t));
    const auto x_ticks = nice_ticks(x_min, x_max, 8);
    for (const double t : x_ticks) svg += fmt::format("  <line x1=\"{:.1f}\" x2=\"{:.1f}\" y1=\"{}\" y2=\"{}\"/>\n", x_of(t), x_of(t), top, top + H);
    svg += "</g>\n";
    svg += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"#444\"/>\n", L, top, W, H);
    svg += "<g class=\"ticks\" font-size=\"11\" fill=\"#222\">\n";
    for (const double t : y_ticks)
      svg += fmt::format("  <text class=\"tick y\" x=\"{}\" y=\"{:.1f}\" text-anchor=\"end\">{}</text>\n", L - 6, y_of(t) + 4, tick_label(t));
    for (const double t : x_ticks)
      svg += fmt::format("  <text class=\"tick x\" x=\"{:.1f}\" y=\"{}\" text-anchor=\"middle\">{}</text>\n", x_of(t), top + H + 16,
                         tick_label(t));
    svg += "</g>\n";
    // The label is rotated about its own anchor point, to run up the left edge.
    svg += fmt::format("<text class=\"unit y\" x=\"{}\" y=\"{}\" font-size=\"12\" transform=\"rotate(-90 {} {})\" "
                       "text-anchor=\"middle\">{}</text>\n",
                       18, top + H / 2, 18, top + H / 2, xml_escaped(y_unit));
    svg += fmt::format("<text class=\"unit x\" x=\"{}\" y=\"{}\" font-size=\"12\" text-anchor=\"middle\">{}</text>\n", L + W / 2,
                       top + H + 34, xml_escaped(x_title));
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto& pts = rate ? all[i].rate_points : all[i].size_points;
      svg += fmt::format("<polyline class=\"{}\" data-file=\"{}\" fill=\"none\" stroke=\"{}\" stroke-width=\"1.5\" points=\"",
                         rate ? "rate" : "size", xml_escaped(all[i].name), colours[i % 6]);
      for (const auto& pt : pts) svg += fmt::format("{:.1f},{:.1f} ", x_of(pt.first), y_of(pt.second));
      svg += "\"/>\n";
    }
  };
  // The legend sits below both charts, each H high with GAP after it. The image grows 20 units per
  // file.
  const double legend_top = T + 2 * (H + GAP) + 10;
  const double height = legend_top + 20.0 * static_cast<double>(all.size()) + 20;
  std::string svg = fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
                                "width=\"{}\" height=\"{}\" font-family=\"sans-serif\">\n<rect width=\"100%\" height=\"100%\" "
                                "fill=\"white\"/>\n",
                                L + W + R, height);
  chart(svg, T, "record size", "bytes", false);
  // The widest window over all files, so the title does not understate it.
  const std::string window_text = tick_hz ? fmt::format("{:.3g} s", window) : fmt::format("{:.3g} ticks", window);
  chart(svg, T + H + GAP, fmt::format("data rate, over windows of {}", window_text),
        tick_hz ? "bytes per second" : "bytes per tick", true);
  svg += fmt::format("<g class=\"legend\" font-size=\"12\">\n");
  for (std::size_t i = 0; i < all.size(); ++i) {
    const double y = legend_top + 20.0 * static_cast<double>(i);
    svg += fmt::format("  <rect class=\"swatch\" x=\"{}\" y=\"{}\" width=\"14\" height=\"10\" fill=\"{}\"/>\n", L, y, colours[i % 6]);
    svg += fmt::format("  <text x=\"{}\" y=\"{}\">{}</text>\n", L + 20, y + 10, xml_escaped(all[i].name));
  }
  svg += "</g>\n</svg>\n";
  // The whole SVG is built in memory and written in one piece. The stream state is checked after
  // the write.
  std::ofstream o(*out);
  o << svg;
  if (!o) throw bad_input("cannot write " + *out);
  std::printf("wrote %s\n", out->c_str());
  return 0;
}

// ---- export and cat ----

// One field of a struct format as Python's `struct` module spells it, little-endian and with the
// standard sizes ('<'). Hand-written: a dozen letters, and no library spells them this way.
struct field_type {
  // size is the number of bytes the field takes in a record: the letter's width, or the repeat
  // count for 's' and 'x'.
  char code;
  std::size_t size;
  std::size_t count = 1; // bytes of an 's' field
};

std::vector<field_type> parse_struct_format(const std::string& fmt_text) {
  std::vector<field_type> fields;
  std::size_t i = 0;
  if (i < fmt_text.size() && (fmt_text[i] == '<' || fmt_text[i] == '=')) ++i;
  else if (i < fmt_text.size() && (fmt_text[i] == '>' || fmt_text[i] == '!' || fmt_text[i] == '@'))
    throw bad_input(fmt::format("export: --struct '{}': only little-endian formats ('<' or '=') are read", fmt_text));
  while (i < fmt_text.size()) {
    std::size_t repeat = 1;
    if (std::isdigit(static_cast<unsigned char>(fmt_text[i]))) {
      repeat = 0;
      while (i < fmt_text.size() && std::isdigit(static_cast<unsigned char>(fmt_text[i])) && repeat < 1000000)
        repeat = repeat * 10 + static_cast<std::size_t>(fmt_text[i++] - '0');
      if (i == fmt_text.size()) throw bad_input(fmt::format("export: --struct '{}': a count without a letter", fmt_text));
    }
    const char c = fmt_text[i++];
    std::size_t size = 0;
    switch (c) {
    case 'x': case 'c': case 'b': case 'B': case '?': case 's': size = 1; break;
    case 'h': case 'H': case 'e': size = 2; break;
    case 'i': case 'I': case 'l': case 'L': case 'f': size = 4; break;
    case 'q': case 'Q': case 'd': size = 8; break;
    case ' ': continue;
    default: throw bad_input(fmt::format("export: --struct '{}': unknown letter '{}'", fmt_text, c));
    }
    // 's' and 'x' stay one field covering repeat bytes; every other letter becomes repeat separate
    // fields.
    if (c == 's') fields.push_back({c, repeat, repeat});
    else if (c == 'x') fields.push_back({c, repeat, repeat});
    else
      for (std::size_t k = 0; k < repeat; ++k) fields.push_back({c, size});
  }
  return fields;
}

// IEEE half precision: a 5-bit exponent with bias 15 and a 10-bit mantissa. Subnormals are mant ×
// 2^-24. Normal values are (1024 + mant) × 2^(exp - 25). Example: 0x3C00 has exp 15 and mant 0, so
// 1024 × 2^-10 = 1.0. Exponent 31 gives infinity or NaN.
double half_to_double(std::uint16_t h) {
  const int exp = (h >> 10) & 0x1F;
  const int mant = h & 0x3FF;
  const double sign = (h & 0x8000) ? -1.0 : 1.0;
  if (exp == 0) return sign * std::ldexp(mant, -24);
  if (exp == 31) return mant ? std::nan("") : sign * INFINITY;
  return sign * std::ldexp(mant + 1024, exp - 25);
}

// A double as Python's repr writes it: the shortest text that reads back the same.
std::string float_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // fmt's default gives the shortest text that reads back the same. ".0" is added when that looks
  // like an integer, so 3 becomes "3.0", while "1e+20" is left as it is.
  std::string t = fmt::format("{}", v);
  if (t.find_first_of(".en") == std::string::npos) t += ".0";
  return t;
}

template <class T> T load_le(const std::uint8_t* p) {
  T v{};
  // memcpy reads the value from any byte position in the record data, aligned or not.
  std::memcpy(&v, p, sizeof v); // the host is little-endian, as the record files are
  return v;
}

// The decoded fields as text; nothing for pad bytes. Text fields are written as hex.
std::vector<std::string> decode_fields(const std::vector<field_type>& fields, const std::uint8_t* p) {
  std::vector<std::string> out;
  for (const auto& f : fields) {
    switch (f.code) {
    case 'x': break;
    case 'c': case 's': out.push_back(hex_of(std::vector<std::uint8_t>(p, p + f.size))); break;
    case 'b': out.push_back(std::to_string(static_cast<std::int8_t>(*p))); break;
    case 'B': out.push_back(std::to_string(*p)); break;
    case '?': out.push_back(*p ? "True" : "False"); break;
    case 'h': out.push_back(std::to_string(load_le<std::int16_t>(p))); break;
    case 'H': out.push_back(std::to_string(load_le<std::uint16_t>(p))); break;
    case 'i': case 'l': out.push_back(std::to_string(load_le<std::int32_t>(p))); break;
    case 'I': case 'L': out.push_back(std::to_string(load_le<std::uint32_t>(p))); break;
    case 'q': out.push_back(std::to_string(load_le<std::int64_t>(p))); break;
    case 'Q': out.push_back(std::to_string(load_le<std::uint64_t>(p))); break;
    case 'e': out.push_back(float_text(half_to_double(load_le<std::uint16_t>(p)))); break;
    case 'f': out.push_back(float_text(static_cast<double>(load_le<float>(p)))); break;
    case 'd': out.push_back(float_text(load_le<double>(p))); break;
    }
    p += f.size;
  }
  return out;
}

// When no comma is left, npos - start as a length takes the rest. Empty text gives one empty name,
// and "a,,b" gives three names with an empty middle.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

std::string csv_cell(const std::string& s) {
  // Quoted only when the text holds a comma, quote, CR or LF, with quotes doubled: a"b becomes
  // "a""b".
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (const char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}


// The decoded fields with, for each, whether it is text (hex) rather than a number.
void values_append(std::vector<std::string>& values, std::vector<bool>& text, const std::vector<field_type>& fields,
                   const std::uint8_t* p) {
  // One flag per non-pad field, in the order decode_fields emits values, so values and text stay
  // the same length.
  const auto decoded = decode_fields(fields, p);
  values.insert(values.end(), decoded.begin(), decoded.end());
  for (const auto& f : fields)
    if (f.code != 'x') text.push_back(f.code == 'c' || f.code == 's');
}

// A value in JSON: empty as null, Python's bool and non-finite spellings as JSON has them.
std::string json_value(const std::string& v, bool text) {
  // Empty values come from records too short for the format. nan and inf have no JSON number form.
  if (text) return json_string(v);
  if (v.empty() || v == "nan" || v == "inf" || v == "-inf") return "null";
  if (v == "True") return "true";
  if (v == "False") return "false";
  return v;
}

// The columns are fixed before reading. Each record then builds values and text flags in step with
// them, written as CSV (with a header line) or as one JSON object per line. The last of --csv or
// --jsonl wins. Records too short for --struct get empty fields and are counted for a warning.
// Output errors give status 2, while a partial tail is only reported.
int cmd_export(const std::vector<std::string>& args) {
  std::optional<std::string> file, out_path, struct_fmt, names_text;
  bool jsonl = false;
  std::optional<double> tick_hz;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw bad_input(fmt::format("export: {} needs a value", args[i]));
      return args[++i];
    };
    const std::string& a = args[i];
    if (a == "--csv") jsonl = false;
    else if (a == "--jsonl") jsonl = true;
    else if (a == "-o") out_path = value();
    else if (a == "--struct") struct_fmt = value();
    else if (a == "--names") names_text = value();
    else if (a == "--tick-hz") tick_hz = tick_hz_argument("export", value());
    else if (a.size() > 1 && a[0] == '-') throw bad_input(fmt::format("export: unknown option {}", a));
    else if (!file) file = a;
    else throw bad_input("export: one file at a time");
  }
  if (!file) throw bad_input("export: no file given");
  if (names_text && !struct_fmt) throw bad_input("export: --names goes with --struct");
  std::vector<field_type> fields;
  std::vector<std::string> names;
  std::size_t struct_size = 0;
  if (struct_fmt) {
    fields = parse_struct_format(*struct_fmt);
    std::size_t values = 0;
    for (const auto& f : fields) {
      struct_size += f.size;
      if (f.code != 'x') ++values;
    }
    if (names_text) names = split_commas(*names_text);
    else
      for (std::size_t k = 0; k < values; ++k) names.push_back(fmt::format("field{}", k));
    // Names must match the non-pad fields one for one.
    if (names.size() != values)
      throw bad_input(fmt::format("export: --names gives {} names for the {} fields of '{}'", names.size(), values, *struct_fmt));
  }
  input_files inputs({*file});
  auto in = open_reader(inputs.paths().front());
  FILE* out = stdout;
  if (out_path) {
    // Opened in binary mode, so lines end in "\n" only.
    out = std::fopen(out_path->c_str(), "wb");
    if (!out) throw bad_input(fmt::format("export: cannot write {}", *out_path));
  }
  std::vector<std::string> columns = {"index", "timestamp"};
  if (tick_hz) columns.push_back("time_s");
  columns.push_back("size");
  if (struct_fmt) columns.insert(columns.end(), names.begin(), names.end());
  else columns.push_back("data_hex");
  if (!jsonl) {
    std::string header;
    for (const auto& c : columns) header += (header.empty() ? "" : ",") + csv_cell(c);
    std::fprintf(out, "%s\n", header.c_str());
  }
  timestamp_unwrapper unwrap;
  std::uint64_t short_records = 0;
  std::vector<std::uint8_t> data;
  while (const auto r = in.next()) {
    // The whole record is read. data is then shrunk to what the reader delivered.
    data.resize(r->size);
    data.resize(in.data(data));
    std::vector<std::string> values = {std::to_string(r->index), std::to_string(r->timestamp)};
    const std::uint64_t ticks = unwrap(r->timestamp);
    // time_s comes from the unwrapped ticks, counted from zero rather than from the first record.
    // Example: 0x1_00000010 ticks after one wrap at 1000 Hz gives 4294967.312 s. The timestamp
    // column stays raw.
    if (tick_hz) values.push_back(float_text(static_cast<double>(ticks) / *tick_hz));
    values.push_back(std::to_string(r->size));
    // The leading columns are numbers, so they are unquoted in JSON.
    std::vector<bool> text(values.size(), false); // JSON: hex data quoted, numbers bare
    if (struct_fmt) {
      // A longer record has only its first struct_size bytes decoded.
      if (data.size() < struct_size) {
        ++short_records; // too short for the format: its fields stay empty
        values.resize(values.size() + names.size());
        text.resize(values.size(), false);
      } else {
        values_append(values, text, fields, data.data());
      }
    } else {
      values.push_back(hex_of(data));
      text.push_back(true);
    }
    std::string line;
    // In JSON lines the brace opens before the first key, and keys come from columns. Both
    // branches give values the same length as columns.
    for (std::size_t k = 0; k < values.size(); ++k) {
      if (k > 0) line += ',';
      else if (jsonl) line += '{';
      if (jsonl) {
        line += json_string(columns[k]);
        line += ':';
        line += json_value(values[k], text[k]);
      } else {
        line += csv_cell(values[k]);
      }
    }
    if (jsonl) line += "}";
    std::fprintf(out, "%s\n", line.c_str());
  }
  // Any error from the writes above shows up here, after one flush of the stream.
  const bool wrote = std::fflush(out) == 0 && !std::ferror(out);
  if (out != stdout) std::fclose(out);
  if (!wrote) throw bad_input("export: cannot write the output");
  if (short_records)
    std::fprintf(stderr, "qor: %s: %llu records shorter than the %zu bytes of '%s'; their fields are empty\n", file->c_str(),
                 static_cast<unsigned long long>(short_records), struct_size, struct_fmt->c_str());
  if (const auto& t = in.tail()) std::fprintf(stderr, "qor: %s: %s, not exported\n", file->c_str(), tail_text(*t).c_str());
  return 0;
}

// Options are checked before input_files, so a usage error does not copy standard input first. For
// each record, data is copied in 64 KiB pieces until data() returns 0. A partial tail goes to
// stderr and is not written; the status stays 0.
int cmd_cat(const std::vector<std::string>& args) {
  if (args.empty()) throw bad_input("cat: no file given");
  for (const auto& a : args)
    if (a.size() > 1 && a[0] == '-') throw bad_input(fmt::format("cat: unknown option {}", a));
  std::vector<std::uint8_t> chunk(1 << 16);
  input_files inputs(args);
  for (std::size_t k = 0; k < args.size(); ++k) {
    const auto& f = args[k];
    auto in = open_reader(inputs.paths()[k]);
    while (in.next())
      for (std::size_t n; (n = in.data(chunk)) > 0;)
        if (std::fwrite(chunk.data(), 1, n, stdout) != n) throw bad_input("cat: cannot write the output");
    if (const auto& t = in.tail()) std::fprintf(stderr, "qor: %s: %s, not written\n", f.c_str(), tail_text(*t).c_str());
  }
  if (std::fflush(stdout) != 0) throw bad_input("cat: cannot write the output");
  return 0;
}

// One command's part of the usage text: its synopsis, then what it does.
std::string command_usage(const std::string& cmd) {
  // Finds the line that starts with two blanks, the command and a blank. The synopsis runs up to
  // the first two-blank gap, and the description follows it. Lines indented by four or more
  // continue the entry: before column 20 they extend the synopsis (as compare-runs' second line
  // does), deeper they extend the description. A line without that indent ends the entry. An
  // unknown command gives "".
  std::istringstream text(USAGE);
  std::string line, synopsis, about;
  bool in_it = false;
  const auto trimmed = [](const std::string& l) {
    const auto a = l.find_first_not_of(' ');
    return a == std::string::npos ? std::string() : l.substr(a);
  };
  while (std::getline(text, line)) {
    if (!in_it) {
      if (line.rfind("  " + cmd + " ", 0) != 0) continue;
      in_it = true;
      // The synopsis ends where the description column begins (two blanks or more).
      const auto gap = line.find("  ", 2);
      synopsis = line.substr(2, gap == std::string::npos ? std::string::npos : gap - 2);
      if (gap != std::string::npos) about = trimmed(line.substr(gap));
    } else if (line.rfind("    ", 0) == 0) {
      const auto t = trimmed(line);
      // A continued synopsis is indented less than the description column.
      if (line.find_first_not_of(' ') < 20) synopsis += " " + t;
      else about += (about.empty() ? "" : " ") + t;
    } else {
      break;
    }
  }
  if (!in_it) return "";
  return "usage: qor " + synopsis + "\n\n" + about + "\n";
}

} // namespace

// Handles, in order: no arguments (usage on stderr, status 2), general help, version, help for one
// command, then the command itself. Help is answered before dispatch, so no command sees --help.
// DURID_VERSION comes from the build.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(USAGE, stderr);
    return 2;
  }
  // "help" alone shows everything; "help CMD" falls through to the per-command help below.
  if (args[0] == "-h" || args[0] == "--help" || (args[0] == "help" && args.size() == 1)) {
    std::fputs(USAGE, stdout);
    return 0;
  }
  if (args[0] == "--version" || args[0] == "-V") {
    std::printf("qor %s\n", DURID_VERSION);
    return 0;
  }
  const bool asks_help = args.size() > 1 && (args[1] == "--help" || args[1] == "-h");
  if (args[0] == "help" || asks_help) {
    const std::string& cmd = args[0] == "help" ? args[1] : args[0];
    const std::string usage = command_usage(cmd);
    if (usage.empty()) {
      std::fprintf(stderr, "qor: unknown command: %s\n", cmd.c_str());
      return 2;
    }
    std::fputs(usage.c_str(), stdout);
    return 0;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  try {
    if (args[0] == "info") return cmd_info(rest);
    if (args[0] == "verify") return cmd_verify(rest);
    if (args[0] == "dump") return cmd_dump(rest);
    if (args[0] == "diff") return cmd_diff(rest);
    if (args[0] == "compare-runs") return cmd_compare_runs(rest);
    if (args[0] == "plot") return cmd_plot(rest);
    if (args[0] == "export") return cmd_export(rest);
    if (args[0] == "cat") return cmd_cat(rest);
    // A first word that looks like an option is reported as an unknown option, not as an unknown
    // command.
    if (args[0].size() > 1 && args[0][0] == '-') throw bad_input("unknown option: " + args[0]);
    throw bad_input("unknown command: " + args[0]);
  } catch (const std::exception& e) {
    // Flushes output already written, so it appears before the error message.
    std::fflush(stdout);
    std::fprintf(stderr, "qor: %s\n", e.what());
    return 2;
  }
}
