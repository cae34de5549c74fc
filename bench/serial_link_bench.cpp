// The serial link through a pseudo-terminal: records of 64 data bytes written by the target's end
// and recorded into a record file, against a bare reader of the same line that writes what it
// reads to a file, fed the same bytes, in the same run. A pseudo-terminal ignores the baud rate, so
// the rates below differ only in the setting the link applies, not in the speed of the line.
//   bench_serial_link [records, default 200000]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench_util.hpp"
#include "links/serial_link.hpp"
#include "sim/target_client.hpp"
#include "stream/log.hpp"
#include "stream/manager.hpp"

using namespace durid;
using namespace durid::sim;

namespace {

constexpr std::uint32_t DATA_SIZE = 64;

std::vector<bytes> write_batches(std::uint32_t sid, std::size_t count) {
  std::vector<bytes> batches(1);
  for (std::size_t i = 0; i < count; ++i) {
    if (batches.back().size() >= (64 << 10)) batches.emplace_back();
    const auto r = make_write_request(sid, make_sim_record(1, 0, static_cast<std::uint32_t>(i), DATA_SIZE));
    batches.back().insert(batches.back().end(), r.begin(), r.end());
  }
  return batches;
}

// Seconds from the first byte sent to the CLOSE having put every record into the file.
double through_link(const std::filesystem::path& dir, std::int64_t baudrate, std::size_t count) {
  auto ms = bench::quiet_manager_settings(dir);
  vedad_manager mgr(std::move(ms));
  const std::string tty = (dir / "ttyBENCH").string();
  std::string server_end;
  target_client c(link_stream::open_pty(server_end, tty));
  serial_link_settings s;
  s.port = tty;
  s.baudrate = baudrate;
  std::thread link([&] { vedad_server_serial_run_supervised(s, mgr); });
  while (!c.wait_flags(100)) {
  }
  const auto sid = c.open("Bench", STREAM_MODE_WRITE);
  const auto batches = write_batches(sid, count);
  bench::stopwatch clock;
  for (const auto& b : batches) c.send_raw(b);
  c.close(sid);
  c.ping(1);
  const double t = clock.seconds();
  mgr.shutdown_requested.set();
  link.join();
  mgr.shutdown();
  std::filesystem::remove(tty);
  return t;
}

double bare_reader(const std::filesystem::path& dir, std::size_t count) {
  std::string server_end;
  auto target = link_stream::open_pty(server_end, "");
  const auto batches = write_batches(1, count);
  std::size_t total = 0;
  for (const auto& b : batches) total += b.size();
  auto line = link_stream::open_serial(server_end);
  bench::stopwatch clock;
  std::thread reader([&] {
    FILE* f = std::fopen((dir / "bare.bin").c_str(), "wb");
    std::vector<std::uint8_t> chunk(16384);
    for (std::size_t got = 0; got < total;) {
      const ssize_t n = ::read(line.fd(), chunk.data(), chunk.size());
      if (n <= 0) break;
      std::fwrite(chunk.data(), 1, static_cast<std::size_t>(n), f);
      got += static_cast<std::size_t>(n);
    }
    std::fclose(f);
  });
  for (const auto& b : batches) target.send(b);
  reader.join();
  const double t = clock.seconds();
  std::filesystem::remove(dir / "bare.bin");
  return t;
}

} // namespace

int main(int argc, char** argv) {
  vedad_log().set_level(spdlog::level::warn);
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  bench::scratch_dir dir;
  std::printf("Serial link through a pseudo-terminal, %u-byte records (best of 3)\n", DATA_SIZE);
  for (const std::int64_t baud : {std::int64_t{115200}, std::int64_t{4000000}}) {
    const auto [ours, bare] = bench::side_by_side(3, [&] { return through_link(dir.path, baud, count); },
                                                  [&] { return bare_reader(dir.path, count); });
    std::printf("%8lld baud: link %10.3g records/s | bare line reader %10.3g records/s | ratio %.2f\n",
                static_cast<long long>(baud), count / ours, count / bare, bare / ours);
    if (baud == 115200) bench::report_row("serial: record 64 B records via a pty vs bare reader", count / ours, count / bare, "rec/s");
  }
  return 0;
}
