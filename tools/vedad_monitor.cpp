// vedad-monitor: a command-line client of DURID-Ideraz's monitor link, for anyone without the IDE
// extension. It prints every notice in human form (or as JSON lines, for scripts) and can set or
// clear flags and end the program.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "operator/monitor.hpp"
#include "sim/target_client.hpp"
#include "stream/flags.hpp"
#include "stream/protocol.hpp"

using namespace durid;
using durid::sim::link_stream;

namespace {

// The help text; it is printed for -h or --help and passed to cli::usage_failure when an argument
// is refused.
constexpr const char* USAGE = R"(usage: vedad-monitor [--port PORT] [--set FLAGS] [--clear FLAGS] [--shutdown] [--no-follow]
                     [--timeout SECONDS] [--json]

Connects to the monitor link of a running durid-ideraz (started with --mon-port PORT) on
127.0.0.1, prints what it reports, and sends the commands given.

options:
  --port PORT        monitor port (default 6060)
  --set FLAGS        set these control flags: a number (decimal or 0x hex) or names joined by
                     commas: start, terminate, playback, alive, reset, user0 ... user7
  --clear FLAGS      clear these control flags (the same forms)
  --shutdown         end the program, as its X key does
  --no-follow        leave after the first report instead of following until the program ends
  --timeout SECONDS  give up (exit 1) when the link is not ours within this time, for instance
                     while another client holds it (default: wait as long as it takes)
  --json             one JSON object per notice and line, for scripts
  -h, --help         show this help
)";

using cli::usage_error;

// Pairs a flag word bit mask with the name that --set and --clear accept and that reports print.
struct flag_name {
  const char* name;
  std::uint32_t mask;
};

// In the order of their bits, highest first, as they read in a flag word.
constexpr flag_name FLAG_NAMES[] = {
    {"start", QOR_FLAG_MASK_START},    {"terminate", QOR_FLAG_MASK_CI_TERMINATE},
    {"playback", QOR_FLAG_MASK_PLAYBACK_MODE}, {"alive", QOR_FLAG_MASK_ALIVE},
    {"reset", QOR_FLAG_MASK_RESET},    {"user7", qor_user_flag(7)},
    {"user6", qor_user_flag(6)},       {"user5", qor_user_flag(5)},
    {"user4", qor_user_flag(4)},       {"user3", qor_user_flag(3)},
    {"user2", qor_user_flag(2)},       {"user1", qor_user_flag(1)},
    {"user0", qor_user_flag(0)},
};

// Names each set bit that a FLAG_NAMES entry covers, in table order, then puts any leftover bits
// into one hex entry. For example, a word with the alive bit and one unnamed bit yields "alive"
// and then that bit as 0x followed by eight hex digits. A zero word yields an empty list.
std::vector<std::string> flag_names(std::uint32_t word) {
  std::vector<std::string> out;
  std::uint32_t named = 0;
  for (const auto& f : FLAG_NAMES)
    if (word & f.mask) {
      out.emplace_back(f.name);
      named |= f.mask;
    }
  if (word & ~named) out.push_back(fmt::format("0x{:08X}", word & ~named)); // bits without a name
  return out;
}

// A value that cli::whole_number reads as a number is taken as the whole mask, and anything above
// 0xFFFFFFFF is refused. Otherwise the text is split at commas and the named masks are ORed
// together, so "start,user0" gives the start bit plus user flag 0. An empty piece, as in
// "start,,reset" or a trailing comma, matches no name and throws.
std::uint32_t flags_argument(const std::string& option, const std::string& text) {
  if (const auto v = cli::whole_number(text)) {
    if (*v <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(*v);
    throw usage_error(fmt::format("{}: {} does not fit in the 32-bit flag word", option, text));
  }
  std::uint32_t mask = 0;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    const std::string name = text.substr(start, comma - start);
    const flag_name* found = nullptr;
    for (const auto& f : FLAG_NAMES)
      if (name == f.name) found = &f;
    if (!found)
      throw usage_error(fmt::format("{}: '{}' is neither a number (decimal or 0x hex) nor a flag name (start, "
                                    "terminate, playback, alive, reset, user0 ... user7)",
                                    option, name));
    mask |= found->mask;
    if (comma == std::string::npos) return mask;
    start = comma + 1;
  }
}

// Only a whole number from 1 to 65535 is accepted. Text starting with "0x" is refused even where
// whole_number would read it as hex, so ports are decimal only.
std::uint16_t port_argument(const std::string& text) {
  const auto v = cli::whole_number(text);
  if (!v || *v == 0 || *v > 65535 || text.rfind("0x", 0) == 0)
    throw usage_error(fmt::format("--port: not a port number (1-65535): '{}'", text));
  return static_cast<std::uint16_t>(*v);
}

