// dodor-adevar-sim: plays the DODOR-Adevar target against a running DURID-Ideraz over TCP, for
// users without hardware, for the tests and for the demo. Exits 1 when something the server sent
// back is wrong, 2 on a usage error.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "sim/target_client.hpp"
#include "stream/flags.hpp"

using namespace durid;
using namespace durid::sim;
namespace fs = std::filesystem;

namespace {

// Printed for -h/--help and after every usage error.
constexpr const char* USAGE = R"(usage: dodor-adevar-sim [options] action...

Connects to DURID-Ideraz (or, with --listen, waits for it to connect; with --serial or --pty, waits
for its first FLAGS message on the serial line) and carries out the actions in the order given, as
the target would.

actions:
  record              open --streams recording streams, write --records records of --size data
                      bytes to each (contents from --pattern, timestamps rising), close them
  play NAME[,NAME]    open the named streams for playback and READ each to its end; with --echo
                      also record every played byte into a stream NAME_out
  ping                send a PING and check its echo
  info FLAGS          send an INFO report with this flag word (decimal or 0x hex)
  wait-flags          wait until a FLAGS message has arrived
  wait-set MASK       wait until a FLAGS message sets every bit of MASK (an operator's key, say)

options:
  --host HOST         server address (default 127.0.0.1)
  --port PORT         server port (default 5050)
  --listen            listen on --host/--port and serve one connection from the server
  --serial PATH       talk over a serial device instead of TCP (a port, or one end of a pty pair)
  --pty LINK          create a pseudo-terminal, link the server's end at LINK (for the server's
                      serial --port) and talk over it; LINK must be free or a link to a
                      pseudo-terminal (left by an earlier run), and is removed on the way out
  --streams N         recording streams (default 1)
  --records M         records per stream (default 100)
  --size S            data bytes per record (default 64)
  --pattern X         contents pattern number (default 1)
  --first N           index of the first record, which is also its timestamp's low part (default 0)
  --name PREFIX       recording stream names are PREFIX0, PREFIX1, ... (default Sim)
  --read-size K       bytes asked for by each READ (default 65536)
  --echo              with play: record what is played into NAME_out
  --check             with play: the played bytes must be the records that record with the same
                      --pattern, --size and --records made for that stream
  -h, --help          show this help
)";

// Every option applies to every action, since the whole command line is read before any action
// runs. actions keeps the command-line order, with an empty argument for actions that take none.
struct options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 5050;
  bool listen = false;
  std::string serial_path;
  std::string pty_link;
  std::uint32_t streams = 1;
  std::uint32_t records = 100;
  std::uint32_t size = 64;
  std::uint64_t pattern = 1;
  std::uint32_t first = 0;
  std::string name = "Sim";
  std::uint32_t read_size = 65536;
  bool echo = false;
  bool check = false;
  std::vector<std::pair<std::string, std::string>> actions;
};

using cli::usage_error;

// A count or size: decimal, or 0x hex.
std::uint64_t number(const std::string& text, const char* what, std::uint64_t max = 0xFFFFFFFFu) {
  // The default max of 0xFFFFFFFF lets callers cast to uint32 without losing bits. --port passes
  // 65535 and --pattern passes UINT64_MAX.
  const auto v = cli::whole_number(text);
  if (!v) throw usage_error(fmt::format("{}: not a number of 0 or more: '{}'", what, text));
  if (*v > max) throw usage_error(fmt::format("{}: {} is more than {}", what, text, max));
  return *v;
}

// The server opens relative port names under /dev: the link is made absolute. Only nothing or a
// link to a pseudo-terminal may be there, so a file given by mistake is never replaced.
std::string pty_link_path(const std::string& given) {
  // Relative to the current directory, e.g. "a/../link" becomes "<cwd>/link".
  const std::string link = fs::absolute(given).lexically_normal().string();
  std::error_code ec;
  // symlink_status does not follow links, so the link itself is examined, not what it points to.
  const auto st = fs::symlink_status(link, ec);
  if (ec || st.type() == fs::file_type::not_found) return link;
  if (st.type() == fs::file_type::symlink) {
    const auto target = fs::read_symlink(link, ec).string();
    // Only a link into /dev/pts/ may be replaced, such as one left by an earlier run. Anything
    // else falls through to the refusal.
    if (!ec && target.rfind("/dev/pts/", 0) == 0) return link;
  }
  throw usage_error(fmt::format("--pty: refusing to replace {}: it is not a link to a pseudo-terminal", link));
}

// Where the link points, for the signal handler, which may only compare and unlink.
char g_link[4096];
char g_link_target[4096];

