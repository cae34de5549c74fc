// The USB link through the real libusb on a bus that umockdev fakes: 8 KiB WRITE requests recorded
// into a record file, against a bare libusb reader of the same emulated device (32 IN transfers,
// each completion written to a file and resubmitted), fed the same bytes, in the same run. The
// emulation moves a few tens of MB/s at most, so only the ratio means something. Also the CPU
// time the link's event thread "usb-poll" takes while the connection is idle, and how long the
// first PING after a second of quiet waits for its answer (median and worst of 50), against a bare
// libusb echo of the same emulated device that waits in libusb's poll.
//   bench_usb_link [MiB, default 32] [quiet rounds, default 50]
// Re-runs itself under umockdev's preload library when started without it.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <libusb-1.0/libusb.h>

#include "bench_util.hpp"
#include "links/usb/fake_usb.hpp"
#include "links/usb_link.hpp"
#include "stream/log.hpp"
#include "stream/manager.hpp"

using namespace durid;
using namespace durid::test;

namespace {

constexpr std::size_t CHUNK = 8192;

bool is_flags(const usb_bytes& m) { return m.size() >= HEADER_SIZE && load_u32(m.data()) == CMD_FLAGS; }

usb_bytes next_response(fake_device& d) {
  for (;;) {
    auto m = d.next_out(std::chrono::seconds(60));
    if (!m) throw std::runtime_error("no response from the link");
    if (!is_flags(*m)) return *m;
  }
}

// One WRITE request per IN transfer, each carrying one record that fills it.
std::vector<bytes> write_chunks(std::uint32_t sid, std::size_t count) {
  std::vector<bytes> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    bytes record(CHUNK - HEADER_SIZE);
    store_u32(record.data(), static_cast<std::uint32_t>(i));
    store_u32(record.data() + 4, static_cast<std::uint32_t>(record.size() - 8));
    std::memset(record.data() + 8, static_cast<int>(i & 0xFF), record.size() - 8);
    out.push_back(make_write_request(sid, record));
  }
  return out;
}

// CPU seconds the thread named `name` has used so far.
double thread_cpu_seconds(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::stoull(f);
      if (i == 15) stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return -1;
}

constexpr auto QUIET = std::chrono::seconds(1);

struct latency {
  double median = 0;
  double worst = 0;
};

// Each round: a second without traffic (the input under test), then one PING; the time until its
// answer reaches the device.
latency first_ping_after_quiet(fake_device& d, int rounds) {
  std::vector<double> waits;
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(QUIET);
    while (auto m = d.next_out(std::chrono::milliseconds(0))) {
    }
    bench::stopwatch clock;
    d.send(make_ping_request(static_cast<std::uint32_t>(i)));
    next_response(d);
    waits.push_back(clock.seconds());
  }
  std::sort(waits.begin(), waits.end());
  return {waits[waits.size() / 2], waits.back()};
}

struct link_figures {
  double seconds = 0;
  double idle_cpu = -1; // share of one core, while idle
  latency first_ping;
};

