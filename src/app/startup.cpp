#include "app/startup.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "app/command_line.hpp"
#include "app/control_file.hpp"
#include "app/netif.hpp"
#include "app/run_plan.hpp"
#include "links/serial_link.hpp"
#include "links/socket_link.hpp"
#include "links/usb_link.hpp"
#include "operator/console.hpp"
#include "operator/keyboard.hpp"
#include "operator/monitor.hpp"
#include "stream/interrupt.hpp"
#include "stream/log.hpp"
#include "stream/manager.hpp"

namespace durid {

namespace fs = std::filesystem;

namespace {

// The signals that ask the program to stop: Ctrl+C, and what service managers, containers,
// `timeout`, a cancelled CI job (SIGTERM) and a closed terminal (SIGHUP) send. The handler only
// counts and wakes the loop through a pipe; the loop turns the first arrival into a cancellation
// of the main task and every later one into an interrupt. SIGTERM and SIGHUP also request
// termination, which ends a link that blocks the loop (serial) at its next pass.
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<int> stop_signal_count{0};
std::atomic<int> first_stop_signal{0};
// Read by the handler on whichever thread the signal lands, cleared at the end of the run.
std::atomic<int> stop_pipe_write{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_stop_signal(int sig) {
  const int saved = errno;
  int none = 0;
  first_stop_signal.compare_exchange_strong(none, sig);
  if (sig != SIGINT) request_termination();
  if (stop_signal_count.fetch_add(1) >= 1) raise_interrupt();
  const char wake = 1;
  if (const int fd = stop_pipe_write.load(); fd >= 0) {
    [[maybe_unused]] const auto n = ::write(fd, &wake, 1);
  }
  errno = saved;
}

void set_signal_action(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

class stop_signal_watch {
public:
  stop_signal_watch(asio::io_context& loop, asio::cancellation_signal& cancel) : _pipe(loop), _cancel(cancel) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    _pipe.assign(fds[0]);
    _write_end = fds[1];
    stop_pipe_write = fds[1];
    stop_signal_count = 0;
    first_stop_signal = 0;
    for (const int sig : STOP_SIGNALS) set_signal_action(sig, on_stop_signal);
    wait();
  }
  // True when a stop signal has arrived that the loop has not turned into a cancellation yet: one
  // that came while blocking code (the serial link) held the loop.
  bool unhandled() const { return stop_signal_count.load() > _handled; }
  // The first stop signal that arrived, 0 for none.
  static int first() { return first_stop_signal.load(); }

  // A signal that comes while the program winds down belongs to the same stop: from here until
  // the process exits they are ignored rather than handed back to their default, which would kill us.
  ~stop_signal_watch() {
    for (const int sig : STOP_SIGNALS) set_signal_action(sig, SIG_IGN);
    stop_pipe_write = -1;
    ::close(_write_end);
  }

private:
  void wait() {
    _pipe.async_wait(asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& ec) {
      if (ec) return;
      char drain[64];
      while (::read(_pipe.native_handle(), drain, sizeof drain) > 0) {
      }
      const int arrivals = stop_signal_count.load();
      // Each arrival beyond the ones already handled cancels the main task (again).
      if (arrivals > _handled) {
        _handled = arrivals;
        _cancel.emit(asio::cancellation_type::terminal);
      }
      wait();
    });
  }

  asio::posix::stream_descriptor _pipe;
  int _write_end = -1;
  asio::cancellation_signal& _cancel;
  int _handled = 0;
};

// The IPv4 address of this host's own name.
std::string host_ipv4() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) throw std::system_error(errno, std::generic_category(), "gethostname");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(name, nullptr, &hints, &list);
  if (rc != 0 || !list) throw std::runtime_error(fmt::format("cannot resolve host name '{}': {}", name, ::gai_strerror(rc)));
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, text, sizeof text);
  ::freeaddrinfo(list);
  return text;
}

