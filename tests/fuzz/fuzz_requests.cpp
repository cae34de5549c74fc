// Any bytes from a target: cut into requests by the shared framing function and executed on a
// manager in a temporary directory. The manager must answer or refuse each one, never crash and
// never wait for ever; every stream is closed after each input.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "stream/log.hpp"
#include "stream/manager.hpp"
#include "stream/protocol.hpp"

using namespace durid;

namespace {

struct fixture {
  std::filesystem::path dir;
  std::unique_ptr<vedad_manager> mgr;

  fixture() {
    char templ[] = "/tmp/durid-fuzz-XXXXXX";
    dir = ::mkdtemp(templ);
    vedad_log().set_level(spdlog::level::off);
    manager_settings s;
    s.work_dir = dir;
    s.status_bar_factory = status_bar_factory::disabled();
    s.monitor_factory = monitor_factory::disabled();
    s.control_input_factory = control_input_factory::disabled();
    s.clock = [] { return 1000.0; };
    s.file_sync = [](int) {};
    mgr = std::make_unique<vedad_manager>(std::move(s));
  }
  ~fixture() {
    mgr->shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fixture f;
  const byte_view input(data, size);
  std::size_t pos = 0;
  while (input.size() - pos >= HEADER_SIZE) {
    const auto rest = input.subspan(pos);
    const frame fr = frame_request(rest);
    if (fr.what != frame::kind::request) break;
    const bytes response = f.mgr->execute_request(rest.first(fr.size));
    if (!response.empty() && response.size() < HEADER_SIZE) std::abort(); // a response is a whole message
    (void)f.mgr->get_async_response();
    pos += fr.size;
  }
  f.mgr->clean();
  return 0;
}