// All of the text must be used, so "5s" is refused. NaN fails v >= 0, and infinity or huge values
// fail v < 1e9, which keeps the later conversion to a clock duration in range. The exceptions from
// stod fall through to the same usage_error.
double seconds_argument(const std::string& text) {
  try {
    std::size_t used = 0;
    const double v = std::stod(text, &used);
    if (used == text.size() && v >= 0 && v < 1e9) return v;
  } catch (const std::exception&) {
  }
  throw usage_error(fmt::format("--timeout: not a number of seconds: '{}'", text));
}

// JSON string contents; the notices carry paths and target texts, which may hold anything.
std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    }
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20) out += fmt::format("\\u{:04x}", c);
    else out += ch;
  }
  return out + "\"";
}

// Builds a JSON array of quoted strings, with commas only between items; an empty list gives [].
std::string json_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    out += json_text(names[i]);
  }
  return out + "]";
}

// Status 0 is a failed assertion; any other, an error check with that status.
std::string human(const error_report& e) {
  // The first line of the output, for instance, reads "assertion failed: <text>: <line>".
  if (e.status == 0) return fmt::format("assertion failed: {}: {}", e.text, e.line);
  return fmt::format("error check {} failed: {}: {}", e.status, e.text, e.line);
}

// Formats each kind of notice either as one JSON object or as one human-readable line on stdout.
class printer {
public:
  explicit printer(bool json) : _json(json) {}

  // Any mode other than STREAM_MODE_WRITE is reported as playback.
  void opened(const std::string& path, std::uint32_t mode) {
    const char* what = mode == STREAM_MODE_WRITE ? "recording" : "playback";
    if (_json) line(fmt::format(R"({{"notice":"open","mode":"{}","path":{}}})", what, json_text(path)));
    else line(fmt::format("opened for {}: {}", what, path));
  }
  void closed(const std::string& path) {
    if (_json) line(fmt::format(R"({{"notice":"close","path":{}}})", json_text(path)));
    else line("closed: " + path);
  }
  // The first report is the program's replay of the latest one; all zero means none came yet.
  void report(std::uint32_t flags, std::uint32_t idle, const bytes& err, bool replay) {
    // none_yet can only hold for the replayed first report. An idle rate of 0xFFFFFFFF means
    // unknown, and it appears as null in JSON and "unknown" in text. JSON gives the flags in
    // decimal, and text gives them in hex.
    const bool none_yet = replay && flags == 0 && idle == 0 && err.empty();
    if (_json) {
      std::string o = fmt::format(R"({{"notice":"report","replay":{},"none_yet":{},"flags":{},"flag_names":{},"idle":{})",
                                  replay, none_yet, flags, json_names(flag_names(flags)),
                                  idle == 0xFFFFFFFFu ? "null" : std::to_string(idle));
      if (!err.empty()) {
        // The error object is added only when the report carries error data.
        const auto e = parse_error_report(err);
        o += fmt::format(R"(,"error":{{"status":{},"line":{},"text":{}}})", e.status, e.line, json_text(e.text));
      }
      line(o + "}");
      return;
    }
    if (none_yet) {
      line("no report from the target yet");
      return;
    }
    const auto names = flag_names(flags);
    std::string joined;
    for (const auto& n : names) {
      if (!joined.empty()) joined += ", ";
      joined += n;
    }
    const std::string idle_text = idle == 0xFFFFFFFFu ? "unknown" : fmt::format("{}%", idle);
    line(fmt::format("target flags 0x{:08X} ({}), idle {}", flags, joined.empty() ? "none" : joined, idle_text));
    // The error line follows the flags line as a separate line.
    if (!err.empty()) line("target reports " + human(parse_error_report(err)));
  }

private:
  // Flushed per line: a script reading a pipe sees each notice as it comes.
  static void line(const std::string& text) {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  bool _json;
};

// Reads and prints one notice; false when the program has closed the link.
bool print_notice(link_stream& s, printer& out, bool first) {
  // Grows raw until monitor_notice_size says it holds a whole notice. Each pass reads only the
  // missing tail beyond what was already received. A notice whose size depends on its header
  // therefore takes more than one pass. If the link ends before a read starts, the result is
  // false.
  bytes raw;
  for (std::size_t need = monitor_notice_size(raw); raw.size() < need; need = monitor_notice_size(raw)) {
    const std::size_t have = raw.size();
    raw.resize(need);
    if (!s.recv_exact(std::span(raw).subspan(have))) return false;
  }
  // OPEN and CLOSE get their own lines, and every other command is printed as a report. first
  // marks the program's replay.
  const monitor_notice n = parse_monitor_notice(raw);
  if (n.cmd == VEDAD_MON_CLOSE) out.closed(n.path);
  else if (n.cmd == VEDAD_MON_OPEN) out.opened(n.path, n.mode);
  else out.report(n.flags, n.idle_rate, n.err_data, first);
  return true;
}

// With no --set or --clear, the masks stay empty and no FLAGS command is sent. With no --timeout,
// the wait for the link has no limit.
struct options {
  std::uint16_t port = 6060;
  std::optional<std::uint32_t> set_mask, clear_mask;
  bool shutdown = false, follow = true, json = false;
  std::optional<double> timeout;
};

// exit_on_help runs before the options are matched, so -h anywhere shows the help. Repeated --set
// or --clear values are ORed, so "--set start --set 0x4" sets both.
options parse(int argc, char** argv) {
  options o;
  for (cli::words w(argc, argv); w.more();) {
    const std::string a = w.next();
    const auto value = [&] { return w.value_of(a); };
    cli::exit_on_help(a, USAGE);
    if (a == "--port") o.port = port_argument(value());
    else if (a == "--set") o.set_mask = o.set_mask.value_or(0) | flags_argument(a, value());
    else if (a == "--clear") o.clear_mask = o.clear_mask.value_or(0) | flags_argument(a, value());
    else if (a == "--shutdown") o.shutdown = true;
    else if (a == "--no-follow") o.follow = false;
    else if (a == "--timeout") o.timeout = seconds_argument(value());
    else if (a == "--json") o.json = true;
    else throw usage_error("unknown argument: " + a);
  }
  return o;
}

// How long to wait for the program's first notice before saying that the link is taken.
constexpr int TAKEN_AFTER_MS = 1000;

} // namespace

