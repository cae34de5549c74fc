/*
 * Fakes Linux usbfs devices for libusb under umockdev. `plug` builds each device's descriptors,
 * writes a udev-style record into the testbed, and attaches an ioctl handler whose signal calls
 * `impl::handle` on umockdev's worker thread. `handle` answers submit, reap, discard, claim and
 * the other requests under one mutex, moving URBs between queues (parked, held, cancelled,
 * reapable) until the client reaps them. Test-side methods take the same mutex to push IN data,
 * fail or hold transfers, and wait on the condition variable for OUT data or parked URBs. `unplug`
 * fails the URBs in flight before removing the record, and the bus destructor detaches every
 * handler before it drops the devices and the testbed.
 */
#include "links/usb/fake_usb.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <list>
#include <stdexcept>

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

namespace durid::test {

namespace {

// Product string index, shared by the device descriptor's iProduct field and `answer_control`, so
// the host's query for that index gets `model.product`.
constexpr std::uint8_t PRODUCT_STRING_INDEX = 2;

// Little-endian, as USB descriptors store 16-bit fields: 0x1d50 becomes 0x50, 0x1D.
void put_u16(usb_bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// The 18-byte standard device descriptor: bcdUSB 0x0200, class 0, max packet 64 for endpoint 0,
// vendor and product IDs, bcdDevice 0x0100, only a product string, and one configuration.
usb_bytes device_descriptor(const fake_device_model& model) {
  usb_bytes d = {18, 1};
  put_u16(d, 0x0200);
  d.insert(d.end(), {0, 0, 0, 64});
  put_u16(d, model.vendor_id);
  put_u16(d, model.product_id);
  put_u16(d, 0x0100);
  d.insert(d.end(), {0, PRODUCT_STRING_INDEX, 0, 1});
  return d;
}

// The configuration descriptor, followed by each interface descriptor (number i, vendor-specific
// class 0xFF) and then that interface's 7-byte endpoint descriptors with interval 0.
usb_bytes config_descriptor(const fake_device_model& model) {
  usb_bytes body;
  for (std::size_t i = 0; i < model.interfaces.size(); ++i) {
    const auto& ifc = model.interfaces[i];
    body.insert(body.end(), {9, 4, static_cast<std::uint8_t>(i), 0, static_cast<std::uint8_t>(ifc.endpoints.size()),
                             0xFF, 0, 0, 0});
    for (const auto& ep : ifc.endpoints) {
      body.insert(body.end(), {7, 5, ep.address, ep.attributes});
      put_u16(body, ep.max_packet);
      body.push_back(0);
    }
  }
  usb_bytes c = {9, 2};
  // wTotalLength counts the 9-byte header and everything after it: the default model's one
  // interface with two endpoints gives 9 + 9 + 2 * 7 = 32.
  put_u16(c, static_cast<std::uint16_t>(9 + body.size()));
  // Configuration value 1 matches the bConfigurationValue attribute that `plug` writes; attributes
  // 0x80 and max power 50 (100 mA in 2 mA units).
  c.insert(c.end(), {static_cast<std::uint8_t>(model.interfaces.size()), 1, 0, 0x80, 50});
  c.insert(c.end(), body.begin(), body.end());
  return c;
}

// Two uppercase hex digits per byte, the form the record's descriptors line takes: {18, 1} gives
// "1201".
std::string hex(const usb_bytes& b) {
  std::string s;
  for (const auto c : b) s += fmt::format("{:02X}", c);
  return s;
}

// Each character is widened to one UTF-16LE unit, so only ASCII comes out right: "AB" gives 6, 3,
// 0x41, 0, 0x42, 0.
usb_bytes string_descriptor(const std::string& ascii) {
  usb_bytes d = {static_cast<std::uint8_t>(2 + 2 * ascii.size()), 3};
  for (const char c : ascii) put_u16(d, static_cast<std::uint8_t>(c));
  return d;
}

// The client memory an ioctl argument points at, as a local copy (an owned reference).
UMockdevIoctlData* resolve(UMockdevIoctlData* data, gsize offset, gsize len) {
  GError* error = nullptr;
  // Returns null on failure, with the error discarded, so callers test only for null.
  UMockdevIoctlData* out = umockdev_ioctl_data_resolve(data, offset, len, &error);
  g_clear_error(&error);
  return out;
}

// When resolving fails, `f` never runs, so callers set their failure result beforehand.
template <class F> void with_resolved(UMockdevIoctlData* arg, gsize len, F f) {
  if (UMockdevIoctlData* d = resolve(arg, 0, len)) {
    f(d);
    g_object_unref(d);
  }
}

// One URB as the client submitted it: its struct and its buffer, as local copies that are synced
// back to the client when it reaps the URB.
struct urb {
  UMockdevIoctlData* data = nullptr;
  UMockdevIoctlData* buffer = nullptr;

  // Status and length written through this pointer change the local copy, which the client
  // receives on reaping.
  usbdevfs_urb* get() const { return reinterpret_cast<usbdevfs_urb*>(data->data); }
  // Copies of a `urb` share the same references, so exactly one copy of each may be released.
  void release() {
    if (buffer) g_object_unref(buffer);
    if (data) g_object_unref(data);
    data = buffer = nullptr;
  }
};

} // namespace

struct fake_device::impl {
  fake_device_model model;
  UMockdevIoctlBase* handler = nullptr;

