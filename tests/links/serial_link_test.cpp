// The serial link on real pseudo-terminals: the test plays the target on its end of the line.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "links/serial_link.hpp"
#include "sim/target_client.hpp"
#include "stream/interrupt.hpp"
#include "support/manager_fixture.hpp"

using namespace durid;
using namespace durid::test;
using durid::sim::link_stream;
using durid::sim::target_client;

namespace {
const std::string OPENED = "Serial port opened successfully.";
const std::string RESTARTING = "DURID-Ideraz restarting...";
} // namespace

class SerialLink : public manager_fixture {
protected:
  log_capture log{spdlog::level::debug};
  std::string device = (dir.path() / "ttyTEST").string();
  std::optional<target_client> target;
  std::thread main_thread;
  std::atomic<bool> finished{false};
  std::exception_ptr outcome;

  void SetUp() override {
    clear_interrupt();
    auto s = settings();
    s.clock = system_wall_clock; // the FLAGS rate limit runs on real time here
    make(std::move(s));
  }
  void TearDown() override {
    stop();
    manager_fixture::TearDown();
    clear_interrupt();
  }
  // A new line whose server end is linked at `device`, as a device that was plugged in.
  void plug_in() {
    std::string server_end;
    target.emplace(link_stream::open_pty(server_end, device));
  }
  void unplug() {
    target.reset();
    ::unlink(device.c_str());
  }
  // The link on a thread of its own, which plays the program's main thread.
  void run(serial_link_settings s = {}) {
    if (!s.port) s.port = device;
    main_thread = std::thread([this, s] {
      try {
        vedad_server_serial_run_supervised(s, *mgr);
      } catch (...) {
        outcome = std::current_exception();
      }
      finished = true;
    });
  }
  void stop() {
    if (!main_thread.joinable()) return;
    mgr->shutdown_requested.set();
    EXPECT_TRUE(wait_until([&] { return finished.load(); }));
    main_thread.join();
  }
  // Waits until the link has opened the line (its first FLAGS message has come).
  void wait_connected() {
    ASSERT_TRUE(wait_until([&] { return log.count(OPENED) > opens_seen; }));
    ++opens_seen;
    ASSERT_TRUE(target->wait_flags(10000));
  }
  std::size_t opens_seen = 0;
};

TEST(SerialPortName, EachPlatformsRule) {
  struct row {
    serial_platform platform;
    std::string configured, opened;
  };
  const std::vector<row> rows = {
      {serial_platform::windows, "3", "COM3"},
      {serial_platform::windows, "COM7", "COM7"},
      {serial_platform::windows, "\\\\.\\COM12", "\\\\.\\COM12"},
      {serial_platform::windows, "com5", "COMcom5"},
      {serial_platform::macos, ".usbmodem1101", "/dev/tty.usbmodem1101"},
      {serial_platform::linux_like, "ttyUSB0", "/dev/ttyUSB0"},
      {serial_platform::linux_like, "/dev/ttyACM0", "/dev/ttyACM0"},
      {serial_platform::linux_like, "serial/by-id/usb-X", "/dev/serial/by-id/usb-X"},
  };
  for (const auto& r : rows) EXPECT_EQ(serial_port_name(r.configured, r.platform), r.opened) << r.configured;
}

TEST_F(SerialLink, SplitAndBatchedRequestsAnsweredInOrder) {
  plug_in();
  run();
  wait_connected();
  // One request over several writes, with FLAGS going out meanwhile.
  const auto ping = make_ping_request(77);
  target->send_raw(byte_view(ping).first(5));
  ASSERT_TRUE(target->wait_flags(10000));
  target->send_raw(byte_view(ping).subspan(5, 6));
  ASSERT_TRUE(target->wait_flags(10000));
  target->send_raw(byte_view(ping).subspan(11));
  std::vector<std::uint32_t> echoes;
  const auto collect = [&](std::size_t n) {
    while (echoes.size() < n) {
      auto m = target->next_message();
      ASSERT_TRUE(m);
      if (m->header.cmd == CMD_PING) echoes.push_back(m->header.word1);
    }
  };
  collect(1);
  // Several requests in one write.
  bytes three;
  for (std::uint32_t echo : {1u, 2u, 3u}) {
    const auto p = make_ping_request(echo);
    three.insert(three.end(), p.begin(), p.end());
  }
  target->send_raw(three);
  collect(4);
  EXPECT_EQ(echoes, (std::vector<std::uint32_t>{77, 1, 2, 3}));
  EXPECT_GE(target->flags().size(), 3u);
  for (const auto& f : target->flags()) EXPECT_EQ(f.header.word1 & QOR_FLAG_MASK_ALIVE, QOR_FLAG_MASK_ALIVE);
}

TEST_F(SerialLink, RecordsLandByteExact) {
  plug_in();
  run();
  wait_connected();
  const auto sid = target->open("Exact", STREAM_MODE_WRITE);
  bytes expected;
  for (std::uint32_t i = 0; i < 200; ++i) {
    const auto r = sim::make_sim_record(3, 0, i, i * 37 % 3000);
    expected.insert(expected.end(), r.begin(), r.end());
    target->write(sid, r);
  }
  target->close(sid);
  EXPECT_EQ(target->ping(5), 5u);
  EXPECT_EQ(read_file(file("Exact.0.qor")), expected);
}

