// The USB link against the real libusb: umockdev's preload fakes the bus and the test plays the
// DODOR-Adevar on it (fake_usb). The link runs on an event loop of its own thread, as on the
// program's main thread.

#include <gtest/gtest.h>

#include <libusb-1.0/libusb.h>

#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "links/usb/fake_usb.hpp"
#include "links/usb_link.hpp"
#include "stream/interrupt.hpp"
#include "support/loop_runner.hpp"
#include "support/manager_fixture.hpp"

using namespace durid;
using namespace durid::test;

namespace {

const std::string WAITING = "DURID-Ideraz waiting for USB DODOR-Adevar...";
const std::string CONNECTED = "DODOR-Adevar USB device connected.";
const std::string DISCONNECTED = "USB DODOR-Adevar disconnected.";
const std::string INTERRUPTED = "USB transfers interrupted; reconnecting...";
const std::string REESTABLISHED = "USB connection re-established.";
const std::string RESET_LEAVE = "DURID-Ideraz waiting for USB DODOR-Adevar device to disconnect...";
const std::string RESET_RETURN = "DURID-Ideraz waiting for USB DODOR-Adevar device to reconnect...";
const std::string MISMATCH =
    "=== FATAL ERROR === : Data integrity error - protocol mismatch. Restart the DODOR-Adevar.";

bool is_flags(const usb_bytes& m) { return m.size() >= HEADER_SIZE && load_u32(m.data()) == CMD_FLAGS; }

} // namespace

class UsbLink : public manager_fixture, protected loop_runner {
protected:
  fake_usb_bus bus; // before the link: libusb must meet the fake bus at its first init
  log_capture log{spdlog::level::debug};
  std::unique_ptr<vedad_server_usb> link;

  void SetUp() override {
    clear_interrupt();
    auto s = settings();
    s.clock = system_wall_clock; // the FLAGS rate limit runs on real time here
    make(std::move(s));
  }
  void TearDown() override {
    stop();
    link.reset();
    manager_fixture::TearDown();
  }

  void run(usb_link_settings s = {}) {
    link = std::make_unique<vedad_server_usb>(*mgr, loop, s);
    run_task(link->start());
  }
  bool wait_log(const std::string& text, std::size_t times = 1) {
    return wait_until([&] { return log.count(text) >= times; });
  }
  // Waits until the link has its 32 IN transfers queued on `d`.
  void wait_connected(fake_device& d, std::size_t times = 1) {
    ASSERT_TRUE(wait_log(CONNECTED, times));
    ASSERT_TRUE(d.wait_parked_in(32));
  }
  // The next message that is not an asynchronous FLAGS message.
  static usb_bytes next_response(fake_device& d) {
    for (;;) {
      auto m = d.next_out();
      if (!m) return {};
      if (!is_flags(*m)) return *m;
    }
  }
  // The level the first line with this text was logged at.
  std::optional<spdlog::level::level_enum> level_of(const std::string& text) {
    for (const auto& l : log.lines())
      if (l.text == text) return l.level;
    return std::nullopt;
  }
  // What the link sent before it let the device go: the shutdown FLAGS message last, and
  // interface 0 released.
  static void expect_let_go(fake_device& d, int releases = 1) {
    const auto all = d.out_so_far();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), make_shutdown_flags_message());
    EXPECT_EQ(d.interface_releases(), releases);
  }
};

struct product_row {
  std::string product;
  bool taken;
};

class UsbLinkProduct : public UsbLink, public ::testing::WithParamInterface<product_row> {};

TEST_P(UsbLinkProduct, ProductStringMustMatchExactly) {
  fake_device& candidate = bus.plug({.product = GetParam().product});
  run();
  if (GetParam().taken) {
    wait_connected(candidate);
    EXPECT_TRUE(candidate.interface_claimed());
    return;
  }
  // Refused: the search goes on and takes the right device once it comes.
  ASSERT_TRUE(wait_log(WAITING));
  fake_device& right = bus.plug({});
  wait_connected(right);
  EXPECT_FALSE(candidate.interface_claimed());
  EXPECT_EQ(candidate.parked_in_count(), 0u);
  EXPECT_EQ(log.count(WAITING), 1u) << "the waiting line comes once per search";
}