  // Guards every field below; both the ioctl handler and each test-side method lock it.
  std::mutex m;
  // Notified after each handled ioctl and each test-side change; `next_out` and `wait_parked_in`
  // wait on it.
  std::condition_variable changed;
  // Set by `depart`; afterwards every request except reaping fails with ENODEV.
  bool gone = false;
  bool driver_bound = false;
  std::set<unsigned> claimed;
  int releases = 0;
  // Set once the DISCONNECT ioctl has unbound the driver on interface 0.
  bool detached = false;
  bool holding_out = false;
  bool holding_cancelled = false;
  // How many upcoming IN submissions still fail with EIO.
  int refuse_in = 0;
  // IN URBs waiting for data from `send`.
  std::deque<urb> parked_in;
  std::deque<urb> held_out;
  std::deque<urb> cancelled; // discarded while cancellations are held: not yet reapable
  // Completed URBs, in the order the client reaps them.
  std::deque<urb> reapable;
  // Chunks from `send` not yet delivered; the front one may be partly consumed.
  std::deque<usb_bytes> pending_in;
  std::deque<usb_bytes> out;
  // Every OUT payload, never drained, unlike `out`, which `next_out` consumes.
  std::vector<usb_bytes> all_out;
  std::set<std::uint8_t> endpoints;

  // Statuses are zero or a negative errno, as usbfs reports them.
  static void finish(urb& u, int status, int actual) {
    u.get()->status = status;
    u.get()->actual_length = actual;
  }

  // Under the lock: pairs data waiting to go in with parked IN URBs.
  void fill_in() {
    // Stops when either side runs out, so data waits for URBs and URBs wait for data. A 1000-byte
    // chunk meeting 512-byte URBs fills the first with 512 and leaves 488 for the next.
    while (!pending_in.empty() && !parked_in.empty()) {
      urb u = parked_in.front();
      parked_in.pop_front();
      auto& chunk = pending_in.front();
      const int n = std::min<int>(static_cast<int>(chunk.size()), u.get()->buffer_length);
      // An empty chunk still completes one URB, with length 0.
      if (n > 0) std::memcpy(u.buffer->data, chunk.data(), static_cast<std::size_t>(n));
      finish(u, 0, n);
      // What does not fit goes on in the next URB, as a bulk transfer longer than the host's
      // buffer does on a real bus.
      if (static_cast<std::size_t>(n) < chunk.size()) chunk.erase(chunk.begin(), chunk.begin() + n);
      else pending_in.pop_front();
      reapable.push_back(u);
    }
  }

