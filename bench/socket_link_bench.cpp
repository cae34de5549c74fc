// The socket link on loopback, each figure against a minimal baseline in the same run:
//  (a) recording through the link into record files, against a raw sink that writes what it reads
//      to a file, fed the same bytes;
//  (b) PING round trips, against a minimal echo server;
//  (c) playback with one 64 KiB READ in flight, as a target plays, against a bare blocking server
//      that answers each READ by pread-ing the next bytes of the file.
//   bench_socket_link [MiB per recording case, default 512] [only: record, many, mixed, ping, play,
//   play-memory or play-many]

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "bench_util.hpp"
#include "links/socket_link.hpp"
#include "sim/target_client.hpp"
#include "stream/log.hpp"
#include "stream/manager.hpp"

using namespace durid;
using namespace durid::sim;

namespace {

// The manager and the server link on a loop thread of their own.
class server {
public:
  explicit server(const std::filesystem::path& dir) : _dir(dir) {
    auto s = bench::quiet_manager_settings(dir);
    _mgr = std::make_unique<vedad_manager>(std::move(s));
    // Take a free port first, then hand it to the link.
    { tcp_listener probe("127.0.0.1", 0); _port = probe.port(); }
    socket_link_settings link;
    link.ip = "127.0.0.1";
    link.port = _port;
    asio::co_spawn(_loop, vedad_server_socket_run_supervised(link, *_mgr), asio::detached);
    _thread = std::thread([this] { _loop.run(); });
  }
  ~server() {
    _loop.stop();
    _thread.join();
    _mgr->shutdown();
  }
  std::uint16_t port() const { return _port; }
  vedad_manager& manager() { return *_mgr; }
  // Removes what the named streams recorded, after a round, as the raw sinks remove theirs: files
  // left behind would be written back to disk during the next rounds, on the same two cores.
  void remove_recordings(const std::vector<std::string>& streams) {
    std::vector<std::filesystem::path> doomed;
    for (const auto& entry : std::filesystem::directory_iterator(_dir)) {
      const auto file = entry.path().filename().string();
      for (const auto& s : streams)
        if (file.starts_with(s + ".")) doomed.push_back(entry.path());
    }
    for (const auto& p : doomed) std::filesystem::remove(p);
  }
  target_client connect() {
    for (int attempt = 0;; ++attempt) {
      try {
        return target_client(link_stream::connect("127.0.0.1", _port));
      } catch (const std::system_error&) {
        if (attempt > 1000) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // the link is still starting
      }
    }
  }

private:
  std::filesystem::path _dir;
  std::unique_ptr<vedad_manager> _mgr;
  asio::io_context _loop;
  std::thread _thread;
  std::uint16_t _port = 0;
};

// WRITE requests for `count` records of `record_size` bytes, in send batches of about 1 MiB.
std::vector<bytes> write_batches(std::uint32_t sid, std::size_t record_size, std::size_t count) {
  const auto one = [&](std::uint32_t i) {
    bytes record(record_size, static_cast<std::uint8_t>(i));
    store_u32(record.data(), i);
    store_u32(record.data() + 4, static_cast<std::uint32_t>(record_size - 8));
    return make_write_request(sid, record);
  };
  std::vector<bytes> batches(1);
  for (std::size_t i = 0; i < count; ++i) {
    if (batches.back().size() >= (1 << 20)) batches.emplace_back();
    const auto r = one(static_cast<std::uint32_t>(i % 16));
    batches.back().insert(batches.back().end(), r.begin(), r.end());
  }
  return batches;
}

double record_through_link(server& srv, std::size_t record_size, std::size_t count) {
  auto c = srv.connect();
  const auto sid = c.open("Bench", STREAM_MODE_WRITE);
  const auto batches = write_batches(sid, record_size, count);
  bench::stopwatch clock;
  for (const auto& b : batches) c.send_raw(b);
  c.close(sid);
  c.ping(1); // answered once the CLOSE has put every byte into the file
  const double t = clock.seconds();
  srv.remove_recordings({"Bench"});
  return t;
}

double record_raw_sink(const std::filesystem::path& dir, std::size_t record_size, std::size_t count) {
  tcp_listener listener("127.0.0.1", 0);
  const auto batches = write_batches(1, record_size, count);
  std::thread sink([&] {
    auto s = listener.accept();
    const auto path = dir / "raw.bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    std::vector<std::uint8_t> chunk(256 * 1024);
    for (;;) {
      const ssize_t n = ::recv(s.fd(), chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      std::fwrite(chunk.data(), 1, static_cast<std::size_t>(n), f);
    }
    std::fclose(f);
  });
  auto c = link_stream::connect("127.0.0.1", listener.port());
  bench::stopwatch clock;
  for (const auto& b : batches) c.send(b);
  c.shutdown_send();
  sink.join();
  const double t = clock.seconds();
  std::filesystem::remove(dir / "raw.bin");
  return t;
}

// Several streams at once: one connection per stream, each on its own thread.
double record_many_through_link(server& srv, int streams, std::size_t record_size, std::size_t count) {
  std::vector<std::thread> targets;
  std::vector<target_client> clients;
  std::vector<std::uint32_t> sids;
  std::vector<std::vector<bytes>> batches;
  std::vector<std::string> names;
  for (int i = 0; i < streams; ++i) {
    clients.push_back(srv.connect());
    names.push_back("Many" + std::to_string(i));
    sids.push_back(clients.back().open(names.back(), STREAM_MODE_WRITE));
    batches.push_back(write_batches(sids.back(), record_size, count));
  }
  bench::stopwatch clock;
  for (int i = 0; i < streams; ++i)
    targets.emplace_back([&, i] {
      auto& c = clients[static_cast<std::size_t>(i)];
      for (const auto& b : batches[static_cast<std::size_t>(i)]) c.send_raw(b);
      c.close(sids[static_cast<std::size_t>(i)]);
      c.ping(1);
    });
  for (auto& t : targets) t.join();
  const double t = clock.seconds();
  srv.remove_recordings(names);
  return t;
}

double record_many_raw_sink(const std::filesystem::path& dir, int streams, std::size_t record_size, std::size_t count) {
  tcp_listener listener("127.0.0.1", 0);
  std::vector<std::vector<bytes>> batches;
  for (int i = 0; i < streams; ++i) batches.push_back(write_batches(static_cast<std::uint32_t>(i + 1), record_size, count));
  std::vector<std::thread> sinks, targets;
  std::vector<link_stream> ends;
  std::vector<link_stream> accepted;
  for (int i = 0; i < streams; ++i) { // one at a time: the listener's backlog is short
    ends.push_back(link_stream::connect("127.0.0.1", listener.port()));
    accepted.push_back(listener.accept());
  }
  bench::stopwatch clock;
  for (int i = 0; i < streams; ++i) {
    sinks.emplace_back([&, i] {
      FILE* f = std::fopen((dir / ("raw" + std::to_string(i) + ".bin")).c_str(), "wb");
      std::vector<std::uint8_t> chunk(256 * 1024);
      for (;;) {
        const ssize_t n = ::recv(accepted[static_cast<std::size_t>(i)].fd(), chunk.data(), chunk.size(), 0);
        if (n <= 0) break;
        std::fwrite(chunk.data(), 1, static_cast<std::size_t>(n), f);
      }
      std::fclose(f);
    });
    targets.emplace_back([&, i] {
      for (const auto& b : batches[static_cast<std::size_t>(i)]) ends[static_cast<std::size_t>(i)].send(b);
      ends[static_cast<std::size_t>(i)].shutdown_send();
    });
  }
  for (auto& t : targets) t.join();
  for (auto& t : sinks) t.join();
  const double t = clock.seconds();
  for (int i = 0; i < streams; ++i) std::filesystem::remove(dir / ("raw" + std::to_string(i) + ".bin"));
  return t;
}

// The target's own shape: several streams interleaved over one connection, one WRITE per record,
// the streams taking turns.
std::vector<bytes> interleaved_batches(const std::vector<std::uint32_t>& sids, std::size_t record_size, std::size_t count) {
  std::vector<bytes> batches(1);
  for (std::size_t i = 0; i < count; ++i) {
    for (const auto sid : sids) {
      if (batches.back().size() >= (1 << 20)) batches.emplace_back();
      bytes record(record_size, static_cast<std::uint8_t>(i));
      store_u32(record.data(), static_cast<std::uint32_t>(i));
      store_u32(record.data() + 4, static_cast<std::uint32_t>(record_size - 8));
      const auto r = make_write_request(sid, record);
      batches.back().insert(batches.back().end(), r.begin(), r.end());
    }
  }
  return batches;
}

double record_interleaved_through_link(server& srv, int streams, std::size_t record_size, std::size_t count) {
  auto c = srv.connect();
  std::vector<std::uint32_t> sids;
  std::vector<std::string> names;
  for (int i = 0; i < streams; ++i) {
    names.push_back("Mixed" + std::to_string(i));
    sids.push_back(c.open(names.back(), STREAM_MODE_WRITE));
  }
  const auto batches = interleaved_batches(sids, record_size, count);
  bench::stopwatch clock;
  for (const auto& b : batches) c.send_raw(b);
  for (const auto sid : sids) c.close(sid);
  c.ping(1); // answered once every CLOSE has put every byte into its file
  const double t = clock.seconds();
  srv.remove_recordings(names);
  return t;
}

// The least a server must do with the same bytes: cut the WRITE requests and append each payload
// to its stream's file, on one thread.
double record_interleaved_raw_sink(const std::filesystem::path& dir, int streams, std::size_t record_size, std::size_t count) {
  tcp_listener listener("127.0.0.1", 0);
  std::vector<std::uint32_t> sids;
  for (int i = 0; i < streams; ++i) sids.push_back(static_cast<std::uint32_t>(i + 1));
  const auto batches = interleaved_batches(sids, record_size, count);
  std::thread sink([&] {
    auto s = listener.accept();
    std::vector<FILE*> files;
    for (int i = 0; i < streams; ++i) files.push_back(std::fopen((dir / ("mixed" + std::to_string(i) + ".bin")).c_str(), "wb"));
    std::vector<std::uint8_t> buf(256 * 1024 + 65536);
    std::size_t held = 0;
    for (;;) {
      const ssize_t n = ::recv(s.fd(), buf.data() + held, buf.size() - held, 0);
      if (n <= 0) break;
      held += static_cast<std::size_t>(n);
      std::size_t at = 0;
      while (held - at >= HEADER_SIZE) {
        const auto h = message_header::parse(byte_view(buf).subspan(at, HEADER_SIZE));
        if (held - at < HEADER_SIZE + h.length) break;
        std::fwrite(buf.data() + at + HEADER_SIZE, 1, h.length, files[h.word1 - 1]);
        at += HEADER_SIZE + h.length;
      }
      std::memmove(buf.data(), buf.data() + at, held - at);
      held -= at;
    }
    for (FILE* f : files) std::fclose(f);
  });
  auto c = link_stream::connect("127.0.0.1", listener.port());
  bench::stopwatch clock;
  for (const auto& b : batches) c.send(b);
  c.shutdown_send();
  sink.join();
  const double t = clock.seconds();
  for (int i = 0; i < streams; ++i) std::filesystem::remove(dir / ("mixed" + std::to_string(i) + ".bin"));
  return t;
}

double ping_link(server& srv, int count) {
  auto c = srv.connect();
  c.ping(0);
  bench::stopwatch clock;
  for (int i = 0; i < count; ++i) c.ping(static_cast<std::uint32_t>(i));
  return clock.seconds() / count;
}

double ping_echo(int count) {
  tcp_listener listener("127.0.0.1", 0);
  std::thread echo([&] {
    auto s = listener.accept();
    std::uint8_t m[HEADER_SIZE];
    while (s.recv_exact(m)) s.send(m);
  });
  {
    auto c = link_stream::connect("127.0.0.1", listener.port());
    std::uint8_t m[HEADER_SIZE] = {5};
    c.send(m);
    c.recv_exact(m);
    bench::stopwatch clock;
    for (int i = 0; i < count; ++i) {
      c.send(make_ping_request(static_cast<std::uint32_t>(i)));
      c.recv_exact(m);
    }
    const double t = clock.seconds() / count;
    c.shutdown_send();
    echo.join();
    return t;
  }
}

// The target's way of playing back: one READ of 64 KiB in flight, the next sent when it is answered.
std::size_t play_one_read_at_a_time(target_client& c, std::uint32_t sid) {
  std::size_t got = 0;
  for (;;) {
    const auto r = c.read(sid, 65536);
    got += r.data.size();
    if (r.end) return got;
  }
}

double play_through_link(server& srv, std::size_t file_size) {
  srv.manager().flags().apply(QOR_FLAG_MASK_PLAYBACK_MODE, 0);
  auto c = srv.connect();
  bench::stopwatch clock;
  const auto sid = c.open("Play", STREAM_MODE_READ);
  if (sid == 0) std::abort();
  const std::size_t got = play_one_read_at_a_time(c, sid);
  c.close(sid);
  const double t = clock.seconds();
  srv.manager().flags().apply(0, QOR_FLAG_MASK_PLAYBACK_MODE);
  if (got != file_size) std::abort();
  return t;
}

// The least a server must do for the same client: answer each READ by pread-ing the next bytes of
// the file and sending them, blocking, on one thread.
double play_bare_read_server(const std::filesystem::path& file, std::size_t file_size) {
  tcp_listener listener("127.0.0.1", 0);
  std::thread server([&] {
    auto s = listener.accept();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::uint8_t request[HEADER_SIZE];
    bytes response;
    off_t offset = 0;
    while (s.recv_exact(request)) {
      const auto h = message_header::parse(request);
      if (h.cmd == CMD_OPEN) {
        s.send(make_open_response(1, STREAM_MODE_READ));
        bytes name(h.length);
        s.recv_exact(name);
      } else if (h.cmd == CMD_READ) {
        response.resize(HEADER_SIZE + h.word2);
        const ssize_t n = ::pread(fd, response.data() + HEADER_SIZE, h.word2, offset);
        const auto len = static_cast<std::uint32_t>(std::max<ssize_t>(n, 0));
        offset += len;
        message_header{CMD_READ, h.word1, len == 0 ? 1u : 0u, len}.store(response.data());
        s.send(byte_view(response).first(HEADER_SIZE + len));
      } else if (h.cmd == CMD_CLOSE) {
        break;
      }
    }
    ::close(fd);
  });
  target_client c(link_stream::connect("127.0.0.1", listener.port()));
  bench::stopwatch clock;
  const auto sid = c.open("Play", STREAM_MODE_READ);
  const std::size_t got = play_one_read_at_a_time(c, sid);
  c.close(sid);
  const double t = clock.seconds();
  server.join();
  if (got != file_size) std::abort();
  return t;
}

// Samples this process's resident memory every few milliseconds while it lives; the peak above
// what it was at the start.
class resident_watch {
public:
  resident_watch() : _base(bench::resident_bytes()), _thread([this] {
    while (!_done) {
      _peak = std::max<std::size_t>(_peak, bench::resident_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }) {}
  ~resident_watch() { stop(); }
  double peak_mib() {
    stop();
    return _peak > _base ? static_cast<double>(_peak - _base) / (1 << 20) : 0.0;
  }

private:
  void stop() {
    _done = true;
    if (_thread.joinable()) _thread.join();
  }
  std::size_t _base;
  std::atomic<std::size_t> _peak{0};
  std::atomic<bool> _done{false};
  std::thread _thread;
};

// A file of 64 KiB records; rewritten only when it is not there yet with this size.
void make_play_file(const std::filesystem::path& path, std::size_t size) {
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) == size) return;
  FILE* f = std::fopen(path.c_str(), "wb");
  bytes record(65536, 0x3C);
  store_u32(record.data() + 4, 65536 - 8);
  for (std::size_t done = 0; done < size; done += record.size()) {
    store_u32(record.data(), static_cast<std::uint32_t>(done / 65536));
    std::fwrite(record.data(), 1, record.size(), f);
  }
  std::fclose(f);
}

// Streams played together over one connection, as a target does: one 64 KiB READ in flight,
// the streams taking turns. Returns seconds.
double play_many_through_link(server& srv, int streams, std::size_t file_size) {
  srv.manager().flags().apply(QOR_FLAG_MASK_PLAYBACK_MODE, 0);
  auto c = srv.connect();
  bench::stopwatch clock;
  std::vector<std::uint32_t> sids;
  for (int i = 0; i < streams; ++i) sids.push_back(c.open("Many" + std::to_string(i), STREAM_MODE_READ));
  std::vector<bool> done(streams, false);
  std::size_t got = 0;
  for (int left = streams; left > 0;) {
    for (int i = 0; i < streams; ++i) {
      if (done[i]) continue;
      const auto r = c.read(sids[i], 65536);
      got += r.data.size();
      if (r.end) {
        done[i] = true;
        --left;
      }
    }
  }
  for (const auto sid : sids) c.close(sid);
  const double t = clock.seconds();
  srv.manager().flags().apply(0, QOR_FLAG_MASK_PLAYBACK_MODE);
  if (got != file_size * streams) std::abort();
  return t;
}

} // namespace

int main(int argc, char** argv) {
  vedad_log().set_level(spdlog::level::warn); // the link's own lines would drown the figures
  const double mib = argc > 1 ? std::atof(argv[1]) : 512.0;
  const auto total = static_cast<std::size_t>(mib * (1 << 20));
  // One case alone, to profile it.
  const std::string only = argc > 2 ? argv[2] : "";
  const auto runs = [&](const char* name) { return only.empty() || only == name; };
  bench::scratch_dir dir;
  server srv(dir.path);

  std::printf("Socket link on loopback (best of 3 for each figure)\n");
  for (std::size_t record_size : {std::size_t{65536}, std::size_t{64}}) {
    if (!runs("record")) break;
    const std::size_t count = total / record_size / (record_size < 1024 ? 4 : 1);
    const auto [ours, raw] = bench::side_by_side(3, [&] { return record_through_link(srv, record_size, count); },
                                                 [&] { return record_raw_sink(dir.path, record_size, count); });
    const double bytes_sent = static_cast<double>(count) * (record_size + HEADER_SIZE);
    std::printf("record %6zu B: link %10.3g records/s %8.1f MB/s | raw sink %8.1f MB/s | ratio %.2f\n", record_size,
                count / ours, bytes_sent / ours / 1e6, bytes_sent / raw / 1e6, raw / ours);
    bench::report_row(record_size > 1024 ? "socket: record 64 KiB records vs raw sink" : "socket: record 64 B records vs raw sink",
                      bytes_sent / ours / 1e6, bytes_sent / raw / 1e6, "MB/s");
  }

  if (runs("many")) {
    constexpr int streams = 8;
    constexpr std::size_t record_size = 4096;
    const std::size_t count = total / record_size / streams / 2;
    const auto [ours, raw] = bench::side_by_side(3, [&] { return record_many_through_link(srv, streams, record_size, count); },
                                                 [&] { return record_many_raw_sink(dir.path, streams, record_size, count); });
    const double bytes_sent = static_cast<double>(streams) * count * (record_size + HEADER_SIZE);
    std::printf("record %d streams at once, 4 KiB records: link %8.1f MB/s | raw sinks %8.1f MB/s | ratio %.2f\n", streams,
                bytes_sent / ours / 1e6, bytes_sent / raw / 1e6, raw / ours);
    bench::report_row("socket: 8 streams at once, 4 KiB records vs raw sinks", bytes_sent / ours / 1e6,
                      bytes_sent / raw / 1e6, "MB/s");
  }

  if (runs("mixed")) {
    constexpr int streams = 8;
    for (std::size_t record_size : {std::size_t{4096}, std::size_t{64}}) {
      const std::size_t count = total / record_size / streams / (record_size < 1024 ? 8 : 2);
      const auto [ours, raw] =
          bench::side_by_side(3, [&] { return record_interleaved_through_link(srv, streams, record_size, count); },
                              [&] { return record_interleaved_raw_sink(dir.path, streams, record_size, count); });
      const double bytes_sent = static_cast<double>(streams) * count * (record_size + HEADER_SIZE);
      std::printf("record %d streams over one connection, %zu B records: link %8.1f MB/s | raw sink to %d files %8.1f "
                  "MB/s | ratio %.2f\n",
                  streams, record_size, bytes_sent / ours / 1e6, streams, bytes_sent / raw / 1e6, raw / ours);
      bench::report_row(record_size > 1024 ? "socket: 8 streams over one connection, 4 KiB records vs raw sink"
                                           : "socket: 8 streams over one connection, 64 B records vs raw sink",
                        bytes_sent / ours / 1e6, bytes_sent / raw / 1e6, "MB/s");
    }
  }

  if (runs("ping")) {
    const int pings = 20000;
    const auto [ping, echo] = bench::side_by_side(3, [&] { return ping_link(srv, pings); }, [&] { return ping_echo(pings); });
    std::printf("PING round trip: link %.1f us | echo server %.1f us | ratio (link/echo) %.2f\n", ping * 1e6, echo * 1e6,
                ping / echo);
    bench::report_row("socket: PING round trip vs logging echo server", ping * 1e6, echo * 1e6, "us", false);
  }

  if (runs("play")) {
    // A played file of records, 64 KiB each.
    const std::size_t file_size = total / 65536 * 65536;
    make_play_file(dir.path / "Play.0.qor", file_size);
    // Without a play list each playback set takes the next numbered file: give each round its own.
    for (int i = 1; i < 3; ++i) std::filesystem::copy_file(dir.path / "Play.0.qor", dir.path / ("Play." + std::to_string(i) + ".qor"));
    const auto [play, bare] = bench::side_by_side(3, [&] { return play_through_link(srv, file_size); },
                                                  [&] { return play_bare_read_server(dir.path / "Play.0.qor", file_size); });
    std::printf("playback, one 64 KiB READ in flight: link %8.1f MB/s | bare READ server %8.1f MB/s | ratio %.2f\n",
                file_size / play / 1e6, file_size / bare / 1e6, bare / play);
    bench::report_row("socket: playback, 64 KiB READs vs bare READ server", file_size / play / 1e6, file_size / bare / 1e6, "MB/s");
  }

  if (runs("play-memory")) {
    // A played stream holds its reader's read-ahead, not the file: a 2 GiB file, played as above.
    const std::size_t file_size = std::size_t{2} << 30;
    bench::scratch_dir own;
    make_play_file(own.path / "Play.0.qor", file_size);
    server fresh(own.path); // its first playback set takes Play.0.qor
    double peak = 0;
    {
      resident_watch watch;
      play_through_link(fresh, file_size);
      peak = watch.peak_mib();
    }
    std::printf("playing a 2 GiB file: resident peak +%.0f MiB (aim: at most 64 MiB)\n", peak);
    bench::report_row("socket: resident playing a 2 GiB file vs 64 MiB aim", peak, 64, "MiB", false);
  }

  if (runs("play-many")) {
    // Eight 256 MiB files played at once over one connection, against eight bare READ servers
    // each serving its own client on its own thread.
    constexpr int streams = 8;
    const std::size_t file_size = std::size_t{256} << 20;
    bench::scratch_dir own;
    for (int i = 0; i < streams; ++i) make_play_file(own.path / ("Many" + std::to_string(i) + ".0.qor"), file_size);
    server fresh(own.path); // its first playback set takes the .0 files
    double peak = 0;
    double ours = 0;
    {
      resident_watch watch;
      ours = play_many_through_link(fresh, streams, file_size);
      peak = watch.peak_mib();
    }
    const double bare = bench::best_of(3, [&] {
      bench::stopwatch clock;
      std::vector<std::thread> servers;
      for (int i = 0; i < streams; ++i)
        servers.emplace_back([&, i] { play_bare_read_server(own.path / ("Many" + std::to_string(i) + ".0.qor"), file_size); });
      for (auto& t : servers) t.join();
      return clock.seconds();
    });
    const double total_bytes = static_cast<double>(file_size) * streams;
    std::printf("8 played streams over one connection: link %8.1f MB/s, resident peak +%.0f MiB | 8 bare READ servers "
                "%8.1f MB/s | ratio %.2f\n",
                total_bytes / ours / 1e6, peak, total_bytes / bare / 1e6, bare / ours);
    bench::report_row("socket: 8 streams played over one connection vs 8 bare READ servers", total_bytes / ours / 1e6,
                      total_bytes / bare / 1e6, "MB/s");
    bench::report_row("socket: resident playing 8 x 256 MiB at once vs 512 MiB aim", peak, 512, "MiB", false);
  }
  return 0;
}