INSTANTIATE_TEST_SUITE_P(Rows, UsbLinkProduct,
                         ::testing::Values(product_row{"DODOR-Adevar", true}, product_row{"DODOR Adevar", true},
                                           product_row{"dodor-adevar", false}, product_row{"DODOR-Adevar!", false}));

// Capabilities are per thread: only the link's thread loses a right, as for an ordinary user.
// Takes a capability out of this thread's effective set; threads it starts inherit that.
bool drop_capability_on_this_thread(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[cap / 32].effective &= ~(1u << (cap % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// The thread id of the thread named `name` in this process, or 0.
pid_t thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n == name) return static_cast<pid_t>(std::stoi(task.path().filename().string()));
  }
  return 0;
}

class UsbLinkPriority : public UsbLink, public ::testing::WithParamInterface<bool> {};

// With the privileges the event thread runs under SCHED_FIFO at the top priority with its nice
// value lowered by 20; without them it keeps its normal scheduling. Nothing is logged either way.
TEST_P(UsbLinkPriority, HighPriorityTunesTheEventThreadWhereAllowed) {
  const bool privileged = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to have the privilege and to take it away";
  fake_device& d = bus.plug({});
  std::atomic<bool> dropped{false};
  if (!privileged) asio::post(loop, [&] { dropped = drop_capability_on_this_thread(CAP_SYS_NICE); });
  run({.high_priority = true});
  wait_connected(d);
  if (!privileged) {
    ASSERT_TRUE(dropped);
  }
  pid_t poll = 0;
  ASSERT_TRUE(wait_until([&] { return (poll = thread_named("usb-poll")) != 0; }));
  // The thread tunes itself first thing; a PING answered proves it is past that.
  d.send(make_ping_request(1));
  ASSERT_EQ(next_response(d), make_ping_response(1));
  // Threads start with their creator's nice value, as this one did.
  const int base = ::getpriority(PRIO_PROCESS, 0);
  const int nice_value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(poll));
  if (privileged) {
    EXPECT_EQ(::sched_getscheduler(poll), SCHED_FIFO);
    EXPECT_EQ(nice_value, std::max(base - 20, -20));
  } else {
    EXPECT_EQ(::sched_getscheduler(poll), SCHED_OTHER);
    EXPECT_EQ(nice_value, base);
  }
  EXPECT_TRUE(log.starting_with("[TUNE]").empty());
}

INSTANTIATE_TEST_SUITE_P(Rights, UsbLinkPriority, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Privileged" : "Unprivileged"; });

// A DODOR-Adevar that cannot be opened is named in a warning, once per search, whether it was
// there at the search's first look or plugged in while the program waited (the usual case).
TEST_F(UsbLink, DeviceWithoutAccessRightsIsNamedInAWarning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to take the right away from one thread";
  for (const bool plugged_later : {false, true}) {
    SCOPED_TRACE(plugged_later ? "plugged in while waiting" : "there at the start");
    log_capture rows{spdlog::level::debug};
    fake_device* d = plugged_later ? nullptr : &bus.plug({.no_access = true});
    std::atomic<bool> dropped{false};
    asio::post(loop, [&] {
      dropped = drop_capability_on_this_thread(CAP_DAC_OVERRIDE) && drop_capability_on_this_thread(CAP_DAC_READ_SEARCH);
    });
    run();
    ASSERT_TRUE(wait_until([&] { return rows.contains(WAITING); }));
    ASSERT_TRUE(dropped);
    if (plugged_later) d = &bus.plug({.no_access = true});
    ASSERT_TRUE(wait_until([&] { return !rows.starting_with("USB device 1-").empty(); }));
    const auto line = rows.starting_with("USB device 1-").front();
    EXPECT_NE(line.find("is a DODOR-Adevar but cannot be opened"), std::string::npos) << line;
    EXPECT_NE(line.find("udev rule"), std::string::npos) << line;
    EXPECT_FALSE(d->interface_claimed());
    stop();
    EXPECT_EQ(rows.starting_with("USB device 1-").size(), 1u) << "one warning per search";
    EXPECT_EQ(rows.count(WAITING), 1u);
    bus.unplug(*d);
    // The next row runs the link again on the same loop.
    link.reset();
    loop.restart();
    finished = false;
  }
}

TEST_F(UsbLink, TwoDevicesTheFirstListedIsTaken) {
  fake_device& a = bus.plug({});
  fake_device& b = bus.plug({});
  // Which one libusb lists first is its business; the link must take that one.
  int first_address = -1;
  {
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(ctx, &list), 2);
    first_address = libusb_get_device_address(list[0]);
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
  }
  fake_device& first = a.devnode().ends_with(fmt::format("{:03}", first_address)) ? a : b;
  fake_device& other = &first == &a ? b : a;
  run();
  wait_connected(first);
  EXPECT_TRUE(first.interface_claimed());
  EXPECT_FALSE(other.interface_claimed());
}

