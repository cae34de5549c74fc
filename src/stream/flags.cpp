/*
 * Collects the flag set and clear requests under one lock until a FLAGS message takes them. It
 * tracks whether playback mode is on and weighs the automatic start and terminate requests against
 * the target's last reported word.
 */
#include "stream/flags.hpp"

namespace durid {

namespace {
constexpr std::uint32_t AUTO_START_MASK = QOR_FLAG_MASK_PLAYBACK_MODE | QOR_FLAG_MASK_START;
}

qorFlags::qorFlags(bool auto_playback)
    : _set(auto_playback ? AUTO_START_MASK : 0),
      _auto_playback(auto_playback),
      _playback_mode(auto_playback),
      _auto_start_pending(auto_playback) {}

void qorFlags::apply(std::uint32_t set_mask, std::uint32_t clear_mask) {
  std::lock_guard lock(_lock);
  // A later request for the same bit wins. Setting 0x1 after clearing it puts the bit in _set and
  // takes it out of _clear, and clearing after setting does the reverse.
  _set = (_set | set_mask) & ~clear_mask;
  _clear = (_clear | clear_mask) & ~set_mask;
  if (set_mask & QOR_FLAG_MASK_PLAYBACK_MODE) _playback_mode = true;
  // With automatic playback on, clearing the playback-mode bit never turns the mode off here.
  if (!_auto_playback && (clear_mask & QOR_FLAG_MASK_PLAYBACK_MODE)) _playback_mode = false;
}

void qorFlags::update_from_target(std::uint32_t flags) {
  std::lock_guard lock(_lock);
  _target_flags = flags;
  // Once the target reports START, the automatic start is no longer pending. A new one can be
  // requested after START drops again.
  if (flags & QOR_FLAG_MASK_START) _auto_start_pending = false;
  if (flags & QOR_FLAG_MASK_PLAYBACK_MODE) _playback_mode = true;
  else if (!_auto_playback) _playback_mode = false;
}

bool qorFlags::request_auto_playback_start() {
  std::lock_guard lock(_lock);
  // Refused when automatic playback is off, when a start or terminate is already pending, or when
  // the target already reports START. True means the masks were queued for the next FLAGS message.
  if (!_auto_playback || _auto_terminate_pending || _auto_start_pending ||
      (_target_flags & QOR_FLAG_MASK_START))
    return false;
  _set |= AUTO_START_MASK;
  _clear &= ~AUTO_START_MASK;
  _playback_mode = true;
  _auto_start_pending = true;
  return true;
}

bool qorFlags::request_auto_playback_terminate() {
  std::lock_guard lock(_lock);
  if (!_auto_playback || _auto_start_pending || _auto_terminate_pending ||
      (_target_flags & QOR_FLAG_MASK_START))
    return false;
  _set |= QOR_FLAG_MASK_CI_TERMINATE;
  _clear &= ~QOR_FLAG_MASK_CI_TERMINATE;
  _auto_terminate_pending = true;
  return true;
}

std::uint32_t qorFlags::consume_set() {
  std::lock_guard lock(_lock);
  // ALIVE is added to every taken set mask, so each FLAGS message carries it even when nothing was
  // requested.
  const std::uint32_t value = _set | QOR_FLAG_MASK_ALIVE;
  if (value & QOR_FLAG_MASK_PLAYBACK_MODE) _playback_mode = true;
  _set = 0;
  return value;
}

std::uint32_t qorFlags::consume_clear() {
  std::lock_guard lock(_lock);
  const std::uint32_t value = _clear;
  if (!_auto_playback && (value & QOR_FLAG_MASK_PLAYBACK_MODE)) _playback_mode = false;
  _clear = 0;
  return value;
}

} // namespace durid
