// Around each USB connection: departure detection, the end of a connection, the choice between a
// silent reconnect, a reported disconnect and the wait for a device reset, cancellation at each
// point, and the event thread's real-time tuning.

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "links/connection_end.hpp"
#include "links/usb_link_state.hpp"
#include "stream/interrupt.hpp"
#include "stream/log.hpp"
#include "stream/manager.hpp"

namespace durid {

namespace {

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(500);
constexpr unsigned SHUTDOWN_WRITE_TIMEOUT_MS = 1000;

int on_hotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* user) {
  auto& link = *static_cast<vedad_server_usb::state*>(user);
  // Only our device leaving ends the connection: a mouse or a memory stick pulled out while the
  // target records must not cut the recording in two.
  if ((event & LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT) && device == link._hotplug_device) link._signal_disconnect();
  return 0;
}

} // namespace

// Best effort: without the privileges the calls fail, and that goes unremarked; only an error that
// keeps the tuning from being tried is logged.
void vedad_server_usb::state::_tune_current_thread() {
  try {
    const int top = sched_get_priority_max(SCHED_FIFO);
    if (top < 0) throw std::system_error(errno, std::generic_category(), "sched_get_priority_max");
    sched_param param{};
    param.sched_priority = top;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    errno = 0;
    (void)nice(-20);
  } catch (const std::exception& e) {
    log_failure("[TUNE] thread tuning failed.", e);
  }
}

vedad_server_usb::state::state(vedad_manager& manager, asio::io_context& loop, usb_link_settings settings)
    : _mgr(manager), _loop(loop.get_executor()), _settings(settings) {}

vedad_server_usb::state::~state() {
  // A connection still standing (the transport destroyed without its start ending) goes down here.
  if (_usb.ctx() || _poll_thread.joinable() || _monitor_thread.joinable()) _close();
  _shutdown_event.set();
  if (_reset_thread.joinable()) _reset_thread.join();
}

bool vedad_server_usb::state::_device_present(libusb_context* ctx) const {
  if (!ctx || !_vendor_id || !_product_id) return false;
  return find_device(ctx, [this](libusb_device*, const libusb_device_descriptor& desc) {
    return desc.idVendor == *_vendor_id && desc.idProduct == *_product_id;
  });
}

bool vedad_server_usb::state::_register_departure_detection() {
  if (!_settings.hotplug || !libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) return false;
  if (!_usb.handle() || !_vendor_id || !_product_id) return false;
  // As narrow as what we care about: our vendor and product, and in the callback our device.
  _hotplug_device = libusb_get_device(_usb.handle());
  return libusb_hotplug_register_callback(_usb.ctx(), LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0, *_vendor_id, *_product_id,
                                          LIBUSB_HOTPLUG_MATCH_ANY, on_hotplug, this, &_hotplug) == LIBUSB_SUCCESS;
}

void vedad_server_usb::state::_monitor_loop() {
  int misses = 0;
  usb_context own;
  while (_running) {
    if (_shutdown_event.wait_for(POLL_INTERVAL) || !_running) break;
    bool present = true;
    try {
      if (!own.ctx) throw usb_error("Cannot initialise libusb", LIBUSB_ERROR_OTHER);
      present = _device_present(own.ctx);
    } catch (const std::exception&) {
      continue; // the list could not be taken: look again at the next turn
    }
    misses = present ? 0 : misses + 1;
    if (misses >= MISS_THRESHOLD) {
      _signal_disconnect();
      break;
    }
  }
}

void vedad_server_usb::state::_wait_for_device_reset() {
  if (!_vendor_id || !_product_id || *_vendor_id == 0 || *_product_id == 0) return;
  usb_context own;
  if (!own.ctx) throw usb_error("Cannot initialise libusb", LIBUSB_ERROR_OTHER);
  vedad_log().info("DURID-Ideraz waiting for USB DODOR-Adevar device to disconnect...");
  while (_device_present(own.ctx))
    if (_shutdown_event.wait_for(POLL_INTERVAL)) return;
  vedad_log().info("DURID-Ideraz waiting for USB DODOR-Adevar device to reconnect...");
  while (!_device_present(own.ctx))
    if (_shutdown_event.wait_for(POLL_INTERVAL)) return;
}