TEST_F(UsbLink, LastBulkEndpointsInDescriptorOrderAreUsed) {
  fake_device_model model;
  model.interfaces = {
      {{{0x81}, {0x01}}},
      {{{0x83}, {0x85, 3 /* interrupt */}, {0x04}, {0x06, 1 /* isochronous */}}},
  };
  fake_device& d = bus.plug(model);
  run();
  wait_connected(d);
  const std::uint32_t echo = 0xABCD;
  d.send(make_ping_request(echo));
  EXPECT_EQ(next_response(d), make_ping_response(echo));
  EXPECT_EQ(d.endpoints_used(), (std::set<std::uint8_t>{0x83, 0x04}));
  EXPECT_TRUE(d.interface_claimed());
}

TEST_F(UsbLink, NoBulkOutEndpointEndsTheLink) {
  fake_device_model model;
  model.interfaces = {{{{0x81}, {0x02, 3}}}};
  bus.plug(model);
  run();
  ASSERT_TRUE(wait_until([&] { return finished.load(); }));
  EXPECT_EQ(failure_text(), "Bulk endpoints not found.");
}

TEST_F(UsbLink, KernelDriverIsDetachedBeforeTheClaim) {
  // The fake refuses the claim while its driver is bound.
  fake_device& d = bus.plug({.kernel_driver = true});
  run();
  wait_connected(d);
  EXPECT_TRUE(d.driver_detached());
  EXPECT_TRUE(d.interface_claimed());
}

TEST_F(UsbLink, RequestsAreCutFromChunksWhateverTheirBoundaries) {
  fake_device& d = bus.plug({});
  run();
  wait_connected(d);

  // Three requests in one chunk: all answered, in order.
  const bytes record = make_record(5, bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  bytes chunk = make_open_request(STREAM_MODE_WRITE, "W");
  for (const auto& r : {make_ping_request(7), make_ping_request(8)}) chunk.insert(chunk.end(), r.begin(), r.end());
  d.send(chunk);
  const auto opened = next_response(d);
  ASSERT_EQ(opened.size(), HEADER_SIZE);
  EXPECT_EQ(load_u32(opened.data()), CMD_OPEN);
  const std::uint32_t sid = load_u32(opened.data() + 4);
  ASSERT_NE(sid, 0u);
  EXPECT_EQ(next_response(d), make_ping_response(7));
  EXPECT_EQ(next_response(d), make_ping_response(8));

  // One WRITE split inside its header and inside its payload, then a CLOSE: the record is whole.
  const bytes write = make_write_request(sid, record);
  d.send(bytes(write.begin(), write.begin() + 5));
  d.send({}); // a zero-length transfer adds nothing
  d.send(bytes(write.begin() + 5, write.begin() + 20));
  d.send(bytes(write.begin() + 20, write.end()));
  // A WRITE longer than the host's transfers arrives in several of them.
  const bytes large = make_record(6, 20000, 0x5A);
  d.send(make_write_request(sid, large));
  d.send(make_close_request(sid));
  d.send(make_ping_request(9)); // answered only after the CLOSE was executed
  EXPECT_EQ(next_response(d), make_ping_response(9));
  ASSERT_TRUE(wait_until([&] { return !log.starting_with("Closed:").empty(); }));
  const auto files = [&] {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().extension() == ".qor") out.push_back(e.path());
    return out;
  }();
  ASSERT_EQ(files.size(), 1u);
  bytes both = record;
  both.insert(both.end(), large.begin(), large.end());
  EXPECT_EQ(read_file(files[0]), both);
}

