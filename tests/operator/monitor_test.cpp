// The monitor link with a real loopback client; the test polls it as the keyboard thread does.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "operator/monitor.hpp"
#include "sim/target_client.hpp"
#include "stream/flags.hpp"
#include "stream/protocol.hpp"
#include "support/manager_fixture.hpp"

using namespace durid;
using namespace durid::test;
using durid::sim::link_stream;

namespace {


bytes receive(link_stream& s, std::size_t n) {
  bytes out(n);
  EXPECT_TRUE(s.recv_exact(out));
  return out;
}

} // namespace

class Monitor : public ::testing::Test {
protected:
  log_capture log{spdlog::level::debug};
  qorFlags flags;
  qorMonitorInterface mon{qorMonitorInterface::any_port, &flags};
  std::uint16_t port = mon.port();

  // Connects a client and polls until the link has taken it and replayed the last INFO.
  link_stream client() {
    auto s = link_stream::connect("127.0.0.1", port);
    const auto before = log.count("Monitor client connected.");
    EXPECT_TRUE(wait_until([&] {
      mon.handle_commands();
      return log.count("Monitor client connected.") > before;
    }));
    return s;
  }
  // Polls until `pred`, returning whether a poll reported a shutdown command.
  template <class Pred>
  bool poll_until(Pred pred) {
    bool shutdown = false;
    EXPECT_TRUE(wait_until([&] {
      shutdown = mon.handle_commands() || shutdown;
      return pred() || shutdown;
    }));
    return shutdown;
  }
};

TEST_F(Monitor, NewClientHearsTheLatestReportFirst) {
  auto a = client();
  EXPECT_EQ(receive(a, 16), make_monitor_info(0, 0, {})); // nothing reported yet
  const bytes err = {0, 0, 0, 0, 42, 0, 0, 0, 'm', 'a', 'i', 'n', '.', 'c'};
  mon.send_info_msg(0x10000001, 55, {});
  mon.send_info_msg(0x90000000, 0xFFFFFFFF, err);
  EXPECT_EQ(receive(a, 16), make_monitor_info(0x10000001, 55, {}));
  EXPECT_EQ(receive(a, 16 + err.size()), make_monitor_info(0x90000000, 0xFFFFFFFF, err));
  // A second client waits until the first has gone, then hears the latest report.
  auto b = link_stream::connect("127.0.0.1", port);
  for (int i = 0; i < 20; ++i) mon.handle_commands();
  EXPECT_FALSE(b.readable(0));
  a = link_stream();
  poll_until([&] { return log.count("Monitor client disconnected.") == 1; });
  poll_until([&] { return log.count("Monitor client connected.") == 2; });
  EXPECT_EQ(receive(b, 16 + err.size()), make_monitor_info(0x90000000, 0xFFFFFFFF, err));
}

TEST_F(Monitor, CommandsAreCarriedOutWholeAndInOrder) {
  auto c = client();
  // One command over two segments: carried out once, when whole.
  const auto f1 = make_monitor_command(VEDAD_MON_FLAGS, 0x01, 0);
  c.send(byte_view(f1).first(7));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(mon.handle_commands());
  EXPECT_EQ(log.starting_with("Monitor command received").size(), 0u);
  c.send(byte_view(f1).subspan(7));
  poll_until([&] { return log.starting_with("Monitor command received").size() == 1; });
  // Two in one segment, and an unknown one between.
  c.send(concat({make_monitor_command(VEDAD_MON_FLAGS, 0x02, 0), make_monitor_command(7), make_monitor_command(VEDAD_MON_FLAGS, 0, 0x01)}));
  poll_until([&] { return log.starting_with("Monitor command received").size() == 3; });
  EXPECT_EQ(log.starting_with("Monitor command received"),
            (std::vector<std::string>{"Monitor command received: VEDAD_MON_FLAGS (set=0x00000001, clear=0x00000000).",
                                      "Monitor command received: VEDAD_MON_FLAGS (set=0x00000002, clear=0x00000000).",
                                      "Monitor command received: VEDAD_MON_FLAGS (set=0x00000000, clear=0x00000001)."}));
  EXPECT_EQ(log.count("Unknown monitor command received: 7."), 1u);
  EXPECT_EQ(flags.consume_set(), QOR_FLAG_MASK_ALIVE | 0x02); // the latest request for a bit wins
  EXPECT_EQ(flags.consume_clear(), 0x01u);
  // SHUTDOWN, then FLAGS behind it in the same segment: the FLAGS is never carried out.
  c.send(concat({make_monitor_command(VEDAD_MON_SHUTDOWN), make_monitor_command(VEDAD_MON_FLAGS, 0x80, 0)}));
  EXPECT_TRUE(poll_until([] { return false; }));
  EXPECT_EQ(log.count("Monitor command received: VEDAD_MON_SHUTDOWN."), 1u);
  EXPECT_EQ(log.count("Monitor command received: VEDAD_MON_FLAGS (set=0x00000080, clear=0x00000000)."), 0u);
}

