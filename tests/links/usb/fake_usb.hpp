#pragma once
// A USB bus with devices that the test plays, for the real libusb: umockdev fakes /sys and /dev
// through its preload library, and this fixture answers the usbfs ioctls that libusb makes. The
// test process must run under the preload (LD_PRELOAD=libumockdev-preload.so.0).
//
// A device answers descriptor requests, parks the IN URBs that libusb submits and fills them with
// what the test sends, hands the data of OUT URBs to the test, and can be unplugged. The ioctl
// handler runs on umockdev's worker thread and never blocks; the test side may be any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace durid::test {

using usb_bytes = std::vector<std::uint8_t>;

struct fake_endpoint {
  std::uint8_t address;           // bit 7 set: IN
  std::uint8_t attributes = 2;    // 2: bulk
  std::uint16_t max_packet = 512;
};

struct fake_interface {
  std::vector<fake_endpoint> endpoints;
};

struct fake_device_model {
  std::string product = "DODOR-Adevar";
  std::uint16_t vendor_id = 0x1d50;
  std::uint16_t product_id = 0x6a01;
  std::vector<fake_interface> interfaces = {{{{0x81}, {0x01}}}};
  bool kernel_driver = false; // a driver bound to interface 0, which must be detached before the claim
  bool no_access = false;     // its device node grants nobody access, as without the udev rule
};

class fake_usb_bus;

class fake_device {
public:
  ~fake_device();
  fake_device(const fake_device&) = delete;
  fake_device& operator=(const fake_device&) = delete;

  // Hands `data` to the host as one bulk transfer: one IN URB, or as many as it fills when it is
  // longer than the host's URBs.
  void send(usb_bytes data);
  // Completes `n` parked IN URBs (all when n is 0) with an error and refuses their resubmission,
  // while the device stays listed: that many of the host's IN transfers retire.
  void fail_in_transfers(std::size_t n = 0);
  // Refuses the next `n` IN submissions (once some are parked, these are the resubmissions).
  void refuse_in_submissions(int n);
  // While held, OUT URBs are parked instead of completed; `release_out` completes the oldest `n`.
  void hold_out(bool hold);
  void release_out(std::size_t n);

  // The next OUT message, waiting up to `timeout`.
  std::optional<usb_bytes> next_out(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<usb_bytes> out_so_far();
  std::size_t held_out_count();
  std::size_t parked_in_count();
  // Waits until `n` IN URBs are parked (the host has its transfers queued).
  bool wait_parked_in(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Endpoints the host has submitted bulk URBs to.
  std::set<std::uint8_t> endpoints_used();
  bool interface_claimed(unsigned number = 0);
  int interface_releases();
  // While held, a cancelled URB does not come back to the host (as a device that stopped
  // answering); releasing hands back those held so far.
  void hold_cancellations(bool hold);
  std::size_t held_cancellations();
  bool driver_detached();
  std::string devnode() const { return _devnode; }
  std::string syspath() const { return _syspath; }

  struct impl;

private:
  friend class fake_usb_bus;
  fake_device(fake_usb_bus& bus, fake_device_model model, int devnum);
  std::unique_ptr<impl> _impl;
  std::string _devnode;
  std::string _syspath;
};

class fake_usb_bus {
public:
  fake_usb_bus();
  ~fake_usb_bus();
  fake_usb_bus(const fake_usb_bus&) = delete;
  fake_usb_bus& operator=(const fake_usb_bus&) = delete;

  // Adds a device (the "add" uevent goes out); the bus keeps it until unplugged.
  fake_device& plug(fake_device_model model = {});
  // Fails the device's URBs as the kernel does on a departure, then removes it.
  void unplug(fake_device& device);
  // Takes the device out of the device list (with its "remove" uevent) while its URBs stay
  // queued: only departure detection can tell that it has gone.
  void remove_from_list(fake_device& device);

  // The directory that stands in for / under the preload.
  std::string root_dir() const;

  struct impl;

private:
  std::unique_ptr<impl> _impl;
};

// True when this process runs under umockdev's preload library.
bool under_usb_preload();

} // namespace durid::test