// About ten a second: no faster than the rate limit, and not starved by the idle wait.
TEST_F(UsbLink, IdleLinkSendsFlagsMessagesAboutTenASecond) {
  fake_device& d = bus.plug({});
  run();
  wait_connected(d);
  ASSERT_TRUE(d.next_out());
  const auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    const auto m = d.next_out();
    ASSERT_TRUE(m);
    EXPECT_TRUE(is_flags(*m));
  }
  const auto took = std::chrono::steady_clock::now() - first;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LE(took, std::chrono::seconds(5)) << "far slower than one each 0.1 s";
}

TEST_F(UsbLink, StalledOutSideKeepsResponsesInOrder) {
  fake_device& d = bus.plug({});
  run();
  wait_connected(d);
  d.hold_out(true);
  bytes chunk;
  for (std::uint32_t i = 0; i < 33; ++i) {
    const auto p = make_ping_request(i);
    chunk.insert(chunk.end(), p.begin(), p.end());
  }
  d.send(chunk);
  ASSERT_TRUE(wait_until([&] { return d.held_out_count() == 32; }));
  // One transfer comes back; the next queued message takes it at once.
  d.release_out(1);
  ASSERT_TRUE(wait_until([&] { return d.held_out_count() == 32; }));
  d.hold_out(false);
  std::uint32_t expected = 0;
  while (expected < 33) {
    const auto m = next_response(d);
    ASSERT_EQ(m, make_ping_response(expected)) << "response " << expected;
    ++expected;
  }
}

class UsbLinkDeparture : public UsbLink, public ::testing::WithParamInterface<bool> {};

TEST_P(UsbLinkDeparture, DepartureIsReportedAndThePluggedDeviceTakenAgain) {
  const bool hotplug = GetParam();
  fake_device& d = bus.plug({});
  run({.hotplug = hotplug});
  wait_connected(d);
  // The polling thread runs only where hotplug is not used: which detector fires is known.
  EXPECT_EQ(thread_named("usb-monitor") != 0, !hotplug);
  d.send(make_open_request(STREAM_MODE_WRITE, "W"));
  ASSERT_EQ(next_response(d).size(), HEADER_SIZE);
  // Its IN transfers stay queued: the hotplug callback or the polling thread must notice.
  const auto removed = std::chrono::steady_clock::now();
  bus.remove_from_list(d);
  ASSERT_TRUE(wait_log(DISCONNECTED));
  const auto noticed = std::chrono::steady_clock::now() - removed;
  // Polling needs three misses half a second apart; hotplug hears the uevent itself.
  if (hotplug) EXPECT_LT(noticed, std::chrono::seconds(1));
  else EXPECT_GE(noticed, std::chrono::seconds(1));
  EXPECT_EQ(level_of(DISCONNECTED), spdlog::level::info);
  expect_let_go(d);
  EXPECT_FALSE(d.interface_claimed());
  ASSERT_TRUE(wait_log(WAITING));
  EXPECT_TRUE(!log.starting_with("Closed:").empty()) << "the streams are closed with the connection";
  fake_device& again = bus.plug({});
  wait_connected(again, 2);
  const auto texts = log.texts();
  const auto at = [&](const std::string& t) { return std::find(texts.begin(), texts.end(), t) - texts.begin(); };
  EXPECT_LT(at(DISCONNECTED), at(WAITING));
  EXPECT_EQ(log.count(INTERRUPTED), 0u);
}

// A mouse or a memory stick pulled out while the target records is none of the link's business.
TEST_P(UsbLinkDeparture, AnotherDeviceLeavingCutsNothing) {
  fake_device& d = bus.plug({});
  run({.hotplug = GetParam()});
  wait_connected(d);
  d.send(make_open_request(STREAM_MODE_WRITE, "W"));
  const auto r = next_response(d);
  ASSERT_EQ(r.size(), HEADER_SIZE);
  const auto sid = load_u32(r.data() + 4);
  bytes expected;
  const auto write_records = [&](std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t i = from; i < to; ++i) {
      const auto record = make_record(i, 64, static_cast<std::uint8_t>(i));
      expected.insert(expected.end(), record.begin(), record.end());
      d.send(make_write_request(sid, record));
    }
  };
  write_records(0, 50);
  fake_device& other = bus.plug({.product = "USB Optical Mouse", .vendor_id = 0x046d, .product_id = 0xc077});
  bus.unplug(other);
  write_records(50, 100);
  // Long enough for either detector to have looked more than once: the polling thread every
  // 0.5 s, measured by the link's own keep-alive, one FLAGS message each 0.1 s.
  std::size_t keep_alives = 0;
  while (keep_alives < 15) {
    const auto m = d.next_out();
    ASSERT_TRUE(m) << "the link stopped sending";
    ASSERT_NE(*m, make_shutdown_flags_message()) << "the connection was ended";
    if (is_flags(*m)) ++keep_alives;
  }
  EXPECT_EQ(log.count(DISCONNECTED), 0u);
  EXPECT_EQ(log.count(INTERRUPTED), 0u);
  EXPECT_EQ(log.count(CONNECTED), 1u);
  EXPECT_TRUE(mgr->stream_info(sid).has_value()) << "the stream was closed";
  d.send(make_close_request(sid));
  d.send(make_ping_request(5));
  ASSERT_EQ(next_response(d), make_ping_response(5));
  EXPECT_EQ(read_file(dir.path() / "W.0.qor"), expected);
}

