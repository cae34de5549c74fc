// Load on the real program: many connections at once, and many short ones in a row. Afterwards
// its descriptors, threads and resident memory are back where they were.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "sim/target_client.hpp"
#include "support/test_support.hpp"

using namespace durid;
using namespace durid::test;
using durid::sim::link_stream;
using durid::sim::target_client;

TEST(Load, ManyConnectionsLeaveNothingBehind) {
  temp_dir dir;
  // Thousands of log lines: they go to a file, not through a pipe nobody reads while the load runs.
  const auto log_path = dir.path() / "load.log";
  child_process p({"/bin/bash", "-c", "exec \"$0\" socket --ipaddr 127.0.0.1 --port 0 --log \"$1\" > /dev/null 2>&1",
                   DURID_PROGRAM_PATH, log_path.string()},
                  dir.path());
  const auto port = listening_port_in_log(log_path);
  ASSERT_NE(port, 0);

  // One full cycle first, so that what is set up once (log, first stream, loop) is in the baseline.
  const auto cycle = [&](const std::string& name) {
    target_client c(link_stream::connect("127.0.0.1", port));
    const auto sid = c.open(name, STREAM_MODE_WRITE);
    ASSERT_NE(sid, 0u);
    c.write(sid, make_record(1, 256, 7));
    c.close(sid);
    EXPECT_EQ(c.ping(1), 1u);
  };
  cycle("Warm");
  const auto settled = [&](const process_usage& base) {
    return wait_until([&] {
      const auto now = usage_of(p.pid());
      return now.fds <= base.fds && now.threads <= base.threads;
    });
  };
  const process_usage base = usage_of(p.pid());

  const auto load = [&] {
    {
      // 64 at once, each with an open recording stream and its writer.
      std::vector<target_client> clients;
      std::vector<std::uint32_t> sids;
      for (int i = 0; i < 64; ++i) {
        clients.emplace_back(link_stream::connect("127.0.0.1", port));
        sids.push_back(clients.back().open(fmt::format("C{}", i), STREAM_MODE_WRITE));
        ASSERT_NE(sids.back(), 0u);
      }
      for (std::size_t i = 0; i < clients.size(); ++i) clients[i].write(sids[i], make_record(2, 4096, 1));
      for (auto& c : clients) EXPECT_EQ(c.ping(2), 2u);
      EXPECT_GE(usage_of(p.pid()).threads, base.threads + 64) << "a writer per stream";
    } // all 64 disconnect: their streams close with them
    EXPECT_TRUE(settled(base)) << "after 64 at once";
    for (int i = 0; i < 1000; ++i) {
      if (i % 10 == 0) {
        cycle("Cycle");
      } else {
        target_client c(link_stream::connect("127.0.0.1", port));
        EXPECT_EQ(c.ping(static_cast<std::uint32_t>(i)), static_cast<std::uint32_t>(i));
      }
    }
    EXPECT_TRUE(settled(base)) << "after 1000 cycles";
  };
  // Descriptors and threads come back exactly. Memory: the allocator keeps what the first round
  // made it take (thread arenas of 64 writers); a second round must not add to it.
  load();
  const auto after_first = usage_of(p.pid());
  load();
  const auto after_second = usage_of(p.pid());
  std::printf("resident: %zu KiB at the start, %zu after one round, %zu after two\n", base.resident >> 10,
              after_first.resident >> 10, after_second.resident >> 10);
#ifndef DURID_SANITIZED
  // Sanitizer runtimes keep freed memory in quarantine and history: only plain builds can tell.
  EXPECT_LT(after_second.resident, after_first.resident + (4u << 20))
      << base.resident << " -> " << after_first.resident << " -> " << after_second.resident;
#endif

  p.send_signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
}
