// Resident memory of a manager with 16 open, idle recording streams (each with its 1 GiB buffer
// reserved and its writer thread running).

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "stream/log.hpp"
#include "stream/manager.hpp"

using namespace durid;

int main() {
  vedad_log().set_level(spdlog::level::warn); // the stream notices would drown the figures
  bench::scratch_dir dir;
  const std::size_t before = bench::resident_bytes();
  auto s = bench::quiet_manager_settings(dir.path);
  vedad_manager mgr(std::move(s));
  for (int i = 0; i < 16; ++i) mgr.execute_request(make_open_request(STREAM_MODE_WRITE, "Idle" + std::to_string(i)));
  const std::size_t after = bench::resident_bytes();
  std::printf("Resident memory: %.1f MiB before, %.1f MiB with 16 open idle streams (+%.1f MiB)\n",
              before / 1048576.0, after / 1048576.0, (after - before) / 1048576.0);
  mgr.shutdown();

  // The least a bare program holds for the same: 16 threads, each with its open file, waiting.
  const std::size_t bare_before = bench::resident_bytes();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::thread> idle;
  for (int i = 0; i < 16; ++i)
    idle.emplace_back([&, i] {
      FILE* f = std::fopen((dir.path / ("bare" + std::to_string(i))).c_str(), "wb");
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return done; });
      std::fclose(f);
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::size_t bare_after = bench::resident_bytes();
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  for (auto& t : idle) t.join();
  std::printf("Bare program: +%.1f MiB for 16 idle threads with an open file each\n", (bare_after - bare_before) / 1048576.0);
  bench::report_row("memory: 16 idle open streams vs 16 idle threads with a file", (after - before) / 1048576.0,
                    (bare_after - bare_before) / 1048576.0, "MiB", false);

  // Streams that carried a little: 50 recording streams, 100 bytes written into each and stored.
  {
    bench::scratch_dir small_dir;
    const std::size_t small_before = bench::resident_bytes();
    auto ss = bench::quiet_manager_settings(small_dir.path);
    vedad_manager small(std::move(ss));
    std::vector<std::uint32_t> sids;
    for (int i = 0; i < 50; ++i) {
      const auto r = small.execute_request(make_open_request(STREAM_MODE_WRITE, "Small" + std::to_string(i)));
      sids.push_back(load_u32(r.data() + 4));
    }
    const bytes record = [] {
      bytes r(100, 0x11);
      store_u32(r.data() + 4, 92);
      return r;
    }();
    for (const auto sid : sids) small.execute_request(make_write_request(sid, record));
    // Each writer has taken its record once its file holds it.
    for (int i = 0; i < 50; ++i) {
      const auto path = small_dir.path / ("Small" + std::to_string(i) + ".0.qor");
      std::error_code ec;
      while (std::filesystem::file_size(path, ec) < record.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::size_t small_after = bench::resident_bytes();
    std::printf("Resident memory: +%.1f MiB with 50 open streams that carried 100 bytes each\n",
                (small_after - small_before) / 1048576.0);
    small.shutdown();
    // Against the idle streams' figure scaled to 50: what carrying 100 bytes adds shows as the gap.
    bench::report_row("memory: 50 streams that carried 100 B vs 50 idle open streams", (small_after - small_before) / 1048576.0,
                      (after - before) / 1048576.0 * 50 / 16, "MiB", false);
  }
  return 0;
}