std::optional<std::string> adapter_ipv4(const std::string& wanted) {
  try {
    for (const auto& a : network_adapters()) {
      const bool named = a.name == wanted || a.friendly_name == wanted || without_braces(a.name) == wanted ||
                         without_braces(a.friendly_name) == wanted;
      if (named && !a.ipv4_addresses.empty()) return a.ipv4_addresses.front();
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// An unattended run's verdict (--exit-when-done): 0 when every step completed, this when one
// failed or the run was stopped before its last step.
constexpr int EXIT_PLAY_LIST_INCOMPLETE = 3;

// The log channel, as the options ask. False when the log file cannot be opened.
bool start_logging(const parsed_arguments& args) {
  try {
    setup_logger(args.verbose ? spdlog::level::debug : spdlog::level::info, args.verbose ? VERBOSE_FORMAT : BARE_FORMAT,
                 args.log_file ? std::optional<fs::path>(*args.log_file) : std::nullopt);
  } catch (const std::exception& e) {
    std::cerr << fmt::format("Cannot open log file '{}': {}", args.log_file.value_or(""), e.what()) << std::endl;
    return false;
  }
  return true;
}

struct control_file {
  YAML::Node config; // null without a file, or when it could not be read
  fs::path dir = fs::current_path();
  std::optional<fs::path> path;
};

// The control file, when one is given; one that cannot be read is reported and left out.
control_file load_control(const parsed_arguments& args) {
  control_file ctrl;
  if (!args.ctrl_yml) return ctrl;
  ctrl.path = fs::absolute(*args.ctrl_yml).lexically_normal();
  ctrl.dir = ctrl.path->parent_path();
  try {
    ctrl.config = load_control_yaml(*ctrl.path);
    for (const auto& line : control_file_warnings(ctrl.config, args.ctrl_yml->c_str())) std::cerr << line << '\n';
    std::cerr.flush();
  } catch (const std::exception& e) {
    vedad_log().error("Failed to load control YAML: {}.", e.what());
    ctrl.config = YAML::Node();
  }
  return ctrl;
}

void say(const std::vector<plan_message>& messages) {
  for (const auto& m : messages) {
    switch (m.what) {
    case plan_message::kind::info: vedad_log().info("{}", m.text); break;
    case plan_message::kind::warn: vedad_log().warn("{}", m.text); break;
    case plan_message::kind::error: vedad_log().error("{}", m.text); break;
    case plan_message::kind::console: std::cerr << m.text << std::endl; break;
    case plan_message::kind::failure:
      try {
        std::rethrow_exception(m.cause);
      } catch (const std::exception& e) {
        log_failure(m.text, e);
      } catch (...) {
      }
      break;
    }
  }
}

manager_settings settings_for(const run_plan& plan, const std::function<void()>& cancel_main) {
  manager_settings ms;
  ms.work_dir = plan.work_dir;
  ms.auto_playback = plan.auto_playback;
  ms.play_list = plan.plays;
  ms.mon_port = plan.mon_port;
  ms.write_flush_records = plan.write_flush_records;
  ms.exit_when_done = plan.exit_when_done;
  ms.request_stop = cancel_main;
  ms.defaults.status_bar = [](vedad_manager& m) { return std::make_unique<StatusBar>(m); };
  ms.defaults.monitor = [](std::uint16_t port, qorFlags& flags) { return std::make_unique<qorMonitorInterface>(port, &flags); };
  ms.defaults.control_input = [cancel_main](qorFlags& flags, monitor_companion* monitor, event_flag& shutdown) {
    return std::make_unique<qorControlInput>(flags, monitor, &shutdown, cancel_main);
  };
  return ms;
}

// The socket link's address: as configured, else the named adapter's, else this host's (a client
// connects to this machine by default). Nothing when it cannot be found, which is said.
std::optional<std::string> socket_address(const socket_interface& s) {
  std::optional<std::string> address = s.ip;
  if (s.link.connect_mode && !address) address = "127.0.0.1";
  if (!address && s.netif) address = adapter_ipv4(*s.netif);
  if (address) return address;
  try {
    return host_ipv4();
  } catch (const std::exception& e) {
    log_failure("Cannot resolve this host's name.", e);
  }
  return std::nullopt;
}

asio::awaitable<int> run_link(socket_interface s, vedad_manager& manager) {
  if (s.link.connect_mode && s.netif) {
    vedad_log().error("Socket connect mode cannot use network interface selection; configure ipaddr instead.");
    co_return 1;
  }
  const auto address = socket_address(s);
  if (!address) co_return 1;
  s.link.ip = *address;
  co_await vedad_server_socket_run_supervised(s.link, manager);
  co_return 0;
}

asio::awaitable<int> run_link(serial_link_settings s, vedad_manager& manager) {
  // Blocks the loop until the shutdown event or the interrupt, as described.
  try {
    vedad_server_serial_run_supervised(s, manager);
  } catch (const link_unavailable&) {
    co_return 1; // said by the link
  }
  co_return 0;
}

asio::awaitable<int> run_link(usb_link_settings s, vedad_manager& manager, asio::io_context& loop) {
  vedad_server_usb link(manager, loop, s.high_priority);
  co_await link.start();
  co_return 0;
}

// The manager and the one link, until they end; the returned status is that of a link that could
// not start, `run_status` the verdict of an unattended run.
asio::awaitable<int> run(const run_plan& plan, vedad_manager& manager, asio::io_context& loop, int& run_status) {
  std::exception_ptr ended;
  int status = 0;
  try {
    status = co_await std::visit(
        [&](const auto& link) {
          if constexpr (std::is_same_v<std::decay_t<decltype(link)>, usb_link_settings>) return run_link(link, manager, loop);
          else return run_link(link, manager);
        },
        plan.link);
  } catch (...) {
    ended = std::current_exception();
  }
  manager.shutdown();
  // A cancellation or an interrupt ends the run quietly; anything else goes on.
  if (ended && !is_cancellation_or_interrupt(ended)) std::rethrow_exception(ended);
  if (plan.exit_when_done && status == 0 && manager.play_run_outcome() != vedad_manager::play_outcome::complete) {
    if (const auto total = manager.play_steps_total())
      vedad_log().error("Play list not completed: {} of {} steps done.", manager.play_steps_completed(), total);
    else
      vedad_log().error("Playback not completed.");
    run_status = EXIT_PLAY_LIST_INCOMPLETE;
  }
  co_return status;
}

// `run_status` is the exit status of a run that ended in order (0 unless an unattended run did
// not complete); the returned status is that of a start-up that failed. The manager is the
// caller's, so that it outlives every task of the loop.
asio::awaitable<int> vedad_main(parsed_arguments args, std::function<void()> cancel_main, asio::io_context& loop,
                                std::optional<vedad_manager>& manager, int& run_status) {
  if (!start_logging(args)) co_return 1;
  vedad_log().info("DURID-Ideraz v{}", VEDAD_SERVER_VERSION);
  vedad_log().info("Press 'Ctrl+C' or 'X' to exit.");
  const control_file ctrl = load_control(args);
  const settled_run settled = settle_run(args, ctrl.config, ctrl.dir, ctrl.path, fs::current_path());
  say(settled.messages);
  if (!settled.plan) co_return 1;
  try {
    manager.emplace(settings_for(*settled.plan, cancel_main));
  } catch (const std::exception& e) {
    log_failure("Cannot start the stream manager.", e);
    co_return 1;
  }
  co_return co_await run(*settled.plan, *manager, loop, run_status);
}

} // namespace

int run_program(const std::vector<std::string>& args, const std::string& prog) {
  clear_interrupt();
  // A console nobody reads any more (a pipe into `tee` that died with its process group) must not
  // end the program: the failed write is given up, everything else carries on.
  ::signal(SIGPIPE, SIG_IGN);
  auto parsed = parse_arguments(args, prog, std::cout, std::cerr);
  if (!parsed.args) return parsed.exit_status;

  // Declared before the loop: connection tasks the loop still holds when it is destroyed end their
  // connections with the manager still there.
  std::optional<vedad_manager> manager;
  asio::io_context loop;
  asio::cancellation_signal cancel;
  stop_signal_watch watch(loop, cancel);
  int status = 0;
  bool cancelled = false;
  std::exception_ptr failure;
  // The keyboard thread's way to end the program: the main task's cancellation, scheduled on the
  // loop from its own thread.
  const auto cancel_main = [&loop, &cancel] {
    asio::post(loop, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  };
  int run_status = 0;
  asio::co_spawn(loop, vedad_main(*parsed.args, cancel_main, loop, manager, run_status),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, int rc) {
                   // A cancellation requested while the main task could not see it is applied at
                   // its end: the task counts as cancelled.
                   if (!e && rc == 0 && watch.unhandled()) cancelled = true;
                   if (!e) status = rc;
                   else if (is_cancellation_or_interrupt(e)) cancelled = true;
                   else failure = e;
                   loop.stop();
                 }));
  loop.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log_failure("DURID-Ideraz stopped on an unexpected error.", e);
    } catch (...) {
    }
    return 1;
  }
  if (status != 0) return status;
  if (cancelled || interrupt_raised()) {
    const int sig = stop_signal_watch::first();
    if (sig == SIGTERM) vedad_log().info("SIGTERM received, shutting down.");
    else if (sig == SIGHUP) vedad_log().info("SIGHUP received, shutting down.");
    else vedad_log().info("Ctrl+C received, shutting down.");
  }
  vedad_log().info("DURID-Ideraz shut down.");
  return run_status;
}

} // namespace durid
