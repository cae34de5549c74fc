#include "operator/keyboard.hpp"

#include <cerrno>
#include <csignal>

#ifdef _WIN32
#include <conio.h>
#else
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#endif

#include "stream/flags.hpp"
#include "stream/log.hpp"

namespace durid {

namespace {
constexpr auto KEY_WAIT = std::chrono::duration<double>(0.01);
// A terminal sends an escape sequence in one write; its bytes come within this of each other.
constexpr int ESCAPE_REST_MS = 50;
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
    _restore_terminal();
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

std::optional<char> key_decoder::feed(char c) {
  constexpr char ESC = 0x1B;
  const auto byte = static_cast<unsigned char>(c);
  switch (_state) {
  case state::ground:
    if (c != ESC) return c;
    _state = state::escape;
    return std::nullopt;
  case state::escape:
    if (c == '[') {
      _state = state::csi;
      _length = 0;
    } else if (c == 'O') {
      _state = state::ss3;
    } else if (c != ESC) {
      _state = state::ground; // Alt with a key: dropped with it
    }
    return std::nullopt;
  case state::csi:
    // Parameter and intermediate bytes, then one final byte in 0x40-0x7E.
    if ((byte >= 0x40 && byte <= 0x7E) || ++_length > 16) _state = state::ground;
    return std::nullopt;
  case state::ss3:
    _state = state::ground;
    return std::nullopt;
  }
  return std::nullopt;
}

void qorControlInput::_request_shutdown(const std::string& source) {
  vedad_log().info("VEDAD command: terminate ({}).", source);
  if (_shutdown_event) _shutdown_event->set();
  if (_cancel_main_task) _cancel_main_task();
  else std::raise(SIGINT);
}

#ifdef _WIN32
void qorControlInput::_restore_terminal() {}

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

namespace {

// Waits up to `timeout_ms` for `fd` (the keys) or `monitor_fd`; true when `fd` is readable.
bool wait_readable(int fd, int monitor_fd, int timeout_ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {monitor_fd, POLLIN, 0}};
  const nfds_t n = monitor_fd >= 0 ? 2 : 1;
  if (fd < 0) fds[0].events = 0;
  return ::poll(fds, n, timeout_ms) > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

} // namespace

void qorControlInput::_restore_terminal() {
  // Only from the foreground: a background job would be stopped by the switch, and its shell has
  // put its own modes back already.
  if (_normal_mode && _in_foreground()) ::tcsetattr(_input_fd, TCSADRAIN, &*_normal_mode);
  _normal_mode.reset();
}

std::optional<char> qorControlInput::_read_key(std::chrono::duration<double> timeout) {
  const auto next_key = [this]() -> std::optional<char> {
    if (_keys.empty()) return std::nullopt;
    const char k = _keys.front();
    _keys.pop_front();
    return k;
  };
  if (!_keys.empty()) return next_key();
  const int timeout_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  const int monitor_fd = _monitor ? _monitor->wait_handle() : -1;
  // Without keys the turn still waits on the monitor link, so a client is served at once.
  const auto wait_without_keys = [&] {
    if (monitor_fd >= 0) wait_readable(-1, monitor_fd, timeout_ms);
    else _quit.wait_for(timeout);
    return std::nullopt;
  };
  termios now{};
  if (_keys_off || ::tcgetattr(_input_fd, &now) != 0) {
    // No terminal (CI, a pipe): the turns go on without keys, so the monitor is still served.
    if (!_keys_off) vedad_log().debug("Key input is off: standard input is not a terminal.");
    _keys_off = true;
    return wait_without_keys();
  }
  // A background job: no keys until it is brought to the foreground (`fg`).
  if (!_in_foreground()) return wait_without_keys();
  // Cbreak mode stays on from the first wait to the thread's end: a terminal switched back between
  // turns echoes what is typed in that moment. It is switched again whenever it is found in its
  // normal mode (a shell may have put that back after Ctrl+Z and `fg`). Applied without flushing,
  // so no key typed meanwhile is thrown away.
  if ((now.c_lflag & (ECHO | ICANON)) != 0) {
    termios cbreak = now;
    cbreak.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    cbreak.c_cc[VMIN] = 1;
    cbreak.c_cc[VTIME] = 0;
    if (::tcsetattr(_input_fd, TCSANOW, &cbreak) != 0) return wait_without_keys();
    _normal_mode = now;
  }
  int wait_ms = timeout_ms;
  // Keys and the monitor link share the one wait. After a read that ended inside an escape
  // sequence, its rest is waited for briefly; a lone ESC (the Escape key) is then dropped.
  while (wait_readable(_input_fd, monitor_fd, wait_ms)) {
    char bytes[64];
    const ssize_t n = ::read(_input_fd, bytes, sizeof bytes);
    if (n <= 0) {
      // The terminal hung up (closed window, SIGHUP): it stays readable for ever, with nothing in it.
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) _keys_off = true;
      break;
    }
    for (ssize_t i = 0; i < n; ++i)
      if (const auto k = _decoder.feed(bytes[i])) _keys.push_back(*k);
    if (!_decoder.pending()) break;
    wait_ms = ESCAPE_REST_MS;
  }
  _decoder.reset();
  return next_key();
}
#endif

} // namespace durid
