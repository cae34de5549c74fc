// The target's C library over its POSIX transports: against the real program on every kind of
// link, and against a scripted host for the answers a real one does not give.

#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "qor_posix.h"
#include "sim/target_client.hpp"
#include "support/test_support.hpp"

using namespace durid;
using namespace durid::test;

namespace {

// What the FLAGS callback of the session in use saw (`user` is the transport's link).
std::vector<std::pair<std::uint32_t, std::uint32_t>>* g_flags_seen = nullptr;

void remember_flags(void*, std::uint32_t set_mask, std::uint32_t clear_mask) {
  if (g_flags_seen) g_flags_seen->emplace_back(set_mask, clear_mask);
}

struct session {
  qor_posix_link link{-1};
  struct {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> messages;
  } seen;
  qor_target t{};
  explicit session(int fd, std::uint32_t timeout_ms = 10000) {
    link.fd = fd;
    qor_init(&t, qor_posix_send, qor_posix_recv, &link, timeout_ms);
    t.on_flags = remember_flags;
    g_flags_seen = &seen.messages;
  }
  ~session() {
    g_flags_seen = nullptr;
    if (link.fd >= 0) ::close(link.fd);
  }
};

bytes records(std::uint32_t count) {
  bytes all;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto r = make_record(i * 10, 100 + i, static_cast<std::uint8_t>(i));
    all.insert(all.end(), r.begin(), r.end());
  }
  return all;
}

} // namespace

class TargetLibrary : public ::testing::Test {
protected:
  temp_dir dir;
  child_process start(std::vector<std::string> args) {
    args.insert(args.begin(), DURID_PROGRAM_PATH);
    return child_process(args, dir.path());
  }
};

// A recording run and the playback of what it recorded, over TCP with the program listening.
TEST_F(TargetLibrary, RecordsAndPlaysBackThroughTheProgram) {
  const bytes data = records(40);
  {
    auto program = start({"socket", "--ipaddr", "127.0.0.1", "--port", "0"});
    session s(qor_posix_tcp_connect("127.0.0.1", listening_port(program)));
    ASSERT_GE(s.link.fd, 0);
    const std::int32_t sid = qor_open(&s.t, "Lib", QOR_MODE_RECORD);
    ASSERT_EQ(sid, 1);
    // In uneven pieces: records may be split over WRITEs.
    for (std::size_t at = 0; at < data.size(); at += 777) {
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(777, data.size() - at));
      ASSERT_EQ(qor_write(&s.t, static_cast<std::uint32_t>(sid), data.data() + at, n), QOR_OK);
    }
    std::uint8_t err[64];
    const auto err_len = qor_error_report(err, sizeof err, 0, 42, "main.c");
    ASSERT_EQ(err_len, 14);
    ASSERT_EQ(qor_info(&s.t, QOR_FLAG_START | QOR_FLAG_ALIVE, 40, err, static_cast<std::uint32_t>(err_len)), QOR_OK);
    ASSERT_EQ(qor_close(&s.t, static_cast<std::uint32_t>(sid)), QOR_OK);
    ASSERT_EQ(qor_ping(&s.t, 77), QOR_OK);
    EXPECT_TRUE(program.wait_for_output("Error:    QOR_ASSERT failed: main.c: 42"));
    program.send_signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0);
  }
  EXPECT_EQ(read_file(dir.path() / "Lib.0.qor"), data);

  auto program = start({"socket", "--ipaddr", "127.0.0.1", "--port", "0", "--playback"});
  session s(qor_posix_tcp_connect("127.0.0.1", listening_port(program)));
  // The first FLAGS message of automatic playback sets start, playback and alive.
  ASSERT_GE(qor_poll(&s.t, 10000), 1);
  ASSERT_FALSE(s.seen.messages.empty());
  EXPECT_EQ(s.seen.messages.front().first, QOR_FLAG_START | QOR_FLAG_PLAYBACK | QOR_FLAG_ALIVE);
  std::uint32_t set = 0, clear = 0;
  EXPECT_EQ(qor_flags_pending(&s.t, &set, &clear), 1);
  EXPECT_EQ(set & QOR_FLAG_PLAYBACK, QOR_FLAG_PLAYBACK);
  const std::int32_t sid = qor_open(&s.t, "Lib", QOR_MODE_PLAYBACK);
  ASSERT_EQ(sid, 1);
  bytes played;
  for (int ended = 0; !ended;) {
    std::uint8_t buf[1000];
    const std::int32_t n = qor_read(&s.t, static_cast<std::uint32_t>(sid), buf, sizeof buf, &ended);
    ASSERT_GE(n, 0);
    played.insert(played.end(), buf, buf + n);
  }
  EXPECT_EQ(played, data);
  ASSERT_EQ(qor_close(&s.t, static_cast<std::uint32_t>(sid)), QOR_OK);
  // The next set has no file to play: refused.
  EXPECT_EQ(qor_open(&s.t, "Lib", QOR_MODE_PLAYBACK), QOR_ERR_REFUSED);
  program.send_signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
  // The connection's end: the shutdown FLAGS message clears alive, then the link is gone.
  for (std::int32_t rc = 0; rc >= 0;) rc = qor_poll(&s.t, 10000);
  ASSERT_FALSE(s.seen.messages.empty());
  EXPECT_EQ(s.seen.messages.back(), (std::pair<std::uint32_t, std::uint32_t>{0, QOR_FLAG_ALIVE}));
  EXPECT_EQ(qor_ping(&s.t, 1), QOR_ERR_LINK);
}