  // A control URB's buffer begins with the 8-byte setup packet; the reply goes right after it.
  void answer_control(urb& u) {
    const auto* setup = u.buffer->data;
    const int length = setup[6] | (setup[7] << 8);
    usb_bytes answer;
    bool stall = true;
    // Only a standard device-to-host GET_DESCRIPTOR for a string (type in the high byte of wValue)
    // is answered; index 0 gives the language list with US English, everything else stalls with
    // EPIPE.
    if (setup[0] == 0x80 && setup[1] == 6 && setup[3] == 3) {
      stall = false;
      if (setup[2] == 0) answer = {4, 3, 0x09, 0x04};
      else if (setup[2] == PRODUCT_STRING_INDEX) answer = string_descriptor(model.product);
      else stall = true;
    }
    if (stall) {
      finish(u, -EPIPE, 0);
      return;
    }
    // Bounded by wLength, the answer and the room after the setup bytes: a 12-character product
    // string gives 26 bytes when wLength is 255.
    const int n = std::min<int>({length, static_cast<int>(answer.size()), u.get()->buffer_length - 8});
    std::memcpy(u.buffer->data + 8, answer.data(), static_cast<std::size_t>(n));
    finish(u, 0, n);
  }

  // Returns the ioctl's result; sets err on failure.
  long submit(UMockdevIoctlData* arg, int& err) {
    UMockdevIoctlData* data = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!data) {
      err = EFAULT;
      return -1;
    }
    auto* raw = reinterpret_cast<usbdevfs_urb*>(data->data);
    // The buffer is reached through the struct's own buffer pointer, buffer_length bytes long; on
    // failure the struct's copy is dropped before EFAULT.
    UMockdevIoctlData* buffer = resolve(data, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(raw->buffer_length));
    if (!buffer) {
      g_object_unref(data);
      err = EFAULT;
      return -1;
    }
    urb u{data, buffer};
    const bool is_in = (raw->endpoint & 0x80) != 0;
    // Only non-control endpoints are recorded, for `endpoints_used`.
    if (raw->type != USBDEVFS_URB_TYPE_CONTROL) endpoints.insert(raw->endpoint);
    // Control URBs complete at once, stalled or answered.
    if (raw->type == USBDEVFS_URB_TYPE_CONTROL) {
      answer_control(u);
      reapable.push_back(u);
    } else if (is_in) {
      // A refused URB is released and never reaped; the client sees only the EIO.
      if (refuse_in > 0) {
        --refuse_in;
        u.release();
        err = EIO;
        return -1;
      }
      parked_in.push_back(u);
      fill_in();
    } else if (holding_out) {
      held_out.push_back(u);
    } else {
      complete_out(u);
    }
    return 0;
  }

  // The whole buffer_length is taken as the payload and reported as sent.
  void complete_out(urb& u) {
    const int n = u.get()->buffer_length;
    usb_bytes data(u.buffer->data, u.buffer->data + n);
    out.push_back(data);
    all_out.push_back(std::move(data));
    finish(u, 0, n);
    reapable.push_back(u);
  }

  // Only URBs still parked or held can be discarded; one already reapable or unknown gives EINVAL.
  long discard(UMockdevIoctlData* arg, int& err) {
    // The argument is the URB's address itself.
    gulong target = 0;
    // A shorter argument leaves the high bytes of `target` at zero.
    std::memcpy(&target, arg->data, std::min<std::size_t>(sizeof target, static_cast<std::size_t>(arg->data_len)));
    for (auto* list : {&parked_in, &held_out}) {
      const auto it = std::find_if(list->begin(), list->end(), [&](const urb& u) { return u.data->client_addr == target; });
      if (it != list->end()) {
        urb u = *it;
        list->erase(it);
        finish(u, -ENOENT, 0);
        (holding_cancelled ? cancelled : reapable).push_back(u);
        return 0;
      }
    }
    err = EINVAL;
    return -1;
  }

