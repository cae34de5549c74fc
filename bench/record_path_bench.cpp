// The record path: WRITE requests through execute_request to a record file, timed until CLOSE has
// put every byte into the file, against plain write() of the same payloads to a file in the same run.
//   bench_record_path [MiB per case, default 1024] [record sizes, default 65536 64]

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_util.hpp"
#include "stream/log.hpp"
#include "stream/manager.hpp"

using namespace durid;

namespace {

struct figures {
  double seconds;
  std::size_t records;
  std::size_t bytes;
};

std::vector<bytes> make_requests(std::uint32_t sid, std::size_t record_size) {
  // A handful of distinct records, reused: each is one whole record (8-byte header + data).
  std::vector<bytes> requests;
  for (std::uint32_t ts = 0; ts < 16; ++ts) {
    bytes record(record_size, static_cast<std::uint8_t>(ts));
    store_u32(record.data(), ts);
    store_u32(record.data() + 4, static_cast<std::uint32_t>(record_size - 8));
    requests.push_back(make_write_request(sid, record));
  }
  return requests;
}

figures through_manager(const std::filesystem::path& dir, std::size_t record_size, std::size_t count) {
  auto s = bench::quiet_manager_settings(dir);
  vedad_manager mgr(std::move(s));
  const auto open = mgr.execute_request(make_open_request(STREAM_MODE_WRITE, "Bench"));
  const std::uint32_t sid = load_u32(open.data() + 4);
  const auto requests = make_requests(sid, record_size);
  bench::stopwatch clock;
  for (std::size_t i = 0; i < count; ++i) mgr.execute_request(requests[i % requests.size()]);
  mgr.execute_request(make_close_request(sid));
  const double t = clock.seconds();
  mgr.shutdown();
  if (std::filesystem::file_size(dir / "Bench.0.qor") != record_size * count) std::abort();
  return {t, count, record_size * count};
}

figures plain_write(const std::filesystem::path& dir, std::size_t record_size, std::size_t count) {
  const auto requests = make_requests(1, record_size);
  const auto path = dir / "plain.bin";
  bench::stopwatch clock;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& r = requests[i % requests.size()];
    if (::write(fd, r.data() + HEADER_SIZE, record_size) != static_cast<ssize_t>(record_size)) std::abort();
  }
  ::close(fd);
  return {clock.seconds(), count, record_size * count};
}

void report(const char* what, const figures& f) {
  std::printf("  %-34s %12.3g records/s %9.1f MB/s\n", what, f.records / f.seconds, f.bytes / f.seconds / 1e6);
}

} // namespace

int main(int argc, char** argv) {
  vedad_log().set_level(spdlog::level::warn); // the stream notices would drown the figures
  const double mib = argc > 1 ? std::atof(argv[1]) : 1024.0;
  const auto total = static_cast<std::size_t>(mib * (1 << 20));
  bench::scratch_dir dir;
  std::printf("Record path: WRITE requests to a record file in %s, %.0f MiB per case\n", dir.path.parent_path().c_str(), mib);
  std::vector<std::size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {65536, 64};
  for (std::size_t record_size : sizes) {
    const std::size_t count = total / record_size;
    std::printf("%zu B records (%zu):\n", record_size, count);
    // Best of three, alternating, so that neither side pays alone for memory the machine touches
    // for the first time.
    figures ours{1e300, 0, 0}, plain{1e300, 0, 0};
    for (int round = 0; round < 3; ++round) {
      const auto p = plain_write(dir.path, record_size, count);
      std::filesystem::remove(dir.path / "plain.bin");
      const auto o = through_manager(dir.path, record_size, count);
      std::filesystem::remove(dir.path / "Bench.0.qor");
      if (p.seconds < plain.seconds) plain = p;
      if (o.seconds < ours.seconds) ours = o;
    }
    report("execute_request -> record file", ours);
    report("plain write() per record", plain);
    std::printf("  ratio (ours / plain write): %.2f\n", plain.seconds / ours.seconds);
    bench::report_row(record_size > 1024 ? "record path: 64 KiB records vs plain write()" : "record path: 64 B records vs plain write()",
                      ours.bytes / ours.seconds / 1e6, plain.bytes / plain.seconds / 1e6, "MB/s");
  }
  return 0;
}
