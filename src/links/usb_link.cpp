// One USB connection: the device search, the transfers, the receive and send paths and the
// tear-down.

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <string_view>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "links/request_pump.hpp"
#include "links/usb_link_state.hpp"
#include "stream/log.hpp"
#include "stream/manager.hpp"

namespace durid {

namespace {

constexpr std::array<std::string_view, 2> PRODUCT_STR = {"DODOR-Adevar", "DODOR Adevar"};
constexpr auto SEARCH_PAUSE = std::chrono::milliseconds(500);
constexpr auto CONSUMER_WAIT = std::chrono::milliseconds(100);
// The event thread waits in libusb's poll for at most this long per pass; completions and the
// tear-down's interrupt end a wait at once.
constexpr int EVENT_WAIT_US = 100'000;
// A pass that ends early having run no callback at all, after a while without any, means a
// device node that reports ready with nothing to reap (emulated devices do this); rather than spin,
// the thread then pauses, a little longer each time, up to a bound. On a real device an idle pass
// sleeps in libusb's poll for its whole wait and never gets here.
constexpr auto IDLE_AFTER = std::chrono::milliseconds(5);
constexpr auto EARLY_RETURN = std::chrono::milliseconds(50);
constexpr auto IDLE_PAUSE_MAX = std::chrono::milliseconds(20);
constexpr auto DRAIN_LIMIT = std::chrono::seconds(1);
constexpr int DRAIN_WAIT_US = 10'000;

void check(int rc, const char* what) {
  if (rc < 0) throw usb_error(fmt::format("{}: {}", what, libusb_error_name(rc)), rc);
}

// The product string of one device, read through a brief open; empty on any libusb error.
std::optional<std::string> product_string(libusb_device* device, const libusb_device_descriptor& desc, int& open_error) {
  open_error = 0;
  if (desc.iProduct == 0) return std::nullopt;
  libusb_device_handle* handle = nullptr;
  if (const int rc = libusb_open(device, &handle); rc < 0) {
    open_error = rc;
    return std::nullopt;
  }
  std::array<unsigned char, 256> text{};
  const int n = libusb_get_string_descriptor_ascii(handle, desc.iProduct, text.data(), static_cast<int>(text.size()));
  libusb_close(handle);
  if (n < 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n));
}

bool is_product(const std::string& s) {
  return std::find(PRODUCT_STR.begin(), PRODUCT_STR.end(), s) != PRODUCT_STR.end();
}

std::string port_path(libusb_device* device) {
  std::array<std::uint8_t, 8> ports{};
  const int n = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
  std::string out = std::to_string(libusb_get_bus_number(device));
  for (int i = 0; i < n; ++i) {
    out.push_back(i == 0 ? '-' : '.');
    out.append(std::to_string(ports[static_cast<std::size_t>(i)]));
  }
  return out;
}

void in_callback(libusb_transfer* t) {
  auto* slot = static_cast<usb_slot*>(t->user_data);
  slot->owner->_on_in_complete(*slot);
}

void out_callback(libusb_transfer* t) {
  auto* slot = static_cast<usb_slot*>(t->user_data);
  slot->owner->_on_out_complete(*slot);
}

} // namespace

usb_error::usb_error(const std::string& what, int code) : std::runtime_error(what), code(code) {}