  gboolean handle(UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    long result = 0;
    int err = 0;
    {
      std::lock_guard lock(m);
      // Reaping is checked before `gone`, so URBs failed by `depart` can still be reaped after
      // departure.
      if (request == USBDEVFS_REAPURBNDELAY) {
        // Delivers data sent since the last ioctl before looking for a completed URB.
        fill_in();
        if (!reapable.empty()) {
          urb u = reapable.front();
          reapable.pop_front();
          // The argument points at the client's pointer slot; the URB's client address is written
          // into it.
          UMockdevIoctlData* slot = resolve(arg, 0, sizeof(void*));
          umockdev_ioctl_data_set_ptr(slot, 0, u.data);
          // The client has its copy once this ioctl completes; ours can go.
          umockdev_ioctl_client_complete(client, 0, 0);
          u.release();
          g_object_unref(slot);
          changed.notify_all();
          // Returns here because this request is already completed; the completion at the end must
          // not run a second time.
          return TRUE;
        }
        result = -1;
        // With nothing to reap: EAGAIN, or ENODEV once the device has gone.
        err = gone ? ENODEV : EAGAIN;
      } else if (gone) {
        result = -1;
        err = ENODEV;
      } else if (request == USBDEVFS_SUBMITURB) {
        result = submit(arg, err);
      } else if (request == USBDEVFS_DISCARDURB) {
        result = discard(arg, err);
      } else if (request == USBDEVFS_GET_CAPABILITIES) {
        std::uint32_t caps = 0;
        // Reports an empty capability mask.
        with_resolved(arg, sizeof caps, [&](UMockdevIoctlData* d) { umockdev_ioctl_data_update(d, 0, reinterpret_cast<guint8*>(&caps), sizeof caps); });
      } else if (request == USBDEVFS_GETDRIVER) {
        // Preset to ENODATA; success only for interface 0 while a driver is bound, naming it
        // "fakedrv".
        result = -1;
        err = ENODATA;
        with_resolved(arg, sizeof(usbdevfs_getdriver), [&](UMockdevIoctlData* d) {
          auto* gd = reinterpret_cast<usbdevfs_getdriver*>(d->data);
          if (!driver_bound || gd->interface != 0) return;
          usbdevfs_getdriver answer{};
          std::strcpy(answer.driver, "fakedrv");
          umockdev_ioctl_data_update(d, 0, reinterpret_cast<guint8*>(&answer), sizeof answer);
          result = 0;
          err = 0;
        });
      } else if (request == USBDEVFS_IOCTL) {
        // Only DISCONNECT on interface 0 with a bound driver succeeds; anything else gives
        // ENODATA.
        result = -1;
        err = ENODATA;
        with_resolved(arg, sizeof(usbdevfs_ioctl), [&](UMockdevIoctlData* d) {
          auto* io = reinterpret_cast<usbdevfs_ioctl*>(d->data);
          if (io->ioctl_code != static_cast<int>(USBDEVFS_DISCONNECT) || io->ifno != 0 || !driver_bound) return;
          driver_bound = false;
          detached = true;
          result = 0;
          err = 0;
        });
      } else if (request == USBDEVFS_CLAIMINTERFACE || request == USBDEVFS_RELEASEINTERFACE) {
        unsigned number = 0;
        // When the argument cannot be resolved, `number` stays 0.
        with_resolved(arg, sizeof number, [&](UMockdevIoctlData* d) { std::memcpy(&number, d->data, sizeof number); });
        err = request == USBDEVFS_CLAIMINTERFACE ? claim(number) : release(number);
        result = err ? -1 : 0;
      } else {
        result = -1;
        err = ENOTTY;
      }
      // Wakes the test-side waiters after each request that did not return early.
      changed.notify_all();
    }
    umockdev_ioctl_client_complete(client, result, err);
    return TRUE;
  }

