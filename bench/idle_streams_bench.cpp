// Resident memory of a manager with 16 open, idle recording streams (each with its 1 GiB buffer
// reserved and its writer thread running).

#include <cstdio>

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
  return 0;
}
