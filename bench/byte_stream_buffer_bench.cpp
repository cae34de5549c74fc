// One producer thread and one consumer thread move bytes through a ByteStreamBuffer, against a
// plain memcpy loop over the same bytes in the same run.
//   bench_byte_stream_buffer [GiB to move, default 4]

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "stream/byte_stream_buffer.hpp"

using namespace durid;

namespace {

double through_buffer(ByteStreamBuffer& buf, std::size_t total, std::size_t piece) {
  std::vector<std::uint8_t> src(piece, 0x5A);
  bench::stopwatch clock;
  std::thread producer([&] {
    for (std::size_t moved = 0; moved < total; moved += piece) buf.write(src);
  });
  // The consumer takes up to 1 MiB at a time.
  std::vector<std::uint8_t> dst(1 << 20);
  for (std::size_t got = 0; got < total;) got += buf.read_into(dst).size;
  producer.join();
  return clock.seconds();
}

double plain_memcpy(std::size_t total, std::size_t piece) {
  // The same two copies without the ring: into a 1 GiB area and out again.
  std::vector<std::uint8_t> src(piece, 0x5A);
  std::vector<std::uint8_t> ring(std::size_t{1} << 30);
  std::vector<std::uint8_t> dst(1 << 20);
  bench::stopwatch clock;
  std::size_t pos = 0;
  for (std::size_t moved = 0; moved < total; moved += piece) {
    if (pos + piece > ring.size()) pos = 0;
    std::memcpy(ring.data() + pos, src.data(), piece);
    pos += piece;
    if (pos % dst.size() == 0) std::memcpy(dst.data(), ring.data() + pos - dst.size(), dst.size());
  }
  volatile std::uint8_t sink = dst[0];
  (void)sink;
  return clock.seconds();
}

// A consumer that lags by a steady backlog while `total` bytes pass: the memory the buffer commits
// for it, against the backlog itself.
std::size_t committed_for_backlog(std::size_t total, std::size_t backlog) {
  const std::size_t before = bench::resident_bytes();
  ByteStreamBuffer buf;
  std::vector<std::uint8_t> piece(65536, 0x5A);
  for (std::size_t moved = 0; moved < total; moved += piece.size()) {
    buf.write(piece);
    if (buf.size() >= backlog) buf.read_into(piece);
  }
  return bench::resident_bytes() - before;
}

} // namespace

int main(int argc, char** argv) {
  const double gib = argc > 1 ? std::atof(argv[1]) : 4.0;
  const auto total = static_cast<std::size_t>(gib * (1ull << 30));
  std::printf("ByteStreamBuffer: one producer, one consumer, %.1f GiB per case\n", gib);
  std::printf("(cold: the first GiB through a new buffer, which commits its storage page by page)\n");
  std::printf("%-8s %10s %12s %12s %12s %8s\n", "piece", "cold GB/s", "buffer GB/s", "memcpy GB/s", "pieces/s", "ratio");
  for (std::size_t piece : {std::size_t{65536}, std::size_t{64}}) {
    const std::size_t moved = total / piece * piece;
    const std::size_t first = (std::size_t{1} << 30) / piece * piece;
    ByteStreamBuffer buf;
    const double t_cold = through_buffer(buf, first, piece);
    const double t_buf = through_buffer(buf, moved, piece);
    const double t_cpy = plain_memcpy(moved, piece);
    std::printf("%-8zu %10.2f %12.2f %12.2f %12.3g %8.2f\n", piece, first / t_cold / 1e9, moved / t_buf / 1e9,
                moved / t_cpy / 1e9, moved / piece / t_buf, t_cpy / t_buf);
    bench::report_row(piece > 1024 ? "stream buffer: 64 KiB pieces vs memcpy" : "stream buffer: 64 B pieces vs memcpy",
                      moved / t_buf / 1e9, moved / t_cpy / 1e9, "GB/s");
  }
  {
    constexpr std::size_t backlog = 4 << 20;
    const double committed = static_cast<double>(committed_for_backlog(std::size_t{1} << 30, backlog));
    std::printf("1 GiB through a buffer whose consumer lags 4 MiB behind: %.1f MiB committed\n", committed / (1 << 20));
    bench::report_row("stream buffer: memory for a 4 MiB backlog vs the backlog", committed / (1 << 20),
                      static_cast<double>(backlog) / (1 << 20), "MiB", false);
  }
  return 0;
}
