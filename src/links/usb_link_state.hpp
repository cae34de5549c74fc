#pragma once
// Inside the USB link: the state one transport keeps across its connections. Shared by the unit
// that runs a connection (device, transfers) and the unit that supervises connections. Only those
// two include it: it brings in Asio and libusb.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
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

  // The connection's context. `_ctx_lock` keeps its closing from overlapping an event pass of the
  // event thread.
  libusb_context* _ctx = nullptr;
  std::mutex _ctx_lock;
  libusb_device_handle* _handle = nullptr;
  bool _claimed = false;
  std::optional<std::uint8_t> _in_ep, _out_ep;
  std::optional<std::uint16_t> _vendor_id, _product_id;

  std::vector<std::unique_ptr<usb_slot>> _slots; // every transfer of the connection, owned here
  std::vector<usb_slot*> _in_transfers;
  std::set<usb_slot*> _dead_in_xfers;
  std::atomic<int> _in_submitted{0};
  std::mutex _pool_lock; // over _out_pool and _out_in_flight
  std::vector<usb_slot*> _out_pool;
  std::set<usb_slot*> _out_in_flight;

  std::shared_ptr<wake_queue> _in_q, _out_q;
  std::atomic<bool> _running{false};
  std::mutex _disconnect_lock;
  bool _protocol_error = false;
  event_flag _shutdown_event;
  bool _silent_reconnect = false;

  std::thread _poll_thread, _monitor_thread, _reset_thread;
  std::atomic<std::uint64_t> _completions{0}; // IN and OUT callbacks run, for the event thread's idle test

  libusb_hotplug_callback_handle _hotplug{};
  // The connection's device, for the hotplug callback (set before it is registered).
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
