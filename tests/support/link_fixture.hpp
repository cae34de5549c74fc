#pragma once
// The manager and the supervised socket link on an event loop of their own thread, driven from the
// test's thread through real loopback sockets.

#include <atomic>
#include <regex>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "links/socket_link.hpp"
#include "sim/target_client.hpp"
#include "stream/interrupt.hpp"
#include "support/loop_runner.hpp"
#include "support/manager_fixture.hpp"

namespace durid::test {

using durid::sim::target_client;
using durid::sim::tcp_listener;
using durid::sim::link_stream;

inline const std::string LISTENING = "DURID-Ideraz listening on ";
inline const std::string CONNECTED = "DODOR-Adevar connected.";
inline const std::string DISCONNECTED = "DODOR-Adevar disconnected.";
inline const std::string RECONNECT_WAIT = "DURID-Ideraz waiting for DODOR-Adevar to reconnect...";
inline const std::string MISMATCH =
    "=== FATAL ERROR === : Data integrity error - protocol mismatch. Restart the DODOR-Adevar.";

class link_fixture : public manager_fixture, protected loop_runner {
protected:
  log_capture log{spdlog::level::debug};

  void SetUp() override {
    clear_interrupt();
    remake([](manager_settings&) {});
  }
  // A manager with other settings, before the link runs.
  template <class Edit>
  void remake(Edit edit) {
    if (mgr) mgr->shutdown();
    auto s = settings();
    s.clock = system_wall_clock; // the FLAGS rate limit runs on real time here
    edit(s);
    make(std::move(s));
  }
  void TearDown() override {
    stop();
    manager_fixture::TearDown();
    clear_interrupt();
  }

  void run(socket_link_settings s) { run_task(vedad_server_socket_run_supervised(std::move(s), *mgr)); }
  // Server mode on a free loopback port; returns the port the link logged.
  std::uint16_t run_server() {
    socket_link_settings s;
    s.ip = "127.0.0.1";
    s.port = 0;
    run(s);
    EXPECT_TRUE(wait_until([&] { return !log.starting_with(LISTENING).empty(); }));
    std::smatch m;
    const std::string line = log.starting_with(LISTENING).front();
    EXPECT_TRUE(std::regex_match(line, m, std::regex(R"(DURID-Ideraz listening on 127\.0\.0\.1:(\d+)\.\.\.)"))) << line;
    return static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  // Client mode towards a target listening on `port` of this machine.
  static socket_link_settings client_of(std::uint16_t port) {
    socket_link_settings s;
    s.ip = "127.0.0.1";
    s.port = port;
    s.connect_mode = true;
    return s;
  }
  target_client connect(std::uint16_t port) {
    target_client c(link_stream::connect("127.0.0.1", port));
    EXPECT_TRUE(wait_until([&] { return log.count(CONNECTED) > connections_seen; }));
    ++connections_seen;
    return c;
  }
  // The connection's remaining messages up to its end: the shutdown FLAGS message must be last.
  static void expect_shutdown_flags_then_end(target_client& c) {
    std::optional<sim::server_message> last;
    while (auto m = c.next_message()) last = m;
    ASSERT_TRUE(last);
    EXPECT_EQ(make_message(last->header.cmd, last->header.word1, last->header.word2), make_shutdown_flags_message());
  }
  std::size_t connections_seen = 0;
};


} // namespace durid::test
