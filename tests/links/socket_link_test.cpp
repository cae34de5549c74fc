#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "support/link_fixture.hpp"

using namespace durid;
using namespace durid::test;

class SocketLink : public durid::test::link_fixture {};

TEST_F(SocketLink, HeaderInPiecesWhileFlagsGoOut) {
  auto c = connect(run_server());
  const auto ping = make_ping_request(77);
  // Each piece waits for a FLAGS message: the header stays buffered across several 0.1 s waits.
  for (std::size_t pos = 0; pos < ping.size(); pos += 5) {
    ASSERT_TRUE(c.wait_flags(10000));
    c.send_raw(byte_view(ping).subspan(pos, std::min<std::size_t>(5, ping.size() - pos)));
  }
  std::optional<sim::server_message> m;
  do m = c.next_message();
  while (m && m->header.cmd == CMD_FLAGS);
  ASSERT_TRUE(m);
  EXPECT_EQ(make_message(m->header.cmd, m->header.word1, m->header.word2), make_ping_response(77));
  EXPECT_GE(c.flags().size(), 3u);
  for (const auto& f : c.flags()) EXPECT_EQ(f.header.word1 & QOR_FLAG_MASK_ALIVE, QOR_FLAG_MASK_ALIVE);
}

TEST_F(SocketLink, RequestsInOneSegmentAnsweredInOrder) {
  auto c = connect(run_server());
  bytes three;
  for (std::uint32_t echo : {1u, 2u, 3u}) {
    const auto p = make_ping_request(echo);
    three.insert(three.end(), p.begin(), p.end());
  }
  c.send_raw(three);
  std::vector<std::uint32_t> echoes;
  while (echoes.size() < 3) {
    auto m = c.next_message();
    ASSERT_TRUE(m);
    if (m->header.cmd == CMD_PING) echoes.push_back(m->header.word1);
  }
  EXPECT_EQ(echoes, (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST_F(SocketLink, BadCommandClosesTheConnection) {
  const auto port = run_server();
  for (std::uint32_t code : {0u, 8u}) {
    SCOPED_TRACE(code);
    auto c = connect(port);
    const auto sid = c.open("Bad" + std::to_string(code), STREAM_MODE_WRITE);
    ASSERT_NE(sid, 0u);
    c.send_raw(make_message(code, 0, 0, bytes(4, 0xEE)));
    expect_shutdown_flags_then_end(c);
    ASSERT_TRUE(wait_until([&] { return log.count(RECONNECT_WAIT) == connections_seen; }));
    EXPECT_EQ(log.count(MISMATCH), connections_seen);
    EXPECT_EQ(log.count("Closing DODOR-Adevar connection..."), connections_seen);
    EXPECT_FALSE(mgr->has_open_streams()); // the end of the connection closed its stream
  }
  EXPECT_EQ(log.count(DISCONNECTED), 0u);
}

TEST_F(SocketLink, FlagsRequestGoesToTheManager) {
  auto c = connect(run_server());
  c.send_raw(make_flags_message(1, 2));
  EXPECT_EQ(c.ping(5), 5u); // the link stays up
  EXPECT_EQ(log.count(MISMATCH), 1u);
  EXPECT_EQ(log.count("Closing DODOR-Adevar connection..."), 0u);
}

TEST_F(SocketLink, IdleConnectionGetsFlagsWithAliveBit) {
  auto c = connect(run_server());
  mgr->flags().apply(QOR_FLAG_MASK_RESET, 0); // from the keyboard thread, say
  ASSERT_TRUE(wait_until([&] {
    c.wait_flags(100);
    for (const auto& f : c.flags())
      if (f.header.word1 == (QOR_FLAG_MASK_ALIVE | QOR_FLAG_MASK_RESET)) return true;
    return false;
  }));
}

TEST_F(SocketLink, AnyDisconnectClosesEveryStream) {
  const auto port = run_server();
  auto a = connect(port);
  auto b = connect(port);
  const auto sa = a.open("A", STREAM_MODE_WRITE);
  const auto sb = b.open("B", STREAM_MODE_WRITE);
  b.write(sb, durid::test::make_record(1, 3, 0xB));
  EXPECT_EQ(b.ping(1), 1u);
  a.stream().shutdown_send();
  a = target_client(link_stream());
  ASSERT_TRUE(wait_until([&] { return log.count(RECONNECT_WAIT) == 1; }));
  EXPECT_EQ(log.count(DISCONNECTED), 1u);
  EXPECT_FALSE(mgr->stream_info(sa));
  EXPECT_FALSE(mgr->stream_info(sb));
  EXPECT_EQ(durid::test::read_file(file("B.0.qor")), durid::test::make_record(1, 3, 0xB));
  EXPECT_EQ(b.ping(2), 2u); // B's connection goes on
}

TEST_F(SocketLink, RecordsLandByteExact) {
  auto c = connect(run_server());
  const auto sid = c.open("Exact", STREAM_MODE_WRITE);
  bytes expected;
  for (std::uint32_t i = 0; i < 300; ++i) {
    const auto r = sim::make_sim_record(7, 0, i, i * 37 % 5000);
    expected.insert(expected.end(), r.begin(), r.end());
    c.write(sid, r);
  }
  c.close(sid);
  c.ping(0);
  EXPECT_EQ(durid::test::read_file(file("Exact.0.qor")), expected);
}

TEST_F(SocketLink, ShutdownSendsShutdownFlagsToEveryConnection) {
  const auto port = run_server();
  auto a = connect(port);
  auto b = connect(port);
  a.open("A", STREAM_MODE_WRITE);
  b.ping(1);
  stop();
  expect_shutdown_flags_then_end(a);
  expect_shutdown_flags_then_end(b);
  EXPECT_EQ(log.count(DISCONNECTED), 0u);
  EXPECT_EQ(log.count(RECONNECT_WAIT), 0u);
  EXPECT_FALSE(mgr->has_open_streams());
  EXPECT_TRUE(is_cancellation_or_interrupt(outcome)); // the cancellation goes on to the caller
  EXPECT_EQ(log.count("DURID-Ideraz shut down cleanly."), 0u);
}

TEST_F(SocketLink, InterruptEndsTheLinkCleanly) {
  auto c = connect(run_server());
  raise_interrupt();
  stop();
  expect_shutdown_flags_then_end(c);
  EXPECT_FALSE(outcome);
  EXPECT_EQ(log.count("DURID-Ideraz shut down cleanly."), 1u);
}

TEST_F(SocketLink, PortInUseRestarts) {
  tcp_listener taken("127.0.0.1", 0);
  socket_link_settings s;
  s.ip = "127.0.0.1";
  s.port = taken.port();
  run(s);
  ASSERT_TRUE(wait_until([&] { return log.count("DURID-Ideraz restarting...") >= 3; }));
  EXPECT_GE(log.count("DURID-Ideraz fatal error."), 3u);
  EXPECT_TRUE(log.starting_with(LISTENING).empty());
  // Why, once: not on every restart.
  const auto reasons = log.starting_with("Cannot listen on ");
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0], "Cannot listen on 127.0.0.1:" + std::to_string(taken.port()) + ": bind: Address already in use");
  for (const auto& l : log.lines()) {
    if (l.text == reasons[0]) {
      EXPECT_EQ(l.level, spdlog::level::warn);
    }
  }
}

// A port out of range fails when the link uses it, as a listener that cannot start does.
TEST_F(SocketLink, PortOutOfRangeRestartsInBothModes) {
  for (const bool client : {false, true}) {
    SCOPED_TRACE(client);
    socket_link_settings s;
    s.ip = "127.0.0.1";
    s.port = 70000;
    s.connect_mode = client;
    const std::size_t before = log.count("DURID-Ideraz restarting...");
    run(s);
    ASSERT_TRUE(wait_until([&] { return log.count("DURID-Ideraz restarting...") >= before + 2; }));
    EXPECT_GE(log.count("DURID-Ideraz fatal error."), before + 2);
    stop();
    EXPECT_TRUE(is_cancellation_or_interrupt(outcome));
    loop.restart();
    finished = false;
  }
}

// A settling time beyond 2^32 - 1 ms is kept whole, not cut to its low bits.
TEST_F(SocketLink, LongSettlingTimeIsKept) {
  tcp_listener target("127.0.0.1", 0);
  auto s = client_of(target.port());
  s.connect_time_ms = (std::uint64_t{1} << 32) + 5; // 5 ms if it wrapped
  run(s);
  target_client c(target.accept());
  // An observation window, not a wait for a condition: long enough for a 5 ms settling time.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(log.count(CONNECTED), 0u);
}

TEST_F(SocketLink, ClientModeRetriesSilentlyThenServes) {
  std::uint16_t port;
  {
    tcp_listener probe("127.0.0.1", 0); // a port nothing listens on once this is gone
    port = probe.port();
  }
  auto s = client_of(port);
  run(s);
  const std::string connecting = "DURID-Ideraz connecting to socket host 127.0.0.1:" + std::to_string(port) + "...";
  ASSERT_TRUE(wait_until([&] { return log.count(connecting) == 1; }));
  tcp_listener target("127.0.0.1", port);
  target_client c(target.accept()); // a retry found it
  ASSERT_TRUE(wait_until([&] { return log.count(CONNECTED) == 1; }));
  EXPECT_EQ(log.count(connecting), 1u); // the failed attempts were silent
  EXPECT_EQ(c.ping(9), 9u);
  // The target goes away: disconnected, and the next attempt is announced again.
  c = target_client(link_stream());
  ASSERT_TRUE(wait_until([&] { return log.count(connecting) == 2; }));
  EXPECT_EQ(log.count(DISCONNECTED), 1u);
  EXPECT_EQ(log.count(RECONNECT_WAIT), 0u);
}

TEST_F(SocketLink, ClientModeConnectMessageAndSettlingTime) {
  tcp_listener target("127.0.0.1", 0);
  auto s = client_of(target.port());
  s.connect_message = "HELLO\n";
  s.connect_time_ms = 3000;
  run(s);
  target_client c(target.accept());
  bytes hello(6);
  ASSERT_TRUE(c.stream().recv_exact(hello));
  EXPECT_EQ(std::string(hello.begin(), hello.end()), "HELLO\n");
  // Sent during the settling time: thrown away, not taken for a request.
  c.send_raw(bytes{'o', 'k', 0, '\''});
  ASSERT_TRUE(wait_until([&] { return log.count(CONNECTED) == 1; }));
  EXPECT_EQ(log.count("Discarding initial response data from host: b'ok\\x00\\''."), 1u);
  EXPECT_EQ(c.ping(4), 4u);
  EXPECT_EQ(log.count(MISMATCH), 0u);
}

// A peer that resets while a large answer is still going out: the connection's final path must
// still close every stream and wait for the next connection, in bounded time.
TEST_F(SocketLink, ResetDuringLargeReplyStillCleansUp) {
  bytes played;
  for (std::uint32_t i = 0; played.size() < (32u << 20); ++i) {
    const auto r = make_record(i, 64 * 1024 - 8, static_cast<std::uint8_t>(i));
    played.insert(played.end(), r.begin(), r.end());
  }
  write_file(file("P.0.qor"), played);
  const auto port = run_server();
  auto b = connect(port);
  b.info(QOR_FLAG_MASK_PLAYBACK_MODE, 0);
  const auto p = b.open("P", STREAM_MODE_READ);
  ASSERT_NE(p, 0u);
  ASSERT_NE(b.open("W", STREAM_MODE_WRITE), 0u);

  link_stream raw;
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    raw = link_stream(fd);
  }
  ASSERT_TRUE(wait_until([&] { return log.count(CONNECTED) == 2; }));
  raw.send(make_read_request(p, 16u << 20));
  // The answer is stuck in flight once the server has taken its bytes out of the played stream.
  ASSERT_TRUE(wait_until([&] {
    const auto info = mgr->stream_info(p);
    return info && info->remaining_file_sizes && info->remaining_file_sizes->front() <= played.size() - (16u << 20);
  }));
  // The peer sits on the answer for a while before it resets, as the one that showed the fault did;
  // part of the scenario, not a wait for a condition.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const linger reset{1, 0};
  ::setsockopt(raw.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  raw = link_stream();

  ASSERT_TRUE(wait_until([&] { return log.count(RECONNECT_WAIT) == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(log.starting_with("Closed:   ").size(), 2u);
  EXPECT_FALSE(mgr->has_open_streams());
  auto c = connect(port);
  c.info(0, 0);
  EXPECT_NE(c.open("W", STREAM_MODE_WRITE), 0u);
}

// One peer that keeps requests coming must not hold up the others, nor the link's stop.
TEST_F(SocketLink, BusyConnectionDoesNotStarveOthers) {
  const auto port = run_server();
  auto flooder = connect(port);
  auto other = connect(port);
  bytes batch;
  while (batch.size() < (64u << 10)) {
    const auto info = make_info_request(0, 50);
    batch.insert(batch.end(), info.begin(), info.end());
  }
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    try {
      while (flooding) flooder.send_raw(batch);
    } catch (const std::exception&) {
      // the link closed the connection
    }
  });
  // Both waits end only if the flood is not served to the exclusion of everything else.
  std::atomic<bool> answered{false};
  std::thread pinger([&] {
    try {
      answered = other.ping(42) == 42;
    } catch (const std::exception&) {
      // the link ended first
    }
  });
  EXPECT_TRUE(wait_until([&] { return answered.load(); }, std::chrono::seconds(5)));
  asio::post(loop, [this] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(wait_until([&] { return finished.load(); }, std::chrono::seconds(5)));
  flooding = false;
  flood.join();
  pinger.join();
}

// An announced length is a promise, not an allocation: neither the link's receive buffer nor the
// writer's record assembly may grow to a length that has not arrived.
TEST_F(SocketLink, MemoryFollowsArrivedBytesNotAnnouncedLengths) {
  struct row {
    bool in_record; // the length is a record's size inside a WRITE, else the WRITE's payload length
    std::uint32_t announced;
  };
  const auto port = run_server();
  int n = 0;
  for (const auto r : {row{false, 1u << 30}, row{false, 0xFFFFFFF0u}, row{true, 1u << 30}, row{true, 0xFFFFFFF0u}}) {
    SCOPED_TRACE(testing::Message() << r.in_record << " " << r.announced);
    auto c = connect(port);
    const std::string name = "M" + std::to_string(n++);
    const auto sid = c.open(name, STREAM_MODE_WRITE);
    ASSERT_NE(sid, 0u);
    const auto path = mgr->stream_info(sid)->file_paths.front();
    bytes whole;
    for (std::uint32_t i = 0; i < 3; ++i) {
      const auto rec = make_record(i, 100, static_cast<std::uint8_t>(i));
      whole.insert(whole.end(), rec.begin(), rec.end());
      c.write(sid, rec);
    }
    ASSERT_EQ(c.ping(1), 1u); // every whole record is in
    const std::size_t before = resident_bytes();
    if (r.in_record) {
      bytes rec(8 + 10, 0x5A);
      store_u32(rec.data(), 99);
      store_u32(rec.data() + 4, r.announced);
      c.write(sid, rec);
    } else {
      const auto header = make_message(CMD_WRITE, sid, 0);
      bytes partial(header.begin(), header.end());
      store_u32(partial.data() + 12, r.announced);
      partial.insert(partial.end(), 10, 0x5A);
      c.send_raw(partial);
    }
    c.poll_flags();
    const std::size_t flags_before = c.flags().size();
    // An observation window: an allocation of the announced size shows well within it.
    EXPECT_FALSE(wait_until([&] { return resident_bytes() > before + (64u << 20); }, std::chrono::milliseconds(600)));
    c.poll_flags();
    if (!r.in_record) EXPECT_EQ(c.flags().size(), flags_before); // no FLAGS while a payload is awaited
    else EXPECT_GT(c.flags().size(), flags_before);
    for (const auto& l : log.lines()) EXPECT_LT(l.level, spdlog::level::err) << l.text;

    c = target_client(link_stream());
    ASSERT_TRUE(wait_until([&] { return !mgr->stream_info(sid); }));
    EXPECT_EQ(read_file(path), whole);
  }
}
