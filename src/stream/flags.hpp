#pragma once
// The control-flag register: collects set/clear requests from the keyboard, the monitor and the
// play list until the next FLAGS message takes them, and keeps the target's last reported word.
// Thread contract: every operation may be called from any thread.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace durid {

inline constexpr std::uint32_t QOR_FLAG_MASK_START = 0x80000000u;
inline constexpr std::uint32_t QOR_FLAG_MASK_CI_TERMINATE = 0x40000000u;
inline constexpr std::uint32_t QOR_FLAG_MASK_PLAYBACK_MODE = 0x20000000u;
inline constexpr std::uint32_t QOR_FLAG_MASK_ALIVE = 0x10000000u;
inline constexpr std::uint32_t QOR_FLAG_MASK_RESET = 0x08000000u;

constexpr std::uint32_t qor_user_flag(unsigned k) { return 1u << k; }

class qorFlags {
public:
  explicit qorFlags(bool auto_playback = false);
  qorFlags(const qorFlags&) = delete;
  qorFlags& operator=(const qorFlags&) = delete;

  void apply(std::uint32_t set_mask, std::uint32_t clear_mask);
  void update_from_target(std::uint32_t flags);
  bool request_auto_playback_start();
  bool request_auto_playback_terminate();
  // Take the pending masks for one FLAGS message: set first, then clear, each its own locked step.
  std::uint32_t consume_set();
  std::uint32_t consume_clear();

  bool playback_mode() const { return _playback_mode.load(std::memory_order_acquire); }
  bool auto_playback() const { return _auto_playback; }
  std::uint32_t target_flags() const { return _target_flags.load(std::memory_order_acquire); }

private:
  std::uint32_t _set;
  std::uint32_t _clear = 0;
  mutable std::mutex _lock;
  const bool _auto_playback;
  std::atomic<bool> _playback_mode;
  std::atomic<std::uint32_t> _target_flags{0};
  bool _auto_start_pending;
  bool _auto_terminate_pending = false;
};

} // namespace durid
