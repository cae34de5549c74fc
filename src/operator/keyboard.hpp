#pragma once
// Keyboard control: single keystrokes set or clear control flags, X ends the program. The thread
// also polls the monitor link on every turn, so a monitor's commands are served here too.
// Thread contract: constructed and stopped from the manager's thread; the key table and the
// monitor run on the keyboard thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#ifndef _WIN32
#include <termios.h>
#endif

#include "stream/companions.hpp"
#include "stream/event_flag.hpp"

namespace durid {

class qorFlags;

struct key_action {
  std::uint32_t set_mask;
  std::uint32_t clear_mask;
  std::string desc;
};

// Terminal input to keys: a function or cursor key arrives as an escape sequence (ESC [ … final,
// ESC O x, or ESC with one more byte for Alt+key) whose bytes must not be taken as commands one by
// one. Sequences are swallowed whole, however the bytes are split across reads.
class key_decoder {
public:
  // The key this byte completes, if it is a plain key.
  std::optional<char> feed(char c);
  // In the middle of a sequence: the caller waits briefly for the rest, then calls `reset`.
  bool pending() const { return _state != state::ground; }
  void reset() { _state = state::ground; }

private:
  enum class state { ground, escape, csi, ss3 } _state = state::ground;
  int _length = 0; // bytes of a CSI sequence so far: a broken one is given up
};

class qorControlInput final : public control_input_companion {
public:
  // `cancel_main_task` schedules the main task's cancellation on the event loop (safe from any
  // thread); empty where no loop runs, and then a shutdown request sends SIGINT to this process.
  // `input_fd` is the terminal the keys come from (standard input by default).
  qorControlInput(qorFlags& flags, monitor_companion* monitor = nullptr, event_flag* shutdown_event = nullptr,
                  std::function<void()> cancel_main_task = {}, int input_fd = 0);
  ~qorControlInput() override;
  qorControlInput(const qorControlInput&) = delete;
  qorControlInput& operator=(const qorControlInput&) = delete;

  void stop() override;
  bool wait_stopped(std::chrono::duration<double> timeout) override;

  static const std::map<char, key_action>& key_actions();

private:
  void run();
  void _request_shutdown(const std::string& source);
  // One key within `timeout`, or nothing, waiting on the monitor link too. POSIX: switches the
  // terminal to cbreak mode, where it stays until `_restore_terminal` at the thread's end.
  std::optional<char> _read_key(std::chrono::duration<double> timeout = std::chrono::duration<double>(0.1));
  void _restore_terminal();
  // False while the program is a background job of the terminal it reads (POSIX).
  bool _in_foreground() const;

  qorFlags& _flags;
  monitor_companion* const _monitor;
  event_flag* const _shutdown_event;
  event_flag _quit;
  const std::function<void()> _cancel_main_task;
  const int _input_fd;
  bool _keys_off = false; // the input is no terminal: turns go on without keys
  key_decoder _decoder;
#ifndef _WIN32
  std::optional<termios> _normal_mode; // the terminal's mode before the switch to cbreak
#endif
  std::deque<char> _keys; // read in one go, handed out one per turn

  std::mutex _done_lock;
  std::condition_variable _done_cv;
  bool _done = false;
  std::thread _thread;
};

} // namespace durid