TEST_F(Monitor, HalfCommandThenDisconnectLeavesNothingBehind) {
  {
    auto c = client();
    c.send(byte_view(make_monitor_command(VEDAD_MON_FLAGS, 0x04, 0)).first(9));
    for (int i = 0; i < 3; ++i) mon.handle_commands();
  }
  poll_until([&] { return log.count("Monitor client disconnected.") == 1; });
  auto next = client();
  next.send(make_monitor_command(VEDAD_MON_FLAGS, 0x08, 0));
  poll_until([&] { return log.starting_with("Monitor command received").size() == 1; });
  EXPECT_EQ(log.starting_with("Monitor command received").front(),
            "Monitor command received: VEDAD_MON_FLAGS (set=0x00000008, clear=0x00000000).");
}

TEST_F(Monitor, PathNoticesCountUtf8Bytes) {
  auto c = client();
  receive(c, 16);
  const std::filesystem::path p = "/w/Gr\xC3\xBC\xC3\x9F" "e.0.qor"; // 2 two-byte characters
  mon.send_open_msg(p, STREAM_MODE_WRITE);
  mon.send_open_msg(p, STREAM_MODE_READ);
  mon.send_close_msg(p);
  const auto open_w = receive(c, 20 + 16);
  EXPECT_EQ(load_u32(open_w.data()), VEDAD_MON_OPEN);
  EXPECT_EQ(load_u32(open_w.data() + 8), 1u);
  EXPECT_EQ(load_u32(open_w.data() + 16), 16u);
  EXPECT_EQ(std::string(open_w.begin() + 20, open_w.end()), p.string());
  EXPECT_EQ(load_u32(receive(c, 36).data() + 8), 0u);
  const auto close = receive(c, 36);
  EXPECT_EQ(load_u32(close.data()), VEDAD_MON_CLOSE);
  EXPECT_EQ(load_u32(close.data() + 8), 0u);
}

// A client that stops reading never holds up a sender; past the queue limit it is dropped.
TEST_F(Monitor, ClientThatStopsReadingIsDropped) {
  auto c = client();
  const bytes err(60000, 0x41);
  for (int i = 0; i < 200 && log.count("Monitor client is not reading; disconnecting it.") == 0; ++i)
    mon.send_info_msg(1, 2, err);
  EXPECT_EQ(log.count("Monitor client is not reading; disconnecting it."), 1u);
  // What did reach the client is whole messages: the replay, then INFO messages of 60016 bytes.
  EXPECT_EQ(receive(c, 16), make_monitor_info(0, 0, {}));
  EXPECT_EQ(receive(c, 60016), make_monitor_info(1, 2, err));
  // The poll that sees the end closes it, and the next client is served.
  poll_until([&] { return log.count("Monitor client disconnected.") == 1; });
  auto next = client();
  EXPECT_EQ(receive(next, 60016), make_monitor_info(1, 2, err)); // the latest report, replayed
}

// One report larger than the queue limit reaches a client that reads: the limit is for a backlog.
TEST_F(Monitor, OneMessageLargerThanTheLimitReachesAReadingClient) {
  auto c = client();
  receive(c, 16);
  const bytes err(MONITOR_QUEUE_LIMIT + 300000, 0x5A);
  bytes got;
  std::atomic<bool> received{false};
  std::thread reader([&] {
    got = receive(c, 16 + err.size());
    received = true;
  });
  mon.send_info_msg(3, 4, err);
  // The rest goes out as the keyboard thread's polls flush it.
  poll_until([&] { return received.load(); });
  reader.join();
  EXPECT_EQ(got, make_monitor_info(3, 4, err));
  EXPECT_EQ(log.count("Monitor client is not reading; disconnecting it."), 0u);
}

TEST_F(Monitor, ClosedLinkServesNothing) {
  auto c = client();
  mon.close();
  EXPECT_FALSE(mon.handle_commands());
  mon.send_info_msg(1, 2, {}); // dropped, no failure
  EXPECT_THROW(link_stream::connect("127.0.0.1", port), std::system_error);
}

// The manager's notices during a real recording and playback carry their modes.
class MonitorWithManager : public manager_fixture {};

