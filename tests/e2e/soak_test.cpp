// The soak run (`make soak`, not part of `make test`): mixed recording and playback traffic and
// connection churn against the real program for DURID_SOAK_SECONDS; its resident memory,
// descriptors and threads must stay flat. Prints a sample every 10 s.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "sim/target_client.hpp"
#include "stream/flags.hpp"
#include "support/test_support.hpp"

using namespace durid;
using namespace durid::test;
using durid::sim::link_stream;
using durid::sim::target_client;

namespace {


// A monitor command, as the operator's IDE client sends it.
bytes monitor_flags(std::uint32_t set, std::uint32_t clear) {
  bytes b(16, 0);
  store_u32(b.data(), 6);
  store_u32(b.data() + 4, set);
  store_u32(b.data() + 8, clear);
  return b;
}

} // namespace

TEST(Soak, MixedTrafficStaysFlat) {
  const char* seconds_text = std::getenv("DURID_SOAK_SECONDS");
  if (!seconds_text) GTEST_SKIP() << "a soak run: make soak (DURID_SOAK_SECONDS)";
  const double seconds = std::atof(seconds_text);
  temp_dir dir;
  const auto log_path = dir.path() / "soak.log";
  const auto mon_port = free_port();
  child_process p({"/bin/bash", "-c",
                   "exec \"$0\" socket --ipaddr 127.0.0.1 --port 0 --mon-port \"$2\" --log \"$1\" > /dev/null 2>&1",
                   DURID_PROGRAM_PATH, log_path.string(), std::to_string(mon_port)},
                  dir.path());
  const auto port = listening_port_in_log(log_path);
  ASSERT_NE(port, 0);
  link_stream monitor = link_stream::connect("127.0.0.1", mon_port);

  std::mt19937 rng(7);
  const auto switch_playback = [&](target_client& control, bool on) {
    monitor.send(on ? monitor_flags(QOR_FLAG_MASK_PLAYBACK_MODE, 0) : monitor_flags(0, QOR_FLAG_MASK_PLAYBACK_MODE));
    // The change reaches the target in the next FLAGS message.
    ASSERT_TRUE(wait_until([&] {
      control.wait_flags(100);
      const auto& f = control.flags();
      return !f.empty() && ((on ? f.back().header.word1 : f.back().header.word2) & QOR_FLAG_MASK_PLAYBACK_MODE);
    }));
  };

  const auto start = std::chrono::steady_clock::now();
  std::vector<process_usage> samples;
  auto next_sample = start;
  std::uint32_t played = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
    if (std::chrono::steady_clock::now() >= next_sample) {
      samples.push_back(usage_of(p.pid()));
      const auto& u = samples.back();
      std::printf("%5.0f s: resident %zu KiB, %zu descriptors, %zu threads\n",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), u.resident >> 10, u.fds,
                  u.threads);
      std::fflush(stdout);
      next_sample += std::chrono::seconds(10);
    }
    // Recording: four targets at once.
    {
      std::vector<target_client> targets;
      for (int k = 0; k < 4; ++k) {
        targets.emplace_back(link_stream::connect("127.0.0.1", port));
        const auto sid = targets.back().open(fmt::format("R{}", k), STREAM_MODE_WRITE);
        ASSERT_NE(sid, 0u);
        for (std::uint32_t i = 0; i < 500; ++i) targets.back().write(sid, make_record(i, 1 + rng() % 1024, 1));
        targets.back().close(sid);
      }
      for (auto& t : targets) EXPECT_EQ(t.ping(1), 1u);
    }
    // Playback of the next numbered file, read to its end and compared.
    {
      target_client control(link_stream::connect("127.0.0.1", port));
      bytes file;
      for (std::uint32_t i = 0; i < 200; ++i) {
        const auto r = make_record(i, 1 + rng() % 2048, static_cast<std::uint8_t>(i));
        file.insert(file.end(), r.begin(), r.end());
      }
      write_file(dir.path() / fmt::format("P.{}.qor", played), file);
      switch_playback(control, true);
      const auto sid = control.open("P", STREAM_MODE_READ);
      ASSERT_NE(sid, 0u);
      bytes got;
      for (;;) {
        const auto r = control.read(sid, 65536);
        got.insert(got.end(), r.data.begin(), r.data.end());
        if (r.end) break;
      }
      EXPECT_EQ(got, file);
      control.close(sid);
      switch_playback(control, false);
      std::filesystem::remove(dir.path() / fmt::format("P.{}.qor", played));
      ++played;
    }
    // Churn.
    for (int i = 0; i < 20; ++i) {
      target_client c(link_stream::connect("127.0.0.1", port));
      EXPECT_EQ(c.ping(2), 2u);
    }
  }
  samples.push_back(usage_of(p.pid()));
  ASSERT_GE(samples.size(), 3u);
  // Flat: after the first sample (start-up done, allocator warm), nothing grows. A sample may catch
  // the program before it has closed its side of the last connection, so descriptors and threads
  // are judged once it has had the time to.
  const process_usage& first = samples[1];
  const process_usage& last = samples.back();
  EXPECT_TRUE(wait_until([&] {
    const auto now = usage_of(p.pid());
    return now.fds <= first.fds && now.threads <= first.threads;
  })) << first.fds << " descriptors and " << first.threads << " threads at first";
  EXPECT_LT(last.resident, first.resident + (8u << 20)) << first.resident << " -> " << last.resident;
  std::printf("played %u files; resident %zu KiB -> %zu KiB\n", played, first.resident >> 10, last.resident >> 10);
  p.send_signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
}
