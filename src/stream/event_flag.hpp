#pragma once
// A thread-safe event flag: set, clear, a lock-free read and a timed wait.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace durid {

class event_flag {
public:
  void set() {
    {
      std::lock_guard lock(_mutex);
      _set.store(true, std::memory_order_release);
    }
    _cv.notify_all();
  }
  void clear() {
    std::lock_guard lock(_mutex);
    _set.store(false, std::memory_order_release);
  }
  bool is_set() const { return _set.load(std::memory_order_acquire); }

  // True when the flag is set, waiting at most `timeout` for it.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(_mutex);
    return _cv.wait_for(lock, timeout, [this] { return _set.load(std::memory_order_acquire); });
  }

private:
  mutable std::mutex _mutex;
  mutable std::condition_variable _cv;
  std::atomic<bool> _set{false};
};

} // namespace durid