TEST_F(MonitorWithManager, OpenNoticesCarryTheMode) {
  write_file(file("R.0.qor"), make_record(1, 2, 3));
  std::uint16_t port = 0;
  monitor_companion* link = nullptr;
  auto s = settings();
  s.mon_port = 1; // any but 0, which means no monitor; the link takes a port of its own choosing
  s.monitor_factory = [&](std::uint16_t, qorFlags& f) {
    auto m = std::make_unique<qorMonitorInterface>(qorMonitorInterface::any_port, &f);
    port = m->port();
    return m;
  };
  struct no_keys : control_input_companion {
    void stop() override {}
    bool wait_stopped(std::chrono::duration<double>) override { return true; }
  };
  s.control_input_factory = [&](qorFlags&, monitor_companion* m, event_flag&) {
    link = m;
    return std::make_unique<no_keys>();
  };
  make(std::move(s));
  ASSERT_TRUE(link);
  auto c = link_stream::connect("127.0.0.1", port);
  ASSERT_TRUE(wait_until([&] {
    link->handle_commands();
    return c.readable(0);
  }));
  receive(c, 16);
  close(open("W"));
  mgr->flags().apply(QOR_FLAG_MASK_PLAYBACK_MODE, 0);
  close(open("R", STREAM_MODE_READ));
  const auto path_of = [&](const bytes& header) { return receive(c, load_u32(header.data() + 16)); };
  const std::string w = file("W.0.qor").string(), r = file("R.0.qor").string();
  auto h = receive(c, 20);
  EXPECT_EQ(load_u32(h.data()), VEDAD_MON_OPEN);
  EXPECT_EQ(load_u32(h.data() + 8), 1u);
  EXPECT_EQ(path_of(h), bytes(w.begin(), w.end()));
  h = receive(c, 20);
  EXPECT_EQ(load_u32(h.data()), VEDAD_MON_CLOSE);
  EXPECT_EQ(path_of(h), bytes(w.begin(), w.end()));
  h = receive(c, 20);
  EXPECT_EQ(load_u32(h.data()), VEDAD_MON_OPEN);
  EXPECT_EQ(load_u32(h.data() + 8), 0u);
  EXPECT_EQ(path_of(h), bytes(r.begin(), r.end()));
}

// What a client reads back is what was sent, asked for in the steps the size gives, whatever the
// path or error data holds.
TEST(MonitorNotice, DecodesWhatTheEncodersSend) {
  struct row {
    const char* name;
    bytes wire;
    monitor_notice expected;
  };
  const bytes err = {0, 0, 0, 0, 7, 0, 0, 0, 'x', '.', 'c', 0xFF};
  const std::vector<row> rows = {
      {"open", make_monitor_open("/w/Cam.0.qor", STREAM_MODE_WRITE), {VEDAD_MON_OPEN, "/w/Cam.0.qor", STREAM_MODE_WRITE, 0, 0, {}}},
      {"close, a non-ASCII path", make_monitor_close("/w/Über.qor"), {VEDAD_MON_CLOSE, "/w/Über.qor", 0, 0, 0, {}}},
      {"close, an empty path", make_monitor_close(""), {VEDAD_MON_CLOSE, "", 0, 0, 0, {}}},
      {"info", make_monitor_info(0x10000001, 42, err), {VEDAD_MON_INFO, "", 0, 0x10000001, 42, err}},
      {"info, no error data", make_monitor_info(0, 0xFFFFFFFF, {}), {VEDAD_MON_INFO, "", 0, 0, 0xFFFFFFFF, {}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Grows only as far as the size says, and never past the notice.
    std::size_t have = 0;
    for (std::size_t need = monitor_notice_size({}); have < need; need = monitor_notice_size(byte_view(r.wire).first(have)))
      have = need;
    ASSERT_EQ(have, r.wire.size());
    const auto n = parse_monitor_notice(r.wire);
    EXPECT_EQ(n.cmd, r.expected.cmd);
    EXPECT_EQ(n.path, r.expected.path);
    EXPECT_EQ(n.mode, r.expected.mode);
    EXPECT_EQ(n.flags, r.expected.flags);
    EXPECT_EQ(n.idle_rate, r.expected.idle_rate);
    EXPECT_EQ(n.err_data, r.expected.err_data);
  }
  EXPECT_THROW(monitor_notice_size(make_monitor_command(VEDAD_MON_CLOSE + 40)), std::runtime_error);
  const auto e = parse_error_report(err);
  EXPECT_EQ(e.status, 0u);
  EXPECT_EQ(e.line, 7u);
  EXPECT_EQ(e.text, "x.c\xEF\xBF\xBD");
  EXPECT_EQ(parse_error_report(bytes{5}).status, 5u); // short data: the rest counts as zero
}
