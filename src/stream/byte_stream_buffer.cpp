#include "stream/byte_stream_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace durid {

ByteStreamBuffer::ByteStreamBuffer(std::size_t max_size)
    : _max(max_size), _extent(std::min(max_size, FIRST_EXTENT)) {
  if (_max == 0) throw std::invalid_argument("ByteStreamBuffer capacity must be at least 1 byte");
  // Reserve address space only; pages are committed on first touch.
  void* p = ::mmap(nullptr, _max, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  _buf = static_cast<std::uint8_t*>(p);
  // Huge pages where the kernel offers them, beyond the first 2 MiB: a burst that fills the ring
  // then costs one fault per 2 MiB instead of one per 4 KiB, while a stream that carries little
  // stays on small pages (a huge page there would make its first byte cost 2 MiB). Purely a
  // hint; nothing is committed by it.
  constexpr std::size_t HUGE_PAGE = 2 << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(_buf);
  const std::uintptr_t huge_from = (start + HUGE_PAGE + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  if (huge_from < start + _max) ::madvise(reinterpret_cast<void*>(huge_from), start + _max - huge_from, MADV_HUGEPAGE);
}

ByteStreamBuffer::~ByteStreamBuffer() { ::munmap(_buf, _max); }

void ByteStreamBuffer::copy_in(const std::uint8_t* src, std::size_t n) {
  const std::size_t first = std::min(n, _extent - _tail);
  std::memcpy(_buf + _tail, src, first);
  _tail = (_tail + first) % _extent;
  if (n > first) {
    std::memcpy(_buf + _tail, src + first, n - first);
    _tail = (_tail + n - first) % _extent;
  }
  _count += n;
}

void ByteStreamBuffer::grow_for(std::size_t need) {
  if (_extent == _max) return;
  const bool wrapped = _count > 0 && _head + _count > _extent;
  // About to wrap while the backlog fills more than half the extent: it is likely to outgrow the
  // extent soon, so grow now, which moves nothing, rather than after wrapping, which would.
  const bool grow_before_wrap = !wrapped && _head + _count + need > _extent && _count > _extent / 2;
  if (_extent - _count >= need && !grow_before_wrap) return;
  const std::size_t want = std::min(_max, grow_before_wrap ? _head + _count + need : _count + need);
  std::size_t to = _extent;
  while (to < want) to = to > _max / 2 ? _max : to * 2;
  if (wrapped) {
    // Wrapped: the part at the front, [0, tail), follows on from the old end instead. Where the
    // storage ends first, the rest of it moves down to the front. Neither touches [head, extent),
    // which the consumer may be reading without the lock.
    const std::size_t low = _tail;
    const std::size_t moved = std::min(low, to - _extent);
    std::memcpy(_buf + _extent, _buf, moved);
    if (moved < low) std::memmove(_buf, _buf + moved, low - moved);
    _tail = moved < low ? low - moved : (_extent + low) % to;
  } else {
    _tail = (_head + _count) % to;
  }
  _extent = to;
}

void ByteStreamBuffer::release(std::size_t n) {
  _head = (_head + n) % _extent;
  _count -= n;
  // Emptied: start again at the front, so that a consumer that keeps up cycles through a small,
  // cache-warm part of the storage. After an outsized backlog, give its memory back.
  if (_count == 0 && !_producer_holds_room) {
    _head = _tail = 0;
    if (_extent > KEEP_EXTENT) {
      ::madvise(_buf + FIRST_EXTENT, _extent - FIRST_EXTENT, MADV_DONTNEED);
      _extent = FIRST_EXTENT;
    }
  }
}

void ByteStreamBuffer::give_back_idle_room() {
  std::lock_guard lock(_lock);
  if (_count != 0 || _producer_holds_room || _extent <= FIRST_EXTENT) return;
  _head = _tail = 0;
  ::madvise(_buf + FIRST_EXTENT, _extent - FIRST_EXTENT, MADV_DONTNEED);
  _extent = FIRST_EXTENT;
}

void ByteStreamBuffer::wait_readable(std::unique_lock<std::mutex>& lock,
                                     std::optional<std::chrono::duration<double>> timeout) {
  if (_count != 0 || _eof.load(std::memory_order_relaxed)) return;
  // One wait only: whatever ends it, the caller looks again and returns.
  if (timeout) {
    if (timeout->count() > 0) _not_empty.wait_for(lock, *timeout);
  } else {
    _not_empty.wait(lock, [this] { return _count > 0 || _eof.load(std::memory_order_relaxed); });
  }
}

bool ByteStreamBuffer::write(std::span<const std::uint8_t> data) { return store(data, false); }

bool ByteStreamBuffer::write_quiet(std::span<const std::uint8_t> data, bool& made_pending) {
  made_pending = false;
  const bool stored = store(data, true);
  if (!stored || data.empty()) return stored;
  _unwoken_bytes += data.size();
  if (!_wake_pending) made_pending = _wake_pending = true;
  return stored;
}

bool ByteStreamBuffer::wake(std::size_t at_least) {
  if (!_wake_pending) return true;
  if (_unwoken_bytes < at_least) return false;
  _wake_pending = false;
  _unwoken_bytes = 0;
  // The bytes were stored under the lock: a consumer that looked before waits by now.
  _not_empty.notify_all();
  return true;
}

bool ByteStreamBuffer::store(std::span<const std::uint8_t> data, bool quiet) {
  // Nothing to store; an empty span may also carry a null pointer, which memcpy must not see.
  if (data.empty()) {
    std::lock_guard lock(_lock);
    return !_writes_cancelled;
  }
  const std::uint8_t* src = data.data();
  std::size_t left = data.size();
  std::unique_lock lock(_lock);
  if (left <= _max) {
    if (!(_writes_cancelled || _count + left <= _max)) _not_empty.notify_all(); // a quiet write's consumer drains
    _not_full.wait(lock, [&] { return _writes_cancelled || _count + left <= _max; });
    if (_writes_cancelled) return false;
    grow_for(left);
    copy_in(src, left);
  } else {
    // Can never fit whole: move it in pieces as room frees up.
    _not_empty.notify_all();
    while (left > 0) {
      _not_full.wait(lock, [&] { return _writes_cancelled || _count < _max; });
      if (_writes_cancelled) return false;
      const std::size_t n = std::min(left, _max - _count);
      grow_for(n);
      copy_in(src, n);
      src += n;
      left -= n;
      _not_empty.notify_all();
    }
  }
  lock.unlock();
  if (!quiet) _not_empty.notify_all();
  return true;
}

ByteStreamBuffer::read_result ByteStreamBuffer::read_into(std::span<std::uint8_t> out,
                                                          std::optional<std::chrono::duration<double>> timeout) {
  std::unique_lock lock(_lock);
  wait_readable(lock, timeout);
  if (_count == 0) return {0, _eof.load(std::memory_order_relaxed)};
  // One contiguous piece at a time: the held bytes at the head stay in place until released, so
  // the copy needs no lock and the producer is not held up by it.
  std::size_t done = 0;
  while (done < out.size() && _count > 0) {
    const std::size_t n = std::min({out.size() - done, _count, _extent - _head});
    const std::uint8_t* head = _buf + _head;
    lock.unlock();
    std::memcpy(out.data() + done, head, n);
    lock.lock();
    release(n);
    done += n;
  }
  lock.unlock();
  _not_full.notify_all();
  return {done, false};
}

ByteStreamBuffer::read_result ByteStreamBuffer::peek(std::span<const std::uint8_t>& out,
                                                     std::optional<std::chrono::duration<double>> timeout) {
  std::unique_lock lock(_lock);
  wait_readable(lock, timeout);
  if (_count == 0) {
    out = {};
    return {0, _eof.load(std::memory_order_relaxed)};
  }
  // The producer only ever writes outside the held bytes, so they may be used without the lock.
  out = std::span<const std::uint8_t>(_buf + _head, std::min(_count, _extent - _head));
  return {out.size(), false};
}

void ByteStreamBuffer::consume(std::size_t n) {
  {
    std::lock_guard lock(_lock);
    release(std::min(n, _count));
  }
  _not_full.notify_all();
}

std::vector<std::uint8_t> ByteStreamBuffer::read(std::size_t amt, std::optional<std::chrono::duration<double>> timeout) {
  std::vector<std::uint8_t> out(amt);
  out.resize(read_into(out, timeout).size);
  return out;
}

std::span<std::uint8_t> ByteStreamBuffer::writable(std::size_t max) { return writable(max, _max); }

std::span<std::uint8_t> ByteStreamBuffer::writable(std::size_t max, std::size_t fill_limit) {
  const std::size_t limit = std::clamp<std::size_t>(fill_limit, 1, _max);
  std::unique_lock lock(_lock);
  _not_full.wait(lock, [&] { return _writes_cancelled || _count < limit; });
  if (_writes_cancelled || max == 0) return {};
  max = std::min(max, limit - _count);
  grow_for(std::min(max, _max - _count));
  _producer_holds_room = true;
  return {_buf + _tail, std::min({max, _extent - _count, _extent - _tail})};
}

void ByteStreamBuffer::commit(std::size_t n) {
  {
    std::lock_guard lock(_lock);
    _producer_holds_room = false;
    if (n == 0) return;
    _tail = (_tail + n) % _extent;
    _count += n;
  }
  _not_empty.notify_all();
}

void ByteStreamBuffer::set_eof() {
  {
    std::lock_guard lock(_lock);
    _eof.store(true, std::memory_order_release);
  }
  _not_empty.notify_all();
}

bool ByteStreamBuffer::ended() const {
  std::lock_guard lock(_lock);
  return _count == 0 && _eof.load(std::memory_order_relaxed);
}

void ByteStreamBuffer::cancel_writes() {
  {
    std::lock_guard lock(_lock);
    _writes_cancelled = true;
  }
  _not_full.notify_all();
}

std::size_t ByteStreamBuffer::extent() const {
  std::lock_guard lock(_lock);
  return _extent;
}

std::size_t ByteStreamBuffer::size() const {
  std::lock_guard lock(_lock);
  return _count;
}

} // namespace durid