  // As the kernel answers: an interface the configuration lacks, one a driver holds, one not held.
  int claim(unsigned number) {
    // Claiming an interface already claimed succeeds again.
    if (number >= model.interfaces.size()) return ENOENT;
    if (number == 0 && driver_bound) return EBUSY;
    claimed.insert(number);
    return 0;
  }
  int release(unsigned number) {
    if (claimed.erase(number) == 0) return EINVAL;
    // Counts successful releases only.
    ++releases;
    return 0;
  }

  // `self` is the impl pointer given at connection; TRUE marks the request as handled.
  static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<impl*>(self)->handle(client);
  }

  // As the kernel does when the device leaves: every URB in flight fails.
  void depart() {
    std::lock_guard lock(m);
    gone = true;
    for (auto* list : {&parked_in, &held_out, &cancelled}) {
      for (auto& u : *list) {
        // Cancelled URBs keep -ENOENT; parked and held ones get -ESHUTDOWN, and all become
        // reapable in that order.
        if (list != &cancelled) finish(u, -ESHUTDOWN, 0);
        reapable.push_back(u);
      }
      list->clear();
    }
    changed.notify_all();
  }

  ~impl() {
    // Releases URBs the client never reaped.
    for (auto* list : {&parked_in, &held_out, &cancelled, &reapable})
      for (auto& u : *list) u.release();
  }
};

struct fake_usb_bus::impl {
  UMockdevTestbed* testbed = nullptr;
  // A list keeps device addresses stable for the references `plug` returns; `unplug` leaves
  // devices here until the bus is destroyed.
  std::list<std::unique_ptr<fake_device>> devices;
  int next_devnum = 3;
};

fake_device::fake_device(fake_usb_bus& bus, fake_device_model model, int devnum) : _impl(std::make_unique<impl>()) {
  _impl->model = std::move(model);
  // Interface 0 starts with a driver bound exactly when the model asks for one.
  _impl->driver_bound = _impl->model.kernel_driver;
  // Always bus 1; the device number fixes both paths, e.g. 3 gives /dev/bus/usb/001/003.
  _syspath = fmt::format("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-{}", devnum);
  _devnode = fmt::format("/dev/bus/usb/001/{:03}", devnum);
  (void)bus;
}

fake_device::~fake_device() {
  if (_impl->handler) g_object_unref(_impl->handler);
}

// Delivered at once if IN URBs are parked, otherwise when the next ones arrive.
void fake_device::send(usb_bytes data) {
  std::lock_guard lock(_impl->m);
  _impl->pending_in.push_back(std::move(data));
  _impl->fill_in();
}

void fake_device::fail_in_transfers(std::size_t n) {
  std::lock_guard lock(_impl->m);
  // Zero, or more than are parked, means all parked: with 3 parked and n 5, three fail with EPROTO
  // and the next three resubmissions fail with EIO.
  if (n == 0 || n > _impl->parked_in.size()) n = _impl->parked_in.size();
  for (std::size_t i = 0; i < n; ++i) {
    urb u = _impl->parked_in.front();
    _impl->parked_in.pop_front();
    impl::finish(u, -EPROTO, 0);
    _impl->reapable.push_back(u);
  }
  _impl->refuse_in += static_cast<int>(n);
}

void fake_device::refuse_in_submissions(int n) {
  std::lock_guard lock(_impl->m);
  _impl->refuse_in += n;
}

void fake_device::hold_out(bool hold) {
  std::lock_guard lock(_impl->m);
  _impl->holding_out = hold;
  // Releasing completes every held URB, oldest first.
  if (!hold) {
    for (auto& u : _impl->held_out) _impl->complete_out(u);
    _impl->held_out.clear();
  }
  _impl->changed.notify_all();
}

void fake_device::release_out(std::size_t n) {
  std::lock_guard lock(_impl->m);
  // Completes fewer when fewer are held.
  while (n-- > 0 && !_impl->held_out.empty()) {
    _impl->complete_out(_impl->held_out.front());
    _impl->held_out.pop_front();
  }
  _impl->changed.notify_all();
}