asio::awaitable<std::optional<bytes>> wake_queue::pop(usb_clock::time_point deadline) {
  while (_items.empty()) {
    if (usb_clock::now() >= deadline) co_return std::nullopt;
    _timer.expires_at(deadline);
    const auto [ec] = co_await _timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted &&
        (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      throw std::system_error(ec);
  }
  bytes item = std::move(_items.front());
  _items.pop_front();
  co_return item;
}

usb_context::usb_context() {
  if (libusb_init(&ctx) < 0) ctx = nullptr;
}

usb_context::~usb_context() {
  if (ctx) libusb_exit(ctx);
}

void usb_hold::init() {
  release();
  check(libusb_init(&_ctx), "Cannot initialise libusb");
}

void usb_hold::open_and_claim(libusb_device* device) {
  if (const int rc = libusb_open(device, &_handle); rc < 0) {
    _handle = nullptr;
    check(rc, "Cannot open the USB device");
  }
  // A failed query or detach is of no consequence here; the claim tells.
  if (libusb_kernel_driver_active(_handle, 0) == 1) libusb_detach_kernel_driver(_handle, 0);
  check(libusb_claim_interface(_handle, 0), "Cannot claim interface 0 of the USB device");
  _claimed = true;
}

void usb_hold::release() noexcept {
  if (_handle && _claimed) libusb_release_interface(_handle, 0);
  if (_handle) libusb_close(_handle);
  if (_ctx) libusb_exit(_ctx);
  _handle = nullptr;
  _claimed = false;
  _ctx = nullptr;
}

bool find_device(libusb_context* ctx, const std::function<bool(libusb_device*, const libusb_device_descriptor&)>& f) {
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(ctx, &list);
  if (count < 0) check(static_cast<int>(count), "Cannot list USB devices");
  bool found = false;
  try {
    for (ssize_t i = 0; i < count && !found; ++i) {
      libusb_device_descriptor desc{};
      if (libusb_get_device_descriptor(list[i], &desc) < 0) continue;
      found = f(list[i], desc);
    }
  } catch (...) {
    libusb_free_device_list(list, 1);
    throw;
  }
  libusb_free_device_list(list, 1);
  return found;
}

std::optional<std::string> sysfs_product(const std::string& port_path) {
  std::ifstream in("/sys/bus/usb/devices/" + port_path + "/product");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

void vedad_server_usb::state::_reset_fields() {
  _in_ep.reset();
  _out_ep.reset();
  _vendor_id.reset();
  _product_id.reset();
  _slots.clear();
  _in_transfers.clear();
  _dead_in_xfers.clear();
  _in_submitted = 0;
  {
    std::lock_guard lock(_pool_lock);
    _out_pool.clear();
    _out_in_flight.clear();
  }
  _in_q = std::make_shared<wake_queue>(_loop);
  _out_q = std::make_shared<wake_queue>(_loop);
  _running = false;
  _protocol_error = false;
  _shutdown_event.clear();
  std::lock_guard lock(_ctx_lock);
  _usb.init();
}

asio::awaitable<void> vedad_server_usb::state::_open() {
  asio::steady_timer pause(_loop);
  bool missed = false;
  bool warned = false; // about a device without access rights: once per search, whenever seen
  for (;;) {
    const bool found = find_device(_usb.ctx(), [&](libusb_device* device, const libusb_device_descriptor& desc) {
      int open_error = 0;
      const auto product = product_string(device, desc, open_error);
      if (product && is_product(*product)) {
        _vendor_id = desc.idVendor;
        _product_id = desc.idProduct;
        _usb.open_and_claim(device);
        return true;
      }
      if (open_error == LIBUSB_ERROR_ACCESS && !warned) {
        // Linux shows the product string in sysfs without opening the device: the usual reason a
        // host tool sees nothing is missing access rights.
        const std::string where = port_path(device);
        const auto shown = sysfs_product(where);
        if (shown && is_product(*shown)) {
          vedad_log().warn("USB device {} is a {} but cannot be opened: no access rights. Install the udev rule "
                           "from packaging/ (see README) or run with the rights to open it.",
                           where, *shown);
          warned = true;
        }
      }
      return false;
    });
    if (found) break;
    if (!missed) {
      vedad_log().info("DURID-Ideraz waiting for USB DODOR-Adevar...");
      missed = true;
    }
    pause.expires_after(SEARCH_PAUSE);
    co_await pause.async_wait(asio::use_awaitable);
  }

  libusb_device* device = libusb_get_device(_usb.handle());
  libusb_device_descriptor desc{};
  check(libusb_get_device_descriptor(device, &desc), "Cannot read the USB device descriptor");
  for (std::uint8_t c = 0; c < desc.bNumConfigurations; ++c) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(device, c, &config) < 0) continue;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
      const libusb_interface& ifc = config->interface[i];
      for (int a = 0; a < ifc.num_altsetting; ++a) {
        const libusb_interface_descriptor& alt = ifc.altsetting[a];
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
          const libusb_endpoint_descriptor& ep = alt.endpoint[e];
          if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
          if (ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) _in_ep = ep.bEndpointAddress;
          else _out_ep = ep.bEndpointAddress;
        }
      }
    }
    libusb_free_config_descriptor(config);
  }
  if (!_in_ep || !_out_ep) throw std::runtime_error("Bulk endpoints not found.");
}

