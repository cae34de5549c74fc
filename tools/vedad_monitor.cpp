// vedad-monitor: a command-line client of DURID-Ideraz's monitor link, for anyone without the IDE
// extension. It prints every notice in human form and can set or clear flags and end the program.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "operator/monitor.hpp"
#include "sim/target_client.hpp"
#include "stream/protocol.hpp"

using namespace durid;
using durid::sim::link_stream;

namespace {

constexpr const char* USAGE = R"(usage: vedad-monitor [--port PORT] [--set MASK] [--clear MASK] [--shutdown] [--no-follow]

Connects to the monitor link of a running durid-ideraz (started with --mon-port PORT) on
127.0.0.1, prints what it reports, and sends the commands given.

options:
  --port PORT     monitor port (default 6060)
  --set MASK      set these control flags (decimal or 0x hex)
  --clear MASK    clear these control flags
  --shutdown      end the program, as its X key does
  --no-follow     leave after the first report instead of following until the program ends
  -h, --help      show this help
)";

struct usage_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::uint32_t mask(const std::string& text) {
  try {
    std::size_t used = 0;
    const auto v = std::stoull(text, &used, 0);
    if (used == text.size() && v <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(v);
  } catch (const std::exception&) {
  }
  throw usage_error("not a 32-bit mask: '" + text + "'");
}

// The error data of an INFO report: status, line, then the file or message text.
std::string error_report(const bytes& err) {
  std::uint8_t head[8] = {};
  std::copy_n(err.begin(), std::min<std::size_t>(8, err.size()), head);
  const std::uint32_t status = load_u32(head), line = load_u32(head + 4);
  const std::string text = err.size() > 8 ? decode_utf8_lossy(byte_view(err).subspan(8)) : std::string();
  if (status == 0) return fmt::format("assertion failed: {}: {}", text, line);
  return fmt::format("error check {} failed: {}: {}", status, text, line);
}

// Reads and prints one notice; false when the program has closed the link.
bool print_notice(link_stream& s) {
  std::uint8_t h[16];
  if (!s.recv_exact(h)) return false;
  const std::uint32_t cmd = load_u32(h);
  if (cmd == VEDAD_MON_OPEN || cmd == VEDAD_MON_CLOSE) {
    std::uint8_t len[4];
    if (!s.recv_exact(len)) return false;
    bytes path(load_u32(len));
    if (!path.empty() && !s.recv_exact(path)) return false;
    const std::string p(path.begin(), path.end());
    if (cmd == VEDAD_MON_CLOSE) std::printf("closed: %s\n", p.c_str());
    else std::printf("opened for %s: %s\n", load_u32(h + 8) == STREAM_MODE_WRITE ? "recording" : "playback", p.c_str());
  } else if (cmd == VEDAD_MON_INFO) {
    const std::uint32_t flags = load_u32(h + 4), idle = load_u32(h + 8);
    bytes err(load_u32(h + 12));
    if (!err.empty() && !s.recv_exact(err)) return false;
    const std::string idle_text = idle == 0xFFFFFFFFu ? "unknown" : fmt::format("{}%", idle);
    std::printf("target flags 0x%08X, idle %s\n", flags, idle_text.c_str());
    if (!err.empty()) std::printf("target reports %s\n", error_report(err).c_str());
  } else {
    throw std::runtime_error(fmt::format("unknown notice {} from the program", cmd));
  }
  std::fflush(stdout);
  return true;
}

} // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 6060;
  std::optional<std::uint32_t> set_mask, clear_mask;
  bool shutdown = false, follow = true;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      const auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw usage_error(a + " needs a value");
        return argv[++i];
      };
      if (a == "-h" || a == "--help") {
        std::fputs(USAGE, stdout);
        return 0;
      } else if (a == "--port") {
        const auto p = mask(value());
        if (p > 65535) throw usage_error("--port: out of range");
        port = static_cast<std::uint16_t>(p);
      } else if (a == "--set") set_mask = mask(value());
      else if (a == "--clear") clear_mask = mask(value());
      else if (a == "--shutdown") shutdown = true;
      else if (a == "--no-follow") follow = false;
      else throw usage_error("unknown argument: " + a);
    }
  } catch (const usage_error& e) {
    std::fprintf(stderr, "vedad-monitor: %s\n%s", e.what(), USAGE);
    return 2;
  }
  try {
    auto s = link_stream::connect("127.0.0.1", port);
    // The program sends its latest report first, once it has accepted us.
    if (!print_notice(s)) throw std::runtime_error("the program closed the monitor link");
    if (set_mask || clear_mask) s.send(make_monitor_command(VEDAD_MON_FLAGS, set_mask.value_or(0), clear_mask.value_or(0)));
    if (shutdown) s.send(make_monitor_command(VEDAD_MON_SHUTDOWN));
    if (follow || shutdown)
      while (print_notice(s)) {
      }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vedad-monitor: %s\n", e.what());
    return 1;
  }
}