INSTANTIATE_TEST_SUITE_P(HotplugOrPolling, UsbLinkDeparture, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Hotplug" : "PollingThread"; });

TEST_F(UsbLink, RetiredInTransfersReconnectSilently) {
  fake_device& d = bus.plug({});
  run();
  wait_connected(d);
  // Thirty-one retire: the connection goes on with the last one.
  d.fail_in_transfers(31);
  ASSERT_TRUE(wait_until([&] { return d.parked_in_count() == 1; }));
  d.send(make_ping_request(2));
  EXPECT_EQ(next_response(d), make_ping_response(2));
  ASSERT_TRUE(d.wait_parked_in(1));
  EXPECT_EQ(log.count(INTERRUPTED), 0u);
  // The thirty-second ends it; the device is still listed, so the link reconnects quietly.
  const auto before = d.out_so_far().size();
  d.fail_in_transfers(1);
  ASSERT_TRUE(wait_log(REESTABLISHED));
  ASSERT_TRUE(d.wait_parked_in(32));
  // The old connection let the device go as any other does, and the new one claimed it again.
  const auto all = d.out_so_far();
  EXPECT_EQ(std::count(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(), make_shutdown_flags_message()), 1);
  EXPECT_EQ(d.interface_releases(), 1);
  EXPECT_TRUE(d.interface_claimed());
  EXPECT_TRUE(log.contains(INTERRUPTED));
  EXPECT_EQ(log.count(CONNECTED), 1u);
  EXPECT_EQ(log.count(DISCONNECTED), 0u);
  for (const auto& l : log.lines())
    if (l.text == INTERRUPTED || l.text == REESTABLISHED) {
      EXPECT_EQ(l.level, spdlog::level::debug);
    }
  // The new connection serves.
  d.send(make_ping_request(3));
  EXPECT_EQ(next_response(d), make_ping_response(3));
}

TEST_F(UsbLink, ProtocolMismatchWaitsForTheDeviceToBeReset) {
  fake_device& d = bus.plug({});
  run();
  wait_connected(d);
  // Command 0 announcing more than follows: reported at once.
  bytes header(HEADER_SIZE, 0);
  store_u32(header.data() + 12, 1000);
  d.send(header);
  ASSERT_TRUE(wait_log(MISMATCH));
  ASSERT_TRUE(wait_log(RESET_LEAVE));
  EXPECT_EQ(log.count(RESET_RETURN), 0u);
  expect_let_go(d);
  EXPECT_FALSE(d.interface_claimed());
  bus.unplug(d);
  ASSERT_TRUE(wait_log(RESET_RETURN));
  EXPECT_EQ(level_of(MISMATCH), spdlog::level::err);
  EXPECT_EQ(level_of(RESET_LEAVE), spdlog::level::info);
  EXPECT_EQ(level_of(RESET_RETURN), spdlog::level::info);
  fake_device& again = bus.plug({});
  wait_connected(again, 2);
  EXPECT_EQ(log.count(DISCONNECTED), 0u);
}

// A device that the search looked at and refused hears nothing of the cancellation.
TEST_F(UsbLink, CancelledWhileSearchingSendsNothing) {
  fake_device& refused = bus.plug({.product = "DODOR-Adevar!"});
  run();
  ASSERT_TRUE(wait_log(WAITING));
  stop();
  try {
    std::rethrow_exception(outcome);
  } catch (const std::exception& e) {
    EXPECT_TRUE(is_cancellation(e)) << e.what();
  }
  EXPECT_TRUE(refused.out_so_far().empty());
  EXPECT_FALSE(refused.interface_claimed());
  EXPECT_EQ(refused.interface_releases(), 0);
}

TEST_F(UsbLink, CancelledWhileConnectedSendsShutdownFlagsLast) {
  fake_device& d = bus.plug({});
  run();
  wait_connected(d);
  d.send(make_open_request(STREAM_MODE_WRITE, "W"));
  ASSERT_EQ(next_response(d).size(), HEADER_SIZE);
  stop();
  try {
    std::rethrow_exception(outcome);
  } catch (const std::exception& e) {
    EXPECT_TRUE(is_cancellation(e)) << e.what();
  }
  const auto all = d.out_so_far();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), make_shutdown_flags_message());
  for (const auto& m : all) EXPECT_FALSE(m.empty()) << "the wake-up item is not sent";
  EXPECT_TRUE(!log.starting_with("Closed:").empty());
  EXPECT_FALSE(d.interface_claimed());
  EXPECT_EQ(d.interface_releases(), 1);
}

