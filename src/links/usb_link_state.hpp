#pragma once
// Inside the USB link: the state one transport keeps across its connections. Shared by the unit
// that runs a connection (device, transfers) and the unit that supervises connections. Only those
// two include it: it brings in Asio and libusb.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <libusb-1.0/libusb.h>

#include "links/usb_link.hpp"
#include "stream/event_flag.hpp"
#include "stream/protocol.hpp"

namespace durid {

using usb_clock = std::chrono::steady_clock;

// A libusb call that failed where the link cannot go on (open, claim, transfer set-up).
class usb_error : public std::runtime_error {
public:
  usb_error(const std::string& what, int code);
  int code;
};

// The product string Linux shows in sysfs for the device at `port_path` (bus and ports, as
// "1-3.2"), read without opening the device; nothing when it shows none.
std::optional<std::string> sysfs_product(const std::string& port_path);

// An unbounded queue owned by the loop thread, with a timed wait. Other threads reach it only by
// posting to the loop. The empty byte string is the wake-up item.
class wake_queue {
public:
  explicit wake_queue(asio::io_context::executor_type ex) : _timer(ex) {}
  void push(bytes item) {
    _items.push_back(std::move(item));
    _timer.cancel();
  }
  bool empty() const { return _items.empty(); }
  // The next item, or nothing once `deadline` has passed.
  asio::awaitable<std::optional<bytes>> pop(usb_clock::time_point deadline);

private:
  std::deque<bytes> _items;
  asio::steady_timer _timer;
};

// The connection's hold on libusb: its context, the device handle and the claim on interface 0.
// Given up in the reverse order, once: by `release` where the tear-down needs it (transfers are
// freed while the handle is open), or when dropped.
class usb_hold {
public:
  usb_hold() = default;
  ~usb_hold() { release(); }
  usb_hold(const usb_hold&) = delete;
  usb_hold& operator=(const usb_hold&) = delete;

  // A fresh context (what an earlier one held is given up first). Throws usb_error.
  void init();
  // Opens `device` and claims interface 0, detaching a kernel driver first. Throws usb_error.
  void open_and_claim(libusb_device* device);
  void release() noexcept;

  libusb_context* ctx() const { return _ctx; }
  libusb_device_handle* handle() const { return _handle; }

private:
  libusb_context* _ctx = nullptr;
  libusb_device_handle* _handle = nullptr;
  bool _claimed = false;
};

// Calls `f(device, descriptor)` for each listed device whose descriptor can be read, until it
// returns true; true when one did. Throws usb_error when the list cannot be taken.
bool find_device(libusb_context* ctx, const std::function<bool(libusb_device*, const libusb_device_descriptor&)>& f);

// One transfer and the memory it reads into or sends from.
struct usb_slot {
  vedad_server_usb::state* owner = nullptr;
  libusb_transfer* xfer = nullptr;
  bytes buffer;
};

struct vedad_server_usb::state : std::enable_shared_from_this<vedad_server_usb::state> {
  static constexpr int XFER_NUM = 32;
  static constexpr int XFER_SIZE = 8192;
  static constexpr int MISS_THRESHOLD = 3;

  state(vedad_manager& manager, asio::io_context& loop, usb_link_settings settings);
  ~state();

  vedad_manager& _mgr;
  asio::io_context::executor_type _loop;
  usb_link_settings _settings;

  // Who touches what. "Loop": the event loop's thread only. "Set up": written by the loop before
  // the event thread starts and after it is joined, read by it in between. "Event": the event
  // thread, which runs every libusb callback (and, during the tear-down's drain, the loop, once the
  // event thread is joined).

  // Set up. `_ctx_lock` keeps the context's release from overlapping an event pass.
  usb_hold _usb;
  std::mutex _ctx_lock;
  std::optional<std::uint8_t> _in_ep, _out_ep; // set up
  std::optional<std::uint16_t> _vendor_id, _product_id; // set up; read by the polling and reset threads

  std::vector<std::unique_ptr<usb_slot>> _slots; // set up: every transfer of the connection, owned here
  std::vector<usb_slot*> _in_transfers;          // set up
  std::set<usb_slot*> _dead_in_xfers;            // event
  std::atomic<int> _in_submitted{0};             // event and loop
  std::mutex _pool_lock;                         // over _out_pool and _out_in_flight (loop and event)
  std::vector<usb_slot*> _out_pool;
  std::set<usb_slot*> _out_in_flight;

  std::shared_ptr<wake_queue> _in_q, _out_q;     // loop; other threads post to it
  std::atomic<bool> _running{false};             // any thread; falls once, under _disconnect_lock
  std::mutex _disconnect_lock;
  bool _protocol_error = false;                  // loop
  event_flag _shutdown_event;                    // any thread: wakes the polling and reset threads
  bool _silent_reconnect = false;                // loop

  std::thread _poll_thread, _monitor_thread, _reset_thread; // started and joined by the loop
  std::atomic<std::uint64_t> _completions{0}; // IN and OUT callbacks run, for the event thread's idle test

  libusb_hotplug_callback_handle _hotplug{}; // set up
  // The connection's device, for the hotplug callback (set up before it is registered).
  libusb_device* _hotplug_device = nullptr;

  // Device and transfers.
  asio::awaitable<void> _open();
  void _reset_fields();
  void _setup_transfers();
  void _start_poll_thread();
  void _libusb_loop();
  void _on_in_complete(usb_slot& slot);
  void _on_out_complete(usb_slot& slot);
  asio::awaitable<void> _consumer();
  asio::awaitable<void> _out_sender();
  void _signal_disconnect();
  void _post_wakeups();
  void _close();

  // Supervision.
  static void _tune_current_thread();
  asio::awaitable<void> start();
  bool _register_departure_detection();
  void _monitor_loop();
  void _wait_for_device_reset();
  asio::awaitable<void> _await_device_reset();
  void _send_shutdown_flags(byte_view message);
  asio::awaitable<void> _serve_connection();
  bool _device_present(libusb_context* ctx) const;
};

// Logs nothing; closes a context made for one look at the device list.
struct usb_context {
  libusb_context* ctx = nullptr;
  usb_context();
  ~usb_context();
  usb_context(const usb_context&) = delete;
  usb_context& operator=(const usb_context&) = delete;
};

} // namespace durid