link_figures through_link(const std::filesystem::path& dir, fake_usb_bus& bus, std::size_t count, bool measure_idle,
                          int quiet_rounds = 0) {
  fake_device& d = bus.plug({});
  vedad_manager mgr(bench::quiet_manager_settings(dir));
  asio::io_context loop;
  asio::cancellation_signal cancel;
  std::atomic<bool> ended{false};
  vedad_server_usb link(mgr, loop);
  asio::co_spawn(loop, link.start(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  std::thread loop_thread([&] { loop.run(); });
  d.wait_parked_in(32);

  link_figures fig;
  if (measure_idle) {
    // The event thread names itself once it runs.
    while (thread_cpu_seconds("usb-poll") < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double before = thread_cpu_seconds("usb-poll");
    bench::stopwatch idle;
    std::this_thread::sleep_for(std::chrono::seconds(5));
    fig.idle_cpu = (thread_cpu_seconds("usb-poll") - before) / idle.seconds();
  }
  if (quiet_rounds > 0) fig.first_ping = first_ping_after_quiet(d, quiet_rounds);

  d.send(make_open_request(STREAM_MODE_WRITE, "Bench"));
  const std::uint32_t sid = load_u32(next_response(d).data() + 4);
  const auto chunks = write_chunks(sid, count);
  bench::stopwatch clock;
  for (const auto& c : chunks) d.send(c);
  d.send(make_ping_request(1));
  next_response(d);
  fig.seconds = clock.seconds();
  d.send(make_close_request(sid));
  d.send(make_ping_request(2));
  next_response(d);

  asio::post(loop, [&] { cancel.emit(asio::cancellation_type::terminal); });
  while (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  loop.stop();
  loop_thread.join();
  mgr.shutdown();
  bus.unplug(d);
  std::filesystem::remove(dir / "Bench.0.qor");
  return fig;
}

struct bare_state {
  std::FILE* file = nullptr;
  std::size_t got = 0;
  std::size_t total = 0;
};

void bare_callback(libusb_transfer* t) {
  auto* s = static_cast<bare_state*>(t->user_data);
  if (t->status == LIBUSB_TRANSFER_COMPLETED) {
    std::fwrite(t->buffer, 1, static_cast<std::size_t>(t->actual_length), s->file);
    s->got += static_cast<std::size_t>(t->actual_length);
  }
  if (s->got < s->total) libusb_submit_transfer(t);
}

double bare_reader(const std::filesystem::path& dir, fake_usb_bus& bus, std::size_t count) {
  fake_device& d = bus.plug({});
  libusb_context* ctx = nullptr;
  libusb_init(&ctx);
  libusb_device** list = nullptr;
  libusb_get_device_list(ctx, &list);
  libusb_device_handle* h = nullptr;
  libusb_open(list[0], &h);
  libusb_free_device_list(list, 1);
  libusb_claim_interface(h, 0);

  const auto chunks = write_chunks(1, count);
  bare_state s;
  s.file = std::fopen((dir / "bare.bin").c_str(), "wb");
  for (const auto& c : chunks) s.total += c.size();
  std::vector<libusb_transfer*> transfers;
  std::vector<std::vector<unsigned char>> buffers(32, std::vector<unsigned char>(CHUNK));
  for (auto& b : buffers) {
    auto* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t, h, 0x81, b.data(), static_cast<int>(b.size()), bare_callback, &s, 0);
    libusb_submit_transfer(t);
    transfers.push_back(t);
  }
  d.wait_parked_in(32);
  bench::stopwatch clock;
  for (const auto& c : chunks) d.send(c);
  while (s.got < s.total) {
    timeval none{0, 0};
    libusb_handle_events_timeout_completed(ctx, &none, nullptr);
  }
  const double t = clock.seconds();
  std::fclose(s.file);
  for (auto* x : transfers) libusb_cancel_transfer(x);
  for (int i = 0; i < 100; ++i) {
    timeval none{0, 10000};
    libusb_handle_events_timeout_completed(ctx, &none, nullptr);
  }
  for (auto* x : transfers) libusb_free_transfer(x);
  libusb_release_interface(h, 0);
  libusb_close(h);
  libusb_exit(ctx);
  bus.unplug(d);
  std::filesystem::remove(dir / "bare.bin");
  return t;
}

// The least a program must do to answer a PING on the same emulated device: IN transfers whose
// callback answers a PING with one OUT transfer, and a thread that waits in libusb's poll.
struct echo_state {
  libusb_device_handle* handle = nullptr;
  std::vector<unsigned char> reply = std::vector<unsigned char>(HEADER_SIZE);
  libusb_transfer* out = nullptr;
  bool running = true;
};

void echo_in_callback(libusb_transfer* t) {
  auto* s = static_cast<echo_state*>(t->user_data);
  if (t->status == LIBUSB_TRANSFER_COMPLETED && t->actual_length >= static_cast<int>(HEADER_SIZE) &&
      load_u32(t->buffer) == CMD_PING) {
    const auto reply = make_ping_response(load_u32(t->buffer + 4));
    std::copy(reply.begin(), reply.end(), s->reply.begin());
    libusb_fill_bulk_transfer(s->out, s->handle, 0x01, s->reply.data(), static_cast<int>(s->reply.size()),
                              [](libusb_transfer*) {}, s, 0);
    libusb_submit_transfer(s->out);
  }
  if (s->running) libusb_submit_transfer(t);
}

latency bare_echo(fake_usb_bus& bus, int rounds) {
  fake_device& d = bus.plug({});
  libusb_context* ctx = nullptr;
  libusb_init(&ctx);
  libusb_device** list = nullptr;
  libusb_get_device_list(ctx, &list);
  echo_state s;
  libusb_open(list[0], &s.handle);
  libusb_free_device_list(list, 1);
  libusb_claim_interface(s.handle, 0);
  s.out = libusb_alloc_transfer(0);
  std::vector<libusb_transfer*> transfers;
  std::vector<std::vector<unsigned char>> buffers(32, std::vector<unsigned char>(CHUNK));
  for (auto& b : buffers) {
    auto* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t, s.handle, 0x81, b.data(), static_cast<int>(b.size()), echo_in_callback, &s, 0);
    libusb_submit_transfer(t);
    transfers.push_back(t);
  }
  std::atomic<bool> stop{false};
  std::thread events([&] {
    while (!stop) {
      timeval wait{0, 100000};
      libusb_handle_events_timeout_completed(ctx, &wait, nullptr);
    }
  });
  d.wait_parked_in(32);
  const auto figures = first_ping_after_quiet(d, rounds);
  stop = true;
  libusb_interrupt_event_handler(ctx);
  events.join();
  s.running = false;
  for (auto* x : transfers) libusb_cancel_transfer(x);
  for (int i = 0; i < 100; ++i) {
    timeval none{0, 10000};
    libusb_handle_events_timeout_completed(ctx, &none, nullptr);
  }
  for (auto* x : transfers) libusb_free_transfer(x);
  libusb_free_transfer(s.out);
  libusb_release_interface(s.handle, 0);
  libusb_close(s.handle);
  libusb_exit(ctx);
  bus.unplug(d);
  return figures;
}

} // namespace

int main(int argc, char** argv) {
  if (!under_usb_preload()) {
    setenv("LD_PRELOAD", "libumockdev-preload.so.0", 1);
    execv("/proc/self/exe", argv);
    std::perror("cannot re-run under the umockdev preload");
    return 1;
  }
  vedad_log().set_level(spdlog::level::warn);
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 32;
  const std::size_t count = mib * (1 << 20) / CHUNK;
  const int quiet_rounds = argc > 2 ? std::atoi(argv[2]) : 50;
  bench::scratch_dir dir;
  fake_usb_bus bus;
  std::printf("USB link through the real libusb on an emulated device, %zu MiB in 8 KiB WRITEs (best of 3)\n", mib);
  double idle = -1;
  const auto [ours, bare] = bench::side_by_side(
      3,
      [&] {
        const auto f = through_link(dir.path, bus, count, idle < 0);
        if (idle < 0) idle = f.idle_cpu;
        return f.seconds;
      },
      [&] { return bare_reader(dir.path, bus, count); });
  const double bytes_total = static_cast<double>(count * CHUNK);
  std::printf("record: link %8.1f MB/s | bare libusb reader %8.1f MB/s | ratio %.2f\n", bytes_total / ours / 1e6,
              bytes_total / bare / 1e6, bare / ours);
  std::printf("usb-poll thread while idle: %.1f %% of a core\n", idle * 100);
  const auto link_ping = through_link(dir.path, bus, 1, false, quiet_rounds).first_ping;
  const auto bare_ping = bare_echo(bus, quiet_rounds);
  std::printf("first PING after %lld s of quiet (%d rounds): link median %.2f ms, worst %.2f ms | bare libusb echo "
              "median %.2f ms, worst %.2f ms\n",
              static_cast<long long>(QUIET.count()), quiet_rounds, link_ping.median * 1e3, link_ping.worst * 1e3,
              bare_ping.median * 1e3, bare_ping.worst * 1e3);
  bench::report_row("usb: first PING after 1 s of quiet, median (emulated)", link_ping.median * 1e3,
                    bare_ping.median * 1e3, "ms", false);
  bench::report_row("usb: first PING after 1 s of quiet, worst of the rounds (emulated)", link_ping.worst * 1e3,
                    bare_ping.worst * 1e3, "ms", false);
  bench::report_row("usb: record 8 KiB WRITEs vs bare libusb reader (emulated)", bytes_total / ours / 1e6,
                    bytes_total / bare / 1e6, "MB/s");
  return 0;
}