// Command 0 is reported at once, however much its length word announces; the line is opened again.
TEST_F(SerialLink, BadCommandEndsTheConnectionAtOnce) {
  plug_in();
  run();
  wait_connected();
  ASSERT_NE(target->open("S", STREAM_MODE_WRITE), 0u);
  bytes bad = make_message(0, 0, 0);
  store_u32(bad.data() + 12, 0xFFFFFF00u);
  target->send_raw(bad);
  ASSERT_TRUE(wait_until([&] { return log.count(RESTARTING) == 1; }));
  EXPECT_EQ(log.count("=== FATAL ERROR === : Data integrity error - protocol mismatch. Restart the DODOR-Adevar."), 1u);
  EXPECT_FALSE(mgr->has_open_streams());
  EXPECT_EQ(log.count("DURID-Ideraz fatal error."), 0u);
  wait_connected(); // a new connection on the same line, 0.1 s later
  EXPECT_EQ(target->ping(9), 9u);
}

// Both ways out of a running connection take the final path: the shutdown FLAGS message last on
// the line, every stream closed, the port closed. The interrupt goes on to the caller.
TEST_F(SerialLink, ShutdownEventOrInterruptEndsTheLinkInOrder) {
  for (const bool interrupt : {false, true}) {
    SCOPED_TRACE(interrupt);
    finished = false;
    mgr->shutdown_requested.clear();
    plug_in();
    run();
    wait_connected();
    ASSERT_NE(target->open(interrupt ? "S1" : "S0", STREAM_MODE_WRITE), 0u);
    if (interrupt) raise_interrupt();
    else mgr->shutdown_requested.set();
    ASSERT_TRUE(wait_until([&] { return finished.load(); }));
    main_thread.join();
    EXPECT_EQ(is_cancellation_or_interrupt(outcome), interrupt);
    EXPECT_FALSE(mgr->has_open_streams());
    std::optional<sim::server_message> last;
    while (auto m = target->next_message()) last = m; // ends when the port is closed
    ASSERT_TRUE(last);
    EXPECT_EQ(make_message(last->header.cmd, last->header.word1, last->header.word2), make_shutdown_flags_message());
    clear_interrupt();
    outcome = nullptr;
  }
  EXPECT_EQ(log.count(RESTARTING), 0u);
}

// The device goes away and comes back: the restart lines, the waiting line, and a new connection.
TEST_F(SerialLink, DeviceUnpluggedAndPluggedInAgain) {
  plug_in();
  run();
  wait_connected();
  ASSERT_NE(target->open("S", STREAM_MODE_WRITE), 0u);
  unplug();
  const std::string waiting = "DURID-Ideraz waiting for serial DODOR-Adevar on " + device + "...";
  ASSERT_TRUE(wait_until([&] { return log.count(waiting) == 1; }));
  std::vector<std::string> texts; // the link's own lines, without the streams' notices
  for (const auto& t : log.texts())
    if (t.rfind("Closed:", 0) != 0) texts.push_back(t);
  const auto at = std::find(texts.begin(), texts.end(), "Serial read error.");
  ASSERT_NE(at, texts.end());
  EXPECT_EQ(std::vector<std::string>(at, at + 5),
            (std::vector<std::string>{"Serial read error.", "Serial write error.", "DURID-Ideraz fatal error.", RESTARTING, waiting}));
  EXPECT_FALSE(mgr->has_open_streams());
  plug_in();
  wait_connected();
  EXPECT_EQ(target->ping(4), 4u);
}

// Waiting for a device: the shutdown event ends it without touching anything, and so does the
// interrupt, which goes on to the caller.
TEST_F(SerialLink, WaitForThePortEndsOnShutdownOrInterrupt) {
  for (const bool interrupt : {false, true}) {
    SCOPED_TRACE(interrupt);
    finished = false;
    outcome = nullptr;
    mgr->shutdown_requested.clear();
    run();
    ASSERT_TRUE(wait_until([&] { return log.count("DURID-Ideraz waiting for serial DODOR-Adevar on " + device + "...") >= (interrupt ? 2u : 1u); }));
    if (interrupt) raise_interrupt();
    else mgr->shutdown_requested.set();
    ASSERT_TRUE(wait_until([&] { return finished.load(); }, std::chrono::seconds(5)));
    main_thread.join();
    EXPECT_EQ(static_cast<bool>(outcome), interrupt);
    if (interrupt) {
      EXPECT_TRUE(is_cancellation_or_interrupt(outcome));
    }
    clear_interrupt();
  }
  EXPECT_EQ(log.count(RESTARTING), 0u);
}

TEST_F(SerialLink, SettingsThePortCannotTakeEndTheProgram) {
  struct row {
    std::optional<std::string> port;
    std::int64_t baudrate;
    double stop_bits;
  };
  for (const auto& r : {row{device, 0, 1}, row{device, 115200, 3}, row{std::nullopt, 115200, 1}}) {
    serial_link_settings s;
    s.port = r.port;
    s.baudrate = r.baudrate;
    s.stop_bits = r.stop_bits;
    try {
      if (!s.port) {
        vedad_server_serial link(s, *mgr);
        link.start();
      } else {
        vedad_server_serial_run_supervised(s, *mgr);
      }
      ADD_FAILURE() << "no exit";
    } catch (const link_unavailable&) {
    }
  }
  EXPECT_EQ(log.count("Error initializing serial."), 3u);
}

// A rate without a standard constant goes through the Linux call; the line serves at it.
TEST_F(SerialLink, NonStandardBaudRate) {
  plug_in();
  serial_link_settings s;
  s.baudrate = 123456;
  s.parity = serial_parity::mark;
  s.stop_bits = 1.5;
  run(s);
  wait_connected();
  EXPECT_EQ(target->ping(6), 6u);
}