std::set<std::uint8_t> fake_device::endpoints_used() {
  std::lock_guard lock(_impl->m);
  return _impl->endpoints;
}

std::optional<usb_bytes> fake_device::next_out(std::chrono::milliseconds timeout) {
  std::unique_lock lock(_impl->m);
  // Empty on timeout; otherwise the oldest payload not yet taken.
  if (!_impl->changed.wait_for(lock, timeout, [&] { return !_impl->out.empty(); })) return std::nullopt;
  auto b = std::move(_impl->out.front());
  _impl->out.pop_front();
  return b;
}

std::vector<usb_bytes> fake_device::out_so_far() {
  std::lock_guard lock(_impl->m);
  // Includes payloads already taken by `next_out`.
  return _impl->all_out;
}

std::size_t fake_device::held_out_count() {
  std::lock_guard lock(_impl->m);
  return _impl->held_out.size();
}

std::size_t fake_device::parked_in_count() {
  std::lock_guard lock(_impl->m);
  return _impl->parked_in.size();
}

bool fake_device::wait_parked_in(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(_impl->m);
  // True if at least `n` are parked within the timeout.
  return _impl->changed.wait_for(lock, timeout, [&] { return _impl->parked_in.size() >= n; });
}

bool fake_device::interface_claimed(unsigned number) {
  std::lock_guard lock(_impl->m);
  return _impl->claimed.count(number) > 0;
}

int fake_device::interface_releases() {
  std::lock_guard lock(_impl->m);
  return _impl->releases;
}

void fake_device::hold_cancellations(bool hold) {
  std::lock_guard lock(_impl->m);
  _impl->holding_cancelled = hold;
  // Releasing makes the held cancellations reapable in the order they were discarded.
  if (!hold) {
    for (auto& u : _impl->cancelled) _impl->reapable.push_back(u);
    _impl->cancelled.clear();
  }
  _impl->changed.notify_all();
}

std::size_t fake_device::held_cancellations() {
  std::lock_guard lock(_impl->m);
  return _impl->cancelled.size();
}

bool fake_device::driver_detached() {
  std::lock_guard lock(_impl->m);
  return _impl->detached;
}

fake_usb_bus::fake_usb_bus() : _impl(std::make_unique<impl>()) {
  // Throws before any testbed is created.
  if (!under_usb_preload()) throw std::runtime_error("the USB tests must run under umockdev's preload library");
  _impl->testbed = umockdev_testbed_new();
}

fake_usb_bus::~fake_usb_bus() {
  for (auto& d : _impl->devices) {
    // Handlers are detached first, so umockdev's thread stops calling into each impl before the
    // devices are destroyed.
    if (d->_impl->handler) umockdev_testbed_detach_ioctl(_impl->testbed, d->_devnode.c_str(), nullptr);
  }
  _impl->devices.clear();
  g_object_unref(_impl->testbed);
}