// A device that stops answering: its cancelled transfers never come back. The tear-down gives up
// after its drain limit and leaves them allocated rather than free what libusb still holds.
TEST_F(UsbLink, CancelledTransfersThatNeverComeBackAreLeftBehind) {
  fake_device& d = bus.plug({});
  run();
  wait_connected(d);
  d.hold_cancellations(true);
  stop();
  EXPECT_EQ(d.held_cancellations(), 32u);
  EXPECT_EQ(d.out_so_far().back(), make_shutdown_flags_message());
  try {
    std::rethrow_exception(outcome);
  } catch (const std::exception& e) {
    EXPECT_TRUE(is_cancellation(e)) << e.what();
  }
}

TEST_F(UsbLink, CancelledDuringTheResetWaitEndsPromptly) {
  fake_device& d = bus.plug({});
  run();
  wait_connected(d);
  d.send(bytes(HEADER_SIZE, 0));
  ASSERT_TRUE(wait_log(RESET_LEAVE));
  ASSERT_NE(thread_named("usb-reset"), 0);
  stop(); // waits for the end with a generous deadline
  try {
    std::rethrow_exception(outcome);
  } catch (const std::exception& e) {
    EXPECT_TRUE(is_cancellation(e)) << e.what();
  }
  // The cancellation itself tells the reset thread to stop, within a polling interval or so; the
  // link's destructor, which would tell it too, has not run yet.
  EXPECT_TRUE(wait_until([] { return thread_named("usb-reset") == 0; }, std::chrono::seconds(5)));
  link.reset();
}

// Unplugged in the middle of a burst: every request the link had taken in before is in the file,
// and the file ends on a whole record.
TEST_F(UsbLink, UnplugDuringABurstKeepsWhatWasTakenIn) {
  fake_device& d = bus.plug({});
  run();
  wait_connected(d);
  d.send(make_open_request(STREAM_MODE_WRITE, "Burst"));
  const auto opened = next_response(d);
  ASSERT_EQ(opened.size(), HEADER_SIZE);
  const std::uint32_t sid = load_u32(opened.data() + 4);
  bytes sent;
  const auto burst = [&](std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t i = from; i < to; ++i) {
      const auto r = make_record(i, 4000, static_cast<std::uint8_t>(i));
      sent.insert(sent.end(), r.begin(), r.end());
      d.send(make_write_request(sid, r));
    }
  };
  burst(0, 200);
  d.send(make_ping_request(1));
  ASSERT_EQ(next_response(d), make_ping_response(1)); // the first 200 were taken in
  const std::size_t acknowledged = sent.size();
  burst(200, 600);
  bus.unplug(d);
  ASSERT_TRUE(wait_log(DISCONNECTED));
  ASSERT_TRUE(wait_until([&] { return !log.starting_with("Closed:").empty(); }));
  const auto stored = read_file(dir.path() / "Burst.0.qor");
  EXPECT_GE(stored.size(), acknowledged);
  EXPECT_EQ(stored.size() % (8 + 4000), 0u) << "no partial record";
  EXPECT_EQ(stored, bytes(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(std::min(stored.size(), sent.size()))));
}
