#pragma once
// Small helpers shared by the bench tools: a stopwatch, best-of rounds, a scratch directory, a
// manager without companions, resident memory.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "stream/manager.hpp"

namespace durid::bench {

class stopwatch {
public:
  stopwatch() : _start(std::chrono::steady_clock::now()) {}
  double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count(); }

private:
  std::chrono::steady_clock::time_point _start;
};

struct scratch_dir {
  std::filesystem::path path;
  scratch_dir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() / ("durid-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The shortest of `rounds` runs of f, which returns seconds: the figure least disturbed by the
// rest of the machine.
template <class F>
double best_of(int rounds, F f) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) best = std::min(best, f());
  return best;
}

// The same for our figure and its baseline, their rounds taken in turns, so that a slow spell of the
// machine falls on both rather than on one of them.
struct best_pair {
  double ours;
  double baseline;
};
template <class F, class G>
best_pair side_by_side(int rounds, F ours, G baseline) {
  best_pair best{1e300, 1e300};
  for (int i = 0; i < rounds; ++i) {
    best.ours = std::min(best.ours, ours());
    best.baseline = std::min(best.baseline, baseline());
  }
  return best;
}

// Settings for a manager in `dir` with no companions: no status thread, monitor or keys.
inline manager_settings quiet_manager_settings(const std::filesystem::path& dir) {
  manager_settings s;
  s.work_dir = dir;
  s.status_bar_factory = status_bar_factory::disabled();
  s.monitor_factory = monitor_factory::disabled();
  s.control_input_factory = control_input_factory::disabled();
  return s;
}

// One row of the table `make bench` prints at the end: our figure, the baseline's measured in the
// same run, and the ratio, oriented so that 1.00 is "as good as the baseline" and above is better.
inline void report_row(const char* what, double ours, double baseline, const char* unit, bool higher_is_better = true) {
  const double ratio = higher_is_better ? ours / baseline : baseline / ours;
  std::printf("@row\t%s\t%.4g %s\t%.4g %s\t%.2f\n", what, ours, unit, baseline, unit, ratio);
}

// Resident set size of this process, in bytes.
inline std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      std::size_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

} // namespace durid::bench