void vedad_server_usb::state::_setup_transfers() {
  auto make_slot = [this] {
    auto slot = std::make_unique<usb_slot>();
    slot->owner = this;
    slot->xfer = libusb_alloc_transfer(0);
    if (!slot->xfer) throw usb_error("Cannot allocate a USB transfer", LIBUSB_ERROR_NO_MEM);
    slot->buffer.assign(XFER_SIZE, 0);
    _slots.push_back(std::move(slot));
    return _slots.back().get();
  };
  for (int i = 0; i < XFER_NUM; ++i) {
    usb_slot* slot = make_slot();
    libusb_fill_bulk_transfer(slot->xfer, _usb.handle(), *_out_ep, slot->buffer.data(), XFER_SIZE, out_callback, slot, 0);
    std::lock_guard lock(_pool_lock);
    _out_pool.push_back(slot);
  }
  for (int i = 0; i < XFER_NUM; ++i) {
    usb_slot* slot = make_slot();
    libusb_fill_bulk_transfer(slot->xfer, _usb.handle(), *_in_ep, slot->buffer.data(), XFER_SIZE, in_callback, slot, 0);
    ++_in_submitted;
    if (const int rc = libusb_submit_transfer(slot->xfer); rc < 0) {
      --_in_submitted;
      check(rc, "Cannot submit a USB IN transfer");
    }
    _in_transfers.push_back(slot);
  }
}

void vedad_server_usb::state::_start_poll_thread() {
  _poll_thread = std::thread([this] {
    set_current_thread_name("usb-poll");
    _libusb_loop();
  });
}

void vedad_server_usb::state::_libusb_loop() {
  if (_settings.high_priority) _tune_current_thread();
  auto last_completion = usb_clock::now();
  std::uint64_t seen = _completions.load();
  auto pause = std::chrono::microseconds(500);
  while (_running) {
    const auto began = usb_clock::now();
    int rc = 0;
    {
      std::lock_guard lock(_ctx_lock);
      if (!_usb.ctx()) break;
      timeval wait{0, EVENT_WAIT_US};
      rc = libusb_handle_events_timeout_completed(_usb.ctx(), &wait, nullptr);
    }
    if (rc < 0 && rc != LIBUSB_ERROR_INTERRUPTED) break;
    const auto now = usb_clock::now();
    if (const auto c = _completions.load(); c != seen) {
      seen = c;
      last_completion = now;
      pause = std::chrono::microseconds(500);
    } else if (now - began < EARLY_RETURN && now - last_completion > IDLE_AFTER && _running) {
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::microseconds>(pause * 2, IDLE_PAUSE_MAX);
    }
  }
}

void vedad_server_usb::state::_on_in_complete(usb_slot& slot) {
  ++_completions;
  --_in_submitted;
  libusb_transfer* t = slot.xfer;
  if (t->status == LIBUSB_TRANSFER_COMPLETED) {
    bytes chunk(t->buffer, t->buffer + t->actual_length);
    asio::post(_loop, [q = std::weak_ptr<wake_queue>(_in_q), chunk = std::move(chunk)]() mutable {
      if (auto queue = q.lock()) queue->push(std::move(chunk));
    });
  }
  if (!_running) return;
  ++_in_submitted;
  if (libusb_submit_transfer(t) < 0) {
    --_in_submitted;
    _dead_in_xfers.insert(&slot);
    if (_dead_in_xfers.size() >= _in_transfers.size()) _signal_disconnect();
  }
}

void vedad_server_usb::state::_on_out_complete(usb_slot& slot) {
  // A pass that ran this was not idle: the keep-alive's completion must not send the event thread
  // into its pause, which the next request would then wait out.
  ++_completions;
  std::lock_guard lock(_pool_lock);
  _out_in_flight.erase(&slot);
  _out_pool.push_back(&slot);
}

asio::awaitable<void> vedad_server_usb::state::_consumer() {
  receive_buffer rx;
  request_pump pump(_mgr);
  while (_running) {
    if (auto flags = _mgr.get_async_response()) _out_q->push(std::move(*flags));
    const bool waiting = _in_q->empty();
    if (waiting) pump.before_wait();
    auto item = co_await _in_q->pop(usb_clock::now() + CONSUMER_WAIT);
    if (waiting) pump.waited();
    if (!item) continue;
    rx.append(*item);
    for (;;) {
      auto step = pump.serve_next(rx);
      if (step.what == request_pump::step::kind::need_more) break;
      if (step.what == request_pump::step::kind::mismatch) {
        _protocol_error = true;
        _running = false;
        rx.clear();
        _out_q->push({});
        break;
      }
      if (!step.response.empty()) _out_q->push(std::move(step.response));
    }
    rx.shrink_if_outsized();
    if (pump.turn_due()) co_await asio::post(_loop, asio::use_awaitable);
  }
}

