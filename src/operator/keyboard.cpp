#include "operator/keyboard.hpp"

#include <cerrno>
#include <csignal>

#ifdef _WIN32
#include <conio.h>
#else
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>
#endif

#include "stream/flags.hpp"
#include "stream/log.hpp"

namespace durid {

namespace {
constexpr auto KEY_WAIT = std::chrono::duration<double>(0.01);
} // namespace

const std::map<char, key_action>& qorControlInput::key_actions() {
  static const std::map<char, key_action> table = {
      {'R', {QOR_FLAG_MASK_START, QOR_FLAG_MASK_PLAYBACK_MODE, "start recording"}},
      {'r', {QOR_FLAG_MASK_START, QOR_FLAG_MASK_PLAYBACK_MODE, "start recording"}},
      {'P', {QOR_FLAG_MASK_START | QOR_FLAG_MASK_PLAYBACK_MODE, 0, "start playback"}},
      {'p', {QOR_FLAG_MASK_START | QOR_FLAG_MASK_PLAYBACK_MODE, 0, "start playback"}},
      {'S', {0, QOR_FLAG_MASK_START, "stop"}},
      {'s', {0, QOR_FLAG_MASK_START, "stop"}},
      {'T', {QOR_FLAG_MASK_RESET, 0, "reset target"}},
      {'t', {QOR_FLAG_MASK_RESET, 0, "reset target"}},
      {'A', {0x01, 0, "set flag 0"}},
      {'a', {0, 0x01, "clear flag 0"}},
      {'B', {0x02, 0, "set flag 1"}},
      {'b', {0, 0x02, "clear flag 1"}},
      {'C', {0x04, 0, "set flag 2"}},
      {'c', {0, 0x04, "clear flag 2"}},
      {'D', {0x08, 0, "set flag 3"}},
      {'d', {0, 0x08, "clear flag 3"}},
      {'E', {0x10, 0, "set flag 4"}},
      {'e', {0, 0x10, "clear flag 4"}},
      {'F', {0x20, 0, "set flag 5"}},
      {'f', {0, 0x20, "clear flag 5"}},
      {'G', {0x40, 0, "set flag 6"}},
      {'g', {0, 0x40, "clear flag 6"}},
      {'H', {0x80, 0, "set flag 7"}},
      {'h', {0, 0x80, "clear flag 7"}},
  };
  return table;
}

qorControlInput::qorControlInput(qorFlags& flags, monitor_companion* monitor, event_flag* shutdown_event,
                                 std::function<void()> cancel_main_task, int input_fd)
    : _flags(flags),
      _monitor(monitor),
      _shutdown_event(shutdown_event),
      _cancel_main_task(std::move(cancel_main_task)),
      _input_fd(input_fd) {
  _thread = std::thread([this] {
    set_current_thread_name("keyboard");
    try {
      run();
    } catch (const std::exception& e) {
      log_failure("Keyboard thread error.", e);
    }
    {
      std::lock_guard lock(_done_lock);
      _done = true;
    }
    _done_cv.notify_all();
  });
}

qorControlInput::~qorControlInput() {
  stop();
  // Every turn ends within about 20 ms, so the join is short; the thread must not outlive what
  // it touches.
  if (_thread.joinable()) _thread.join();
}

void qorControlInput::stop() { _quit.set(); }

bool qorControlInput::wait_stopped(std::chrono::duration<double> timeout) {
  std::unique_lock lock(_done_lock);
  return _done_cv.wait_for(lock, timeout, [this] { return _done; });
}

void qorControlInput::run() {
  while (!_quit.is_set()) {
    if (_monitor && _monitor->handle_commands()) {
      _request_shutdown("monitor");
      return;
    }
    const auto key = _read_key(KEY_WAIT);
    if (!key) continue;
    if (*key == 'x' || *key == 'X') {
      _request_shutdown(std::string("'") + *key + "'");
      return;
    }
    const auto& table = key_actions();
    if (const auto it = table.find(*key); it != table.end()) {
      _flags.apply(it->second.set_mask, it->second.clear_mask);
      vedad_log().info("VEDAD command: {} ('{}').", it->second.desc, *key);
    }
  }
}

void qorControlInput::_request_shutdown(const std::string& source) {
  vedad_log().info("VEDAD command: terminate ({}).", source);
  if (_shutdown_event) _shutdown_event->set();
  if (_cancel_main_task) _cancel_main_task();
  else std::raise(SIGINT);
}

#ifdef _WIN32
std::optional<char> qorControlInput::_read_key(std::chrono::duration<double> timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!_quit.is_set() && std::chrono::steady_clock::now() < end) {
    if (_kbhit()) {
      const wint_t c = _getwch();
      if (c == 0x00 || c == 0xE0) { // a function or cursor key: drop its second code
        if (_kbhit()) _getwch();
        return std::nullopt;
      }
      return c < 0x80 ? std::optional<char>(static_cast<char>(c)) : std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}
#else
bool qorControlInput::_in_foreground() const {
  // Switching the terminal's mode, or reading it, from a background process group (a start with
  // `&`) makes the kernel stop the whole process with SIGTTOU or SIGTTIN.
  // A terminal that is not our controlling one (no owner to ask) cannot stop us.
  const pid_t owner = ::tcgetpgrp(_input_fd);
  return owner < 0 || owner == ::getpgrp();
}

std::optional<char> qorControlInput::_read_key(std::chrono::duration<double> timeout) {
  termios saved{};
  if (_keys_off || ::tcgetattr(_input_fd, &saved) != 0) {
    // No terminal (CI, a pipe): the turns go on without keys, so the monitor is still served.
    if (!_keys_off) vedad_log().debug("Key input is off: standard input is not a terminal.");
    _keys_off = true;
    _quit.wait_for(timeout);
    return std::nullopt;
  }
  if (!_in_foreground()) {
    // A background job: no keys until it is brought to the foreground (`fg`).
    _quit.wait_for(timeout);
    return std::nullopt;
  }
  termios cbreak = saved;
  cbreak.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  cbreak.c_cc[VMIN] = 1;
  cbreak.c_cc[VTIME] = 0;
  std::optional<char> key;
  // Applied without flushing: a key typed between two waits (the monitor poll may take 10 ms of
  // every turn) is read at the next wait instead of being thrown away.
  if (::tcsetattr(_input_fd, TCSANOW, &cbreak) == 0) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(_input_fd, &ready);
    timeval tv{};
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    char c;
    if (::select(_input_fd + 1, &ready, nullptr, nullptr, &tv) > 0) {
      const ssize_t n = ::read(_input_fd, &c, 1);
      if (n == 1) key = c;
      // The terminal hung up (closed window, SIGHUP): it stays readable for ever, with nothing in it.
      else if (n == 0 || (errno != EINTR && errno != EAGAIN)) _keys_off = true;
    }
  }
  // Put back only from the foreground: a job sent to the background meanwhile (Ctrl+Z, `bg`) would
  // be stopped by the restore, and its shell has put its own modes back already.
  if (_in_foreground()) ::tcsetattr(_input_fd, TCSADRAIN, &saved);
  return key;
}
#endif

} // namespace durid
