#include "links/serial_link.hpp"
#include "links/connection_end.hpp"
#include "links/request_pump.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "stream/interrupt.hpp"
#include "stream/log.hpp"
#include "stream/manager.hpp"
#include "stream/protocol.hpp"

namespace durid {

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::size_t READ_SIZE = 16384;
constexpr auto IDLE_PAUSE = std::chrono::milliseconds(1);
constexpr auto OPEN_RETRY_PAUSE = std::chrono::milliseconds(500);
constexpr auto FAILURE_PAUSE = std::chrono::seconds(1);
constexpr auto RECONNECT_PAUSE = std::chrono::milliseconds(100);
// How often a pause looks at the interrupt.
constexpr auto INTERRUPT_POLL = std::chrono::milliseconds(10);

// The loop is ours while the link runs: a termination request (SIGTERM, SIGHUP) ends it as the
// interrupt does, since nobody will send a second signal.
void check_interrupt() {
  if (must_stop_now()) throw keyboard_interrupt();
}

// Sleeps on the main thread; the interrupt ends the sleep at once.
void pause(clock_type::duration d) {
  const auto end = clock_type::now() + d;
  for (;;) {
    check_interrupt();
    const auto now = clock_type::now();
    if (now >= end) return;
    std::this_thread::sleep_for(std::min<clock_type::duration>(end - now, INTERRUPT_POLL));
  }
}

} // namespace

vedad_server_serial::vedad_server_serial(serial_link_settings settings, vedad_manager& manager)
    : _settings(std::move(settings)), _manager(manager) {}

vedad_server_serial::~vedad_server_serial() { close(); }

void vedad_server_serial::close() noexcept {
  if (_ser) _ser->close();
}

bool vedad_server_serial::_open() {
  try {
    if (_settings.invalid_setting) throw serial_setup_error(*_settings.invalid_setting);
    if (!_settings.port) throw serial_setup_error("no serial port configured");
    _ser.emplace(serial_port_name(*_settings.port, this_platform()), _settings.baudrate, _settings.parity,
                 _settings.stop_bits);
  } catch (const serial_setup_error& e) {
    vedad_log().info("Error initializing serial.");
    vedad_log().debug("{}", e.what());
    throw link_unavailable(e.what());
  }
  const auto started = clock_type::now();
  bool announced = false;
  while (!_manager.shutdown_requested.is_set()) {
    check_interrupt();
    try {
      _ser->open();
      vedad_log().info("Serial port opened successfully.");
      return true;
    } catch (const std::system_error& e) {
      if (!announced) {
        vedad_log().info("DURID-Ideraz waiting for serial DODOR-Adevar on {}...", *_settings.port);
        announced = true;
      }
      vedad_log().debug("{}", e.what());
    }
    // Any set limit but 0 counts; a negative one has passed at the first failed open.
    const auto timeout = _settings.connect_timeout.value_or(0);
    if (timeout != 0 && std::chrono::duration<double>(clock_type::now() - started).count() >= timeout) {
      vedad_log().info("Serial port open failed after {} seconds.", real_text(timeout));
      throw link_unavailable("serial port open timed out");
    }
    pause(OPEN_RETRY_PAUSE);
  }
  return false;
}

std::size_t vedad_server_serial::_read(std::span<std::uint8_t> out) {
  try {
    return _ser->read_some(out);
  } catch (const std::system_error&) {
    vedad_log().info("Serial read error.");
    throw;
  }
}

void vedad_server_serial::_write(std::span<const std::uint8_t> data) {
  try {
    _ser->write_all(data);
  } catch (const std::system_error&) {
    vedad_log().info("Serial write error.");
    throw;
  }
}

void vedad_server_serial::start() {
  if (!_open()) return;
  receive_buffer rx;
  request_pump pump(_manager);
  connection_end end(_manager, {[this](byte_view flags) { _write(flags); }, [this] { close(); },
                                connection_end::order::clean_then_close});
  std::exception_ptr ended;
  try {
    bool mismatch = false;
    while (!mismatch && !_manager.shutdown_requested.is_set()) {
      check_interrupt();
      if (auto flags = _manager.get_async_response()) _write(*flags);
      const std::size_t n = _read(rx.writable(READ_SIZE).first(READ_SIZE));
      if (n == 0) {
        pause(IDLE_PAUSE);
        continue;
      }
      rx.commit(n);
      for (;;) {
        auto step = pump.serve_next(rx);
        if (step.what == request_pump::step::kind::need_more) break;
        if (step.what == request_pump::step::kind::mismatch) {
          rx.clear();
          mismatch = true;
          break;
        }
        if (!step.response.empty()) _write(step.response);
      }
      // One read is all one look at the line found, and the next look may find nothing: the
      // writers take each read's records at once (woken only for a backlog, a pseudo-terminal fed
      // at full speed recorded at half the rate).
      pump.before_wait();
      rx.shrink_if_outsized();
    }
  } catch (...) {
    ended = std::current_exception();
  }
  end.finish();
  if (ended) std::rethrow_exception(ended);
}

void vedad_server_serial_run_supervised(const serial_link_settings& settings, vedad_manager& manager) {
  while (!manager.shutdown_requested.is_set()) {
    vedad_server_serial link(settings, manager);
    try {
      link.start();
      if (manager.shutdown_requested.is_set()) return;
      vedad_log().info("DURID-Ideraz restarting...");
    } catch (const link_unavailable&) {
      throw;
    } catch (const keyboard_interrupt&) {
      throw;
    } catch (const std::exception&) {
      if (manager.shutdown_requested.is_set()) return;
      vedad_log().info("DURID-Ideraz fatal error.");
      vedad_log().info("DURID-Ideraz restarting...");
      manager.clean();
      link.close();
      pause(FAILURE_PAUSE);
    }
    pause(RECONNECT_PAUSE);
  }
}

} // namespace durid