asio::awaitable<void> vedad_server_usb::state::_out_sender() {
  while (_running || !_out_q->empty()) {
    auto item = co_await _out_q->pop(usb_clock::time_point::max());
    // The wake-up item only wakes; nothing goes out for it.
    if (!item || item->empty()) continue;
    auto pool_empty = [this] {
      std::lock_guard lock(_pool_lock);
      return _out_pool.empty();
    };
    while (_running && pool_empty()) co_await asio::post(_loop, asio::use_awaitable);
    usb_slot* slot = nullptr;
    {
      std::lock_guard lock(_pool_lock);
      if (_out_pool.empty()) co_return; // stopped with every transfer in flight: the rest is dropped
      slot = _out_pool.back();
      _out_pool.pop_back();
    }
    slot->buffer = std::move(*item);
    libusb_fill_bulk_transfer(slot->xfer, _usb.handle(), *_out_ep, slot->buffer.data(), static_cast<int>(slot->buffer.size()),
                              out_callback, slot, 0);
    {
      std::lock_guard lock(_pool_lock);
      _out_in_flight.insert(slot);
    }
    if (libusb_submit_transfer(slot->xfer) < 0) {
      std::lock_guard lock(_pool_lock);
      _out_in_flight.erase(slot);
      co_return; // the sender stops for the rest of the connection
    }
  }
}

void vedad_server_usb::state::_post_wakeups() {
  try {
    asio::post(_loop, [in = std::weak_ptr<wake_queue>(_in_q), out = std::weak_ptr<wake_queue>(_out_q)] {
      if (auto q = in.lock()) q->push({});
      if (auto q = out.lock()) q->push({});
    });
  } catch (...) {
  }
}

void vedad_server_usb::state::_signal_disconnect() {
  {
    std::lock_guard lock(_disconnect_lock);
    if (!_running) return;
    _running = false;
  }
  _post_wakeups();
}

void vedad_server_usb::state::_close() {
  auto free_transfers = [this] {
    for (auto& slot : _slots)
      if (slot) libusb_free_transfer(slot->xfer);
    _slots.clear();
  };
  _running = false;
  _shutdown_event.set();
  _post_wakeups();
  // The event thread leaves its pass at once and sees `_running` false.
  if (_usb.ctx()) libusb_interrupt_event_handler(_usb.ctx());
  // Joined without a limit, and before anything is cancelled: it ends within one pass, and a
  // completion it runs may have read `_running` just before it fell and resubmitted its transfer.
  // From here on callbacks run only in the drain below, on this thread, and resubmit nothing.
  if (_poll_thread.joinable()) _poll_thread.join();
  for (usb_slot* slot : _in_transfers) libusb_cancel_transfer(slot->xfer);
  {
    std::lock_guard lock(_pool_lock);
    for (usb_slot* slot : _out_in_flight) libusb_cancel_transfer(slot->xfer);
    _out_pool.clear();
  }
  _in_transfers.clear();
  {
    std::lock_guard lock(_ctx_lock);
    if (_usb.ctx()) {
      // Cancelled transfers must come back before they can be freed.
      const auto limit = usb_clock::now() + DRAIN_LIMIT;
      auto in_flight = [this] {
        std::lock_guard pool(_pool_lock);
        return _in_submitted.load() > 0 || !_out_in_flight.empty();
      };
      do {
        // A short wait rather than none: the cancellations come back without a spin.
        timeval wait{0, DRAIN_WAIT_US};
        libusb_handle_events_timeout_completed(_usb.ctx(), &wait, nullptr);
      } while (in_flight() && usb_clock::now() < limit);
      if (in_flight()) {
        // Never free a transfer that is still submitted; these few bytes are left behind, kept
        // reachable so that they stay accounted for (and a leak checker sees a choice, not a slip).
        // Never destroyed, so they stay reachable to the end.
        static std::mutex abandoned_lock;
        static auto* abandoned = new std::vector<std::unique_ptr<usb_slot>>;
        std::lock_guard keep(abandoned_lock);
        for (auto& slot : _slots) abandoned->push_back(std::move(slot));
        _slots.clear();
      }
      {
        std::lock_guard pool(_pool_lock);
        _out_in_flight.clear();
      }
      // libusb reaches the device handle when it frees a transfer: free them while it is open.
      free_transfers();
      _usb.release();
    }
  }
  free_transfers();
  // Joined without a limit, as the event thread: it has been told to stop and returns within a
  // polling interval, and a thread let go could outlive the state it reads.
  if (_monitor_thread.joinable()) _monitor_thread.join();
}

} // namespace durid
