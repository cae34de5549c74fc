#pragma once
// Keyboard control: single keystrokes set or clear control flags, X ends the program. The thread
// also polls the monitor link on every turn, so a monitor's commands are served here too.
// Thread contract: constructed and stopped from the manager's thread; the key table and the
// monitor run on the keyboard thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "stream/companions.hpp"
#include "stream/event_flag.hpp"

namespace durid {

class qorFlags;

struct key_action {
  std::uint32_t set_mask;
  std::uint32_t clear_mask;
  std::string desc;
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
  // One key within `timeout`, or nothing. POSIX: cbreak mode only for the wait, restored after.
  std::optional<char> _read_key(std::chrono::duration<double> timeout = std::chrono::duration<double>(0.1));
  // False while the program is a background job of the terminal it reads (POSIX).
  bool _in_foreground() const;

  qorFlags& _flags;
  monitor_companion* const _monitor;
  event_flag* const _shutdown_event;
  event_flag _quit;
  const std::function<void()> _cancel_main_task;
  const int _input_fd;
  bool _keys_off = false; // the input is no terminal: turns go on without keys

  std::mutex _done_lock;
  std::condition_variable _done_cv;
  bool _done = false;
  std::thread _thread;
};

} // namespace durid