// Removes g_link only while it still points at the recorded server end. readlink writes no
// terminator, so one byte is kept free for it. If the link is gone or is no longer a link,
// readlink fails and nothing is removed.
void remove_own_link() {
  char now[sizeof g_link_target];
  const ssize_t n = ::readlink(g_link, now, sizeof now - 1);
  if (n < 0) return;
  now[n] = '\0';
  if (std::strcmp(now, g_link_target) == 0) ::unlink(g_link); // not one that replaced ours
}

// After removing the link, the default action is restored and the signal raised again, so the
// process ends by that signal as it would have without the handler.
extern "C" void on_stop_signal(int sig) {
  remove_own_link();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Options and actions may come in any order, and a later option overrides an earlier one. Help is
// checked per word, but a word consumed as an option's value is never seen as help: "--name -h"
// names the streams "-h".
options parse(int argc, char** argv) {
  options o;
  for (cli::words w(argc, argv); w.more();) {
    const std::string a = w.next();
    // Consumes the next word as the value of `a`. "play" with nothing after it throws "play needs
    // a value".
    const auto value = [&] { return w.value_of(a); };
    cli::exit_on_help(a, USAGE);
    if (a == "--host") o.host = value();
    else if (a == "--port") o.port = static_cast<std::uint16_t>(number(value(), "--port", 65535));
    else if (a == "--listen") o.listen = true;
    else if (a == "--serial") o.serial_path = value();
    else if (a == "--pty") o.pty_link = pty_link_path(value());
    else if (a == "--streams") o.streams = static_cast<std::uint32_t>(number(value(), "--streams"));
    else if (a == "--records") o.records = static_cast<std::uint32_t>(number(value(), "--records"));
    else if (a == "--size") o.size = static_cast<std::uint32_t>(number(value(), "--size"));
    else if (a == "--pattern") o.pattern = number(value(), "--pattern", UINT64_MAX);
    else if (a == "--first") o.first = static_cast<std::uint32_t>(number(value(), "--first"));
    else if (a == "--name") o.name = value();
    else if (a == "--read-size") o.read_size = static_cast<std::uint32_t>(number(value(), "--read-size"));
    else if (a == "--echo") o.echo = true;
    else if (a == "--check") o.check = true;
    else if (a == "record" || a == "ping" || a == "wait-flags") o.actions.emplace_back(a, "");
    else if (a == "play" || a == "info" || a == "wait-set") o.actions.emplace_back(a, value());
    else throw usage_error("unknown argument: " + a);
  }
  if (o.actions.empty()) throw usage_error("no action given");
  if (o.read_size == 0) throw usage_error("--read-size must be at least 1");
  return o;
}

// Splits on every comma: "a,b" gives {"a","b"}, "a,,b" gives an empty middle name, and "" gives
// one empty name. When no comma is left, substr takes the rest.
std::vector<std::string> split_names(const std::string& list) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    const auto comma = list.find(',', start);
    names.push_back(list.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void throughput(const char* what, std::size_t records, std::size_t bytes, double seconds) {
  // A floor of 1 ns keeps the rates finite when a run is too short to measure. MB here is 10^6
  // bytes.
  seconds = std::max(seconds, 1e-9);
  std::printf("%s %zu records, %zu bytes in %.3f s: %.0f records/s, %.1f MB/s\n", what, records, bytes, seconds,
              records / seconds, bytes / seconds / 1e6);
}

// open returns 0 for a refused stream. Records are interleaved: record r goes to every stream
// before record r + 1. Record r carries index o.first + r, the same numbering --check rebuilds in
// do_play.
void do_record(target_client& c, const options& o) {
  std::vector<std::uint32_t> sids;
  for (std::uint32_t s = 0; s < o.streams; ++s) {
    const std::string name = o.name + std::to_string(s);
    const auto sid = c.open(name, STREAM_MODE_WRITE);
    if (sid == 0) throw std::runtime_error("OPEN of recording stream '" + name + "' refused");
    std::printf("opened %s for recording: stream %u\n", name.c_str(), sid);
    sids.push_back(sid);
  }
  const auto start = std::chrono::steady_clock::now();
  std::size_t bytes = 0;
  for (std::uint32_t r = 0; r < o.records; ++r) {
    for (std::uint32_t s = 0; s < o.streams; ++s) {
      const auto record = make_sim_record(o.pattern, s, o.first + r, o.size);
      c.write(sids[s], record);
      bytes += record.size();
    }
    // Runs once per 256 records (r = 255, 511, …).
    if (r % 256 == 255) c.poll_flags(); // the server keeps sending FLAGS; do not let them pile up
  }
  for (const auto sid : sids) c.close(sid);
  // A PING after the CLOSEs: its answer means the server has taken every request before it.
  c.ping(0x51C0FFEE);
  // Widened to size_t before multiplying, so records × streams cannot overflow 32 bits.
  throughput("recorded", std::size_t{o.records} * o.streams, bytes, seconds_since(start));
}

// Reads every named stream to its end, optionally echoing into NAME_out and checking the bytes,
// then closes everything.
void do_play(target_client& c, const options& o, const std::string& list) {
  struct playing {
    std::string name;
    std::uint32_t sid;
    std::uint32_t echo_sid = 0;
    bytes played;
    bool ended = false;
  };
  std::vector<playing> streams;
  // A target in playback says so before it opens read streams: the server plays back only then.
  c.info(QOR_FLAG_MASK_START | QOR_FLAG_MASK_PLAYBACK_MODE, 0);
  for (const auto& name : split_names(list)) {
    const auto sid = c.open(name, STREAM_MODE_READ);
    if (sid == 0) throw std::runtime_error("OPEN of playback stream '" + name + "' refused");
    std::printf("opened %s for playback: stream %u\n", name.c_str(), sid);
    streams.push_back({name, sid, 0, {}, false});
  }
  // Echo streams are opened only after all playback streams, one per playback stream.
  if (o.echo) {
    for (auto& s : streams) {
      s.echo_sid = c.open(s.name + "_out", STREAM_MODE_WRITE);
      if (s.echo_sid == 0) throw std::runtime_error("OPEN of recording stream '" + s.name + "_out' refused");
    }
  }
  const auto start = std::chrono::steady_clock::now();
  std::size_t total = 0;
  // Round robin: one READ per unfinished stream in each pass, until every stream has had its end
  // flag. An empty answer without the end flag just leads to another pass.
  for (bool busy = true; busy;) {
    busy = false;
    for (auto& s : streams) {
      if (s.ended) continue;
      busy = true;
      auto r = c.read(s.sid, o.read_size);
      if (!r.data.empty()) {
        if (s.echo_sid) c.write(s.echo_sid, r.data);
        s.played.insert(s.played.end(), r.data.begin(), r.data.end());
        total += r.data.size();
      }
      if (r.end) {
        if (!r.data.empty()) throw std::runtime_error("READ answered the end flag with data");
        s.ended = true;
      }
    }
  }
  std::size_t records = 0;
  for (auto& s : streams) {
    std::vector<byte_view> parsed;
    // The concatenated bytes must split into whole records. Otherwise the stream counts as bad and
    // nothing more is checked.
    if (!split_records(s.played, parsed))
      throw std::runtime_error("stream '" + s.name + "' played bytes that are not whole records");
    records += parsed.size();
    if (o.check) {
      // Recording streams are named PREFIX<n>: stream n's records.
      const auto index = static_cast<std::uint32_t>(number(s.name.substr(o.name.size()), "stream name"));
      bytes expected;
      for (std::uint32_t r = 0; r < o.records; ++r) {
        const auto rec = make_sim_record(o.pattern, index, o.first + r, o.size);
        expected.insert(expected.end(), rec.begin(), rec.end());
      }
      // The comparison is byte for byte: timestamps, sizes and data must all match what do_record
      // would write.
      if (s.played != expected) throw std::runtime_error("stream '" + s.name + "' played other bytes than were recorded");
      std::printf("%s: played bytes match the recording\n", s.name.c_str());
    }
    // Streams are closed only after all reading and checking, so a failed check leaves them open
    // when the program ends with an error.
    c.close(s.sid);
    if (s.echo_sid) c.close(s.echo_sid);
  }
  c.info(QOR_FLAG_MASK_PLAYBACK_MODE, 0); // the run is over
  // As after the recording, the echo confirms the CLOSEs and the INFO were taken.
  c.ping(0x51C0FFEE);
  throughput("played", records, total, seconds_since(start));
}

// Waits for the server's first FLAGS message on a serial line. Until the server opens its end of a
// pseudo-terminal, ours reports a hang-up: that is waited out, not taken for the end.
bool await_server_on_line(target_client& c, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{c.stream().fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) < 0 && errno != EINTR) return false;
    if (p.revents & POLLIN) return c.wait_flags(10000);
    if (p.revents & POLLHUP) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

} // namespace

// Usage errors end with status 2 and any other failure with 1. Help exits with 0 from inside
// parse.
int main(int argc, char** argv) {
  options o;
  try {
    o = parse(argc, argv);
  } catch (const usage_error& e) {
    return cli::usage_failure("dodor-adevar-sim", e, USAGE);
  }
  try {
    std::optional<tcp_listener> listener;
    link_stream stream;
    const bool serial = !o.serial_path.empty() || !o.pty_link.empty();
    // The link names a line that ends with this program: it goes with it, whichever way out.
    struct unlink_at_exit {
      // Declared inside the try, so it runs both on a normal return and when an exception leaves
      // the try, before the catch prints.
      ~unlink_at_exit() {
        if (g_link[0]) remove_own_link();
      }
    } pty_link;
    if (!o.pty_link.empty()) {
      std::string server_end;
      // The check makes sure the path fits the fixed array whole, so the handler never compares or
      // unlinks a truncated name.
      if (o.pty_link.size() >= sizeof g_link) throw std::runtime_error("--pty: the path is too long");
      stream = link_stream::open_pty(server_end, o.pty_link);
      std::snprintf(g_link, sizeof g_link, "%s", o.pty_link.c_str());
      std::snprintf(g_link_target, sizeof g_link_target, "%s", server_end.c_str());
      // The handlers go in only after both arrays are filled, so a signal never sees half-written
      // names.
      struct sigaction sa {};
      sa.sa_handler = on_stop_signal;
      sigemptyset(&sa.sa_mask);
      for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
      std::printf("pseudo-terminal ready: %s -> %s\n", o.pty_link.c_str(), server_end.c_str());
      // Flushed so a process reading this pipe sees the line before the program blocks waiting for
      // the server.
      std::fflush(stdout);
    } else if (serial) {
      stream = link_stream::open_serial(o.serial_path);
    } else if (o.listen) {
      listener.emplace(o.host, o.port);
      // The listener's own port is printed, which is what the server must connect to.
      std::printf("listening on %s:%u\n", o.host.c_str(), listener->port());
      std::fflush(stdout);
      // Serves exactly one connection, then talks over it.
      stream = listener->accept();
    } else {
      stream = link_stream::connect(o.host, o.port);
    }
    target_client c(std::move(stream));
    // A serial line has no connect: the server is there once its first FLAGS message arrives,
    // which it sends after opening (and flushing) its end.
    if (serial && !await_server_on_line(c, std::chrono::seconds(120)))
      throw std::runtime_error("no FLAGS message from the server within 120 s");
    std::printf("connected\n");
    for (const auto& [action, arg] : o.actions) {
      if (action == "record") do_record(c, o);
      else if (action == "play") do_play(c, o, arg);
      else if (action == "ping") {
        if (c.ping(0x12345678) != 0x12345678) throw std::runtime_error("PING answered with the wrong echo word");
        std::printf("ping answered\n");
      } else if (action == "info") {
        c.info(static_cast<std::uint32_t>(number(arg, "info")), 0);
        std::printf("info sent: 0x%08X\n", static_cast<unsigned>(number(arg, "info")));
      } else if (action == "wait-flags") {
        if (!c.wait_flags(10000)) throw std::runtime_error("no FLAGS message within 10 s");
      } else if (action == "wait-set") {
        const auto wanted = static_cast<std::uint32_t>(number(arg, "wait-set"));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool seen = false;
        // Scans every FLAGS message collected so far, including ones from before this action.
        // checked keeps each message from being examined twice. Example: wanted 0x6 and word1 0x7
        // give 0x7 & 0x6 = 0x6, so it counts as seen.
        for (std::size_t checked = 0; !seen && std::chrono::steady_clock::now() < deadline;) {
          for (; !seen && checked < c.flags().size(); ++checked)
            seen = (c.flags()[checked].header.word1 & wanted) == wanted;
          // If no FLAGS message came within 1000 while the stream still reads as readable at once,
          // this is taken as the server having gone, and the wait ends early.
          if (!seen && !c.wait_flags(1000) && c.stream().readable(0)) break; // the server has gone
        }
        if (!seen) throw std::runtime_error(fmt::format("no FLAGS message setting 0x{:08X} within 60 s", wanted));
        std::printf("FLAGS set 0x%08X seen\n", wanted);
      }
    }
    // Takes in FLAGS messages that arrived after the last action, so the summary covers the whole
    // run.
    c.poll_flags();
    // Counts identical (word1, word2) pairs, which the printout calls set and clear masks.
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> seen;
    for (const auto& f : c.flags()) {
      // A message passes if word1 sets the alive bit, or if its clear word is exactly the alive
      // mask alone.
      if (!(f.header.word1 & QOR_FLAG_MASK_ALIVE) && f.header.word2 != QOR_FLAG_MASK_ALIVE)
        throw std::runtime_error("a FLAGS message without the alive bit");
      ++seen[{f.header.word1, f.header.word2}];
    }
    for (const auto& [masks, count] : seen)
      std::printf("FLAGS set=0x%08X clear=0x%08X received %d time(s)\n", masks.first, masks.second, count);
    std::printf("done\n");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dodor-adevar-sim: %s\n", e.what());
    return 1;
  }
}
