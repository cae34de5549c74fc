// qorfile's indexing against `qor info` on the same file: a 1 GiB file of 64-byte records
// (16.8 M records), each tool run as a process of its own, interpreter start-up included.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <string>

#include "bench_util.hpp"

using namespace durid;

namespace {

// Writes a 1 GiB file of 64-byte records, then times a Python command that opens it with qorfile
// against `qor info` on the same file, in alternating rounds with the best of three kept.
// run_seconds times one shell command through std::system and ends the program on a nonzero
// status, so a failed Python assertion stops the bench.
double run_seconds(const std::string& command) {
  bench::stopwatch clock;
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return clock.seconds();
}

} // namespace

int main() {
  bench::scratch_dir dir;
  const auto path = (dir.path / "Small.0.qor").string();
  // COUNT = 2^30 / 64 = 16,777,216 records.
  constexpr std::size_t RECORD = 64, COUNT = (std::size_t{1} << 30) / RECORD;
  {
    // 16384 records make a 1 MiB chunk; the write loop steps 16384 records at a time, so 1024
    // writes fill exactly 1 GiB.
    std::vector<std::uint8_t> chunk(RECORD * 16384);
    for (std::size_t i = 0; i < chunk.size(); i += RECORD) {
      // The size field is 56, the data after the 8-byte header; the timestamps restart at 0 in
      // every chunk because the chunk is reused.
      const std::uint32_t ts = static_cast<std::uint32_t>(i / RECORD), size = RECORD - 8;
      std::memcpy(&chunk[i], &ts, 4);
      std::memcpy(&chunk[i + 4], &size, 4);
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    for (std::size_t done = 0; done < COUNT; done += chunk.size() / RECORD) std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fclose(f);
  }
  const std::string qor = std::string(QOR_PATH) + " info " + path + " > /dev/null";
  const std::string py = "PYTHONPATH=" + std::string(QORFILE_DIR) + " /usr/bin/python3 -c 'import qorfile, sys; r = qorfile.open(sys.argv[1]); "
                         "assert len(r) == " + std::to_string(COUNT) + " and len(r.timestamps) == len(r)' " + path;
  // The ratio base / ours is above 1 when qorfile is faster.
  const auto [ours, base] = bench::side_by_side(3, [&] { return run_seconds(py); }, [&] { return run_seconds(qor); });
  std::printf("indexing 1 GiB of 64-byte records: qorfile.open %.2f s | qor info %.2f s | ratio %.2f\n", ours, base, base / ours);
  bench::report_row("python: qorfile.open of 1 GiB, 64 B records vs qor info", ours, base, "s", false);
  return 0;
}