// Usage errors exit through cli::usage_failure. Every other failure prints one line to stderr and
// returns 1.
int main(int argc, char** argv) {
  options o;
  try {
    o = parse(argc, argv);
  } catch (const usage_error& e) {
    return cli::usage_failure("vedad-monitor", e, USAGE);
  }
  try {
    link_stream s;
    try {
      s = link_stream::connect("127.0.0.1", o.port);
    } catch (const std::system_error& e) {
      // A refused connection most likely means nothing is listening on that port, so a hint about
      // --mon-port is added.
      const bool refused = e.code().value() == ECONNREFUSED;
      std::fprintf(stderr, "vedad-monitor: cannot connect to the monitor link on 127.0.0.1:%u: %s%s\n", o.port,
                   std::strerror(e.code().value()),
                   refused ? fmt::format(" (is durid-ideraz running with --mon-port {}?)", o.port).c_str() : "");
      return 1;
    }
    // The program takes one client at a time: while another holds the link, the connection waits
    // in its queue and nothing comes.
    using clock = std::chrono::steady_clock;
    const auto began = clock::now();
    const auto deadline = o.timeout ? began + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(*o.timeout))
                                    : clock::time_point::max();
    bool said = false;
    for (;;) {
      const auto left = deadline - clock::now();
      const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      // Waits in steps of at most one second, clamped to the time left and never below zero. With
      // --timeout 2.5, it waits 1000 ms, prints the "taken" message, waits 1000 ms, waits 500 ms,
      // and then gives up.
      const int wait_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(said ? 1000 : TAKEN_AFTER_MS, left_ms)));
      // readable is also true at end of data, and print_notice then reports the close.
      if (s.readable(wait_ms)) break;
      if (clock::now() >= deadline) {
        std::fprintf(stderr, "vedad-monitor: gave up after %g s: the monitor link on port %u is still taken\n",
                     *o.timeout, o.port);
        return 1;
      }
      if (!said) {
        std::fprintf(stderr, "vedad-monitor: another client is connected to the monitor link on port %u; waiting for it "
                             "to leave...\n", o.port);
        said = true;
      }
    }
    printer out(o.json);
    // The program sends its latest report first, once it has accepted us.
    if (!print_notice(s, out, true)) throw std::runtime_error("the program closed the monitor link");
    // Commands are sent only after the first notice has been read, that is, once the program has
    // accepted this client. Set and clear go together in one FLAGS command.
    if (o.set_mask || o.clear_mask)
      s.send(make_monitor_command(VEDAD_MON_FLAGS, o.set_mask.value_or(0), o.clear_mask.value_or(0)));
    if (o.shutdown) s.send(make_monitor_command(VEDAD_MON_SHUTDOWN));
    // --shutdown keeps reading until the program closes the link, even with --no-follow, so its
    // closing notices are printed.
    if (o.follow || o.shutdown)
      while (print_notice(s, out, false)) {
      }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vedad-monitor: %s\n", e.what());
    return 1;
  }
}