fake_device& fake_usb_bus::plug(fake_device_model model) {
  // Device numbers start at 3 and are never reused.
  const int devnum = _impl->next_devnum++;
  auto device = std::unique_ptr<fake_device>(new fake_device(*this, model, devnum));
  usb_bytes descriptors = device_descriptor(model);
  const usb_bytes config = config_descriptor(model);
  descriptors.insert(descriptors.end(), config.begin(), config.end());
  const std::string sys = device->_syspath.substr(4); // without "/sys"
  // A udev database record: P is the sysfs path, N the node with the descriptors as its content, E
  // the properties, A the attributes (an escaped newline ends each value), H the binary
  // descriptors attribute. The minor number is devnum − 1, as on bus 1: devnum 3 gives 189:2.
  const std::string text = fmt::format(
      "P: {}\n"
      "N: bus/usb/001/{:03}={}\n"
      "E: DEVNAME=/dev/bus/usb/001/{:03}\n"
      "E: DEVTYPE=usb_device\n"
      "E: SUBSYSTEM=usb\n"
      "E: BUSNUM=001\n"
      "E: DEVNUM={:03}\n"
      "A: busnum=1\\n\n"
      "A: devnum={}\\n\n"
      "A: dev=189:{}\\n\n"
      "A: speed=480\\n\n"
      "A: bConfigurationValue=1\\n\n"
      "A: product={}\\n\n"
      "H: descriptors={}\n",
      sys, devnum, hex(descriptors), devnum, devnum, devnum, devnum - 1, model.product, hex(descriptors));
  GError* error = nullptr;
  // On failure the device is destroyed with `device` and nothing is kept.
  if (!umockdev_testbed_add_from_string(_impl->testbed, text.c_str(), &error)) {
    const std::string what = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("cannot add the fake device: " + what);
  }
  device->_impl->handler = umockdev_ioctl_base_new();
  // The handler holds a raw pointer to the impl, which lives as long as the bus keeps the device.
  g_signal_connect(device->_impl->handler, "handle-ioctl", G_CALLBACK(fake_device::impl::on_ioctl), device->_impl.get());
  if (!umockdev_testbed_attach_ioctl(_impl->testbed, device->_devnode.c_str(), device->_impl->handler, &error)) {
    const std::string what = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("cannot attach the fake device: " + what);
  }
  // At once after the node appears, so that a search running meanwhile does not open it first.
  if (model.no_access && ::chmod((root_dir() + device->_devnode).c_str(), 0) != 0)
    throw std::runtime_error("cannot take the access rights from the fake device node");
  _impl->devices.push_back(std::move(device));
  return *_impl->devices.back();
}

void fake_usb_bus::unplug(fake_device& device) {
  // Fails the URBs in flight first, so the host can reap them with ESHUTDOWN before the device
  // disappears from the list.
  device._impl->depart();
  remove_from_list(device);
}

void fake_usb_bus::remove_from_list(fake_device& device) {
  // Sends the remove uevent, then deletes the record; the device object and its ioctl handler
  // remain.
  umockdev_testbed_uevent(_impl->testbed, device._syspath.c_str(), "remove");
  umockdev_testbed_remove_device(_impl->testbed, device._syspath.c_str());
}

std::string fake_usb_bus::root_dir() const {
  // glib hands over an owned string, copied and then freed.
  gchar* dir = umockdev_testbed_get_root_dir(_impl->testbed);
  std::string out = dir;
  g_free(dir);
  return out;
}

} // namespace durid::test

// What ThreadSanitizer reports here that lies wholly inside uninstrumented foreign code, whose own
// threads order their work in ways it cannot see. libusb is deliberately not named: our transfer
// and hotplug callbacks run under its frames, and naming it would hide their races too.
//  - glib, gobject: umockdev's worker thread and the test share glib's slice allocator, its
//    recursive mutexes and strings it duplicates;
//  - umockdev: its ioctl-path registry, locked inside umockdev on both sides;
//  - libudev: its hash key, filled from getrandom into a global of its own, reached from the fake
//    bus's uevents and libusb's device-monitor thread;
//  - libusb_free_transfer: a synchronous transfer (the shutdown FLAGS message) completes on the
//    event thread and is freed inside libusb on the caller's, ordered by libusb in ways that
//    ThreadSanitizer cannot see; none of our callbacks runs inside it.
extern "C" const char* __tsan_default_suppressions() {
  // ThreadSanitizer reads this at startup as its suppressions, one race pattern per line.
  return "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libumockdev.so\n"
         "race:libudev.so\n"
         "race:libusb_free_transfer\n";
}

namespace durid::test {

bool under_usb_preload() {
  const char* preload = std::getenv("LD_PRELOAD");
  // False when LD_PRELOAD is unset; otherwise a plain substring match.
  return preload && std::string(preload).find("libumockdev-preload") != std::string::npos;
}

} // namespace durid::test