// Runs the reset wait on its own thread and waits for it, cancellably: on cancellation the thread
// is told to stop (it returns within one polling interval) but not waited for here.
asio::awaitable<void> vedad_server_usb::state::_await_device_reset() {
  if (_reset_thread.joinable()) _reset_thread.join(); // an earlier wait, long over
  // The thread says it is done straight into the channel, which either side may outlive.
  auto done = std::make_shared<asio::experimental::concurrent_channel<void(asio::error_code, std::exception_ptr)>>(_loop, 1);
  _reset_thread = std::thread([this, done] {
    set_current_thread_name("usb-reset");
    std::exception_ptr failure;
    try {
      _wait_for_device_reset();
    } catch (...) {
      failure = std::current_exception();
    }
    done->try_send(asio::error_code(), failure);
  });
  const auto [ec, failure] = co_await done->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) {
    // Cancelled (the channel says so in words of its own): the thread is told to stop, and the
    // cancellation goes on as the loop's own.
    _shutdown_event.set();
    throw std::system_error(asio::error::operation_aborted);
  }
  _reset_thread.join();
  if (failure) std::rethrow_exception(failure);
}

void vedad_server_usb::state::_send_shutdown_flags(byte_view message) {
  if (!_usb.handle() || !_out_ep) return;
  bytes copy(message.begin(), message.end()); // libusb takes a mutable buffer
  int sent = 0;
  libusb_bulk_transfer(_usb.handle(), *_out_ep, copy.data(), static_cast<int>(copy.size()), &sent, SHUTDOWN_WRITE_TIMEOUT_MS);
}

// One connection from the device taken to its end: departure detection, transfers, and the
// request and send paths. When both paths end on an error, the first one's stands for both.
asio::awaitable<void> vedad_server_usb::state::_serve_connection() {
  using namespace asio::experimental::awaitable_operators;
  _running = true;
  if (!_register_departure_detection()) {
    _monitor_thread = std::thread([this] {
      set_current_thread_name("usb-monitor");
      _monitor_loop();
    });
  }
  _setup_transfers();
  if (_silent_reconnect) {
    vedad_log().debug("USB connection re-established.");
    _silent_reconnect = false;
  } else {
    vedad_log().info("DODOR-Adevar USB device connected.");
  }
  _start_poll_thread();
  try {
    co_await (_consumer() && _out_sender());
  } catch (const asio::multiple_exceptions& both) {
    std::rethrow_exception(both.first_exception());
  }
}

asio::awaitable<void> vedad_server_usb::state::start() {
  _silent_reconnect = false;
  for (;;) {
    _reset_fields();
    try {
      co_await _open();
    } catch (...) {
      // Cancelled during the search, or the device could not be taken: what exists goes.
      _close();
      throw;
    }

    std::exception_ptr ended;
    {
      connection_end end(_mgr, {[this](byte_view flags) { _send_shutdown_flags(flags); }, [this] { _close(); },
                                connection_end::order::clean_then_close});
      try {
        co_await _serve_connection();
      } catch (...) {
        // Cancelled, or an error that ends the program: the target still hears that we stop, and
        // the connection goes down before the error goes on.
        ended = std::current_exception();
      }
      end.finish();
    }
    if (ended) std::rethrow_exception(ended);
    const bool protocol_error = _protocol_error;

    if (!protocol_error) {
      bool present = false;
      try {
        usb_context check;
        present = _device_present(check.ctx);
      } catch (const std::exception&) {
        present = false;
      }
      if (present) {
        vedad_log().debug("USB transfers interrupted; reconnecting...");
        _silent_reconnect = true;
      } else {
        vedad_log().info("USB DODOR-Adevar disconnected.");
      }
      continue;
    }
    _shutdown_event.clear();
    co_await _await_device_reset();
  }
}

vedad_server_usb::vedad_server_usb(vedad_manager& manager, asio::io_context& loop, bool high_priority)
    : vedad_server_usb(manager, loop, usb_link_settings{high_priority, true}) {}

vedad_server_usb::vedad_server_usb(vedad_manager& manager, asio::io_context& loop, usb_link_settings settings)
    : _state(std::make_shared<state>(manager, loop, settings)) {}

vedad_server_usb::~vedad_server_usb() = default;

asio::awaitable<void> vedad_server_usb::start() { return _state->start(); }

asio::awaitable<void> vedad_server_usb_run_supervised(vedad_manager& manager) {
  auto ex = co_await asio::this_coro::executor;
  auto* loop = &static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  vedad_server_usb link(manager, *loop);
  co_await link.start();
}

} // namespace durid