// The program connects to the target (--connect), or talks over a serial line (a pseudo-terminal).
TEST_F(TargetLibrary, ListeningAndSerialTransports) {
  {
    std::uint16_t port = 0;
    const int listening = qor_posix_tcp_listen("127.0.0.1", 0, &port);
    ASSERT_GE(listening, 0);
    auto program = start({"socket", "--connect", "--ipaddr", "127.0.0.1", "--port", std::to_string(port), "--connect-time", "0"});
    session s(qor_posix_tcp_accept(listening));
    ::close(listening);
    ASSERT_GE(s.link.fd, 0);
    EXPECT_EQ(qor_ping(&s.t, 5), QOR_OK);
    EXPECT_EQ(qor_open(&s.t, "Over", QOR_MODE_RECORD), 1);
    program.send_signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0);
  }
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  char name[128];
  ASSERT_EQ(::ttyname_r(slave, name, sizeof name), 0);
  // The library's own opening of a serial device: raw, 8 bits, no echo.
  const int opened = qor_posix_serial_open(name);
  ASSERT_GE(opened, 0);
  termios t{};
  ASSERT_EQ(::tcgetattr(opened, &t), 0);
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON), 0u);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  ::close(opened);
  // The test's own end of the line stays open: without it the other end reads as hung up until
  // the program has opened the port.
  {
    termios raw{};
    ::cfmakeraw(&raw);
    ::tcsetattr(master, TCSANOW, &raw);
  }
  auto program = start({"serial", "--port", name});
  session s(master);
  // On a serial line the host's first FLAGS message says that it is there.
  ASSERT_GE(qor_poll(&s.t, 30000), 1);
  EXPECT_EQ(qor_ping(&s.t, 9), QOR_OK);
  EXPECT_EQ(qor_open(&s.t, "Serial", QOR_MODE_RECORD), 1);
  program.send_signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
  ::close(slave);
}

// Answers no real host gives, from a scripted one: each error has its own code, and FLAGS between
// a request and its answer are taken in, never taken for the answer.
TEST_F(TargetLibrary, ErrorsAreToldApart) {
  sim::tcp_listener host("127.0.0.1", 0);
  session s(qor_posix_tcp_connect("127.0.0.1", host.port()));
  auto peer = host.accept();
  std::uint8_t request[HEADER_SIZE];
  const auto flags = [](std::uint32_t set, std::uint32_t clear) {
    bytes m(HEADER_SIZE);
    message_header{CMD_FLAGS, set, clear, 0}.store(m.data());
    return m;
  };
  std::atomic<bool> may_close{false};
  std::thread script([&] {
    // 1: FLAGS twice, then the PING's answer.
    ASSERT_TRUE(peer.recv_exact(request));
    peer.send(concat({flags(QOR_FLAG_ALIVE | 1, 0), flags(QOR_FLAG_ALIVE, 1), make_ping_response(3)}));
    // 2: a READ answered with more than was asked for.
    ASSERT_TRUE(peer.recv_exact(request));
    bytes big(HEADER_SIZE + 8, 0);
    message_header{CMD_READ, 1, 0, 8}.store(big.data());
    peer.send(big);
    // 3: a PING answered as if it were an OPEN.
    ASSERT_TRUE(peer.recv_exact(request));
    peer.send(make_open_response(1, 1));
    // 4: a PING not answered at all; the host goes only once the target has given up on it.
    ASSERT_TRUE(peer.recv_exact(request));
    EXPECT_TRUE(wait_until([&] { return may_close.load(); }));
    peer = sim::link_stream();
  });
  EXPECT_EQ(qor_ping(&s.t, 3), QOR_OK);
  EXPECT_EQ(s.seen.messages.size(), 2u);
  std::uint32_t set = 0, clear = 0;
  EXPECT_EQ(qor_flags_pending(&s.t, &set, &clear), 1);
  EXPECT_EQ(set, QOR_FLAG_ALIVE) << "the later FLAGS cleared user flag 0 again";
  EXPECT_EQ(clear, 1u);
  std::uint8_t buf[4];
  int ended = 0;
  EXPECT_EQ(qor_read(&s.t, 1, buf, sizeof buf, &ended), QOR_ERR_PROTOCOL);
  EXPECT_EQ(qor_ping(&s.t, 4), QOR_ERR_PROTOCOL);
  // No answer: the wait ends at the context's timeout. The host is gone only after it.
  s.t.timeout_ms = 300;
  EXPECT_EQ(qor_ping(&s.t, 5), QOR_ERR_TIMEOUT);
  may_close = true;
  script.join();
  s.t.timeout_ms = 10000;
  EXPECT_EQ(qor_ping(&s.t, 6), QOR_ERR_LINK);
  EXPECT_EQ(qor_open(&s.t, "", QOR_MODE_RECORD), QOR_ERR_ARGUMENT);
  EXPECT_EQ(qor_open(&s.t, "x", 7), QOR_ERR_ARGUMENT);
}
