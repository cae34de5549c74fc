#pragma once
// A bounded first-in first-out byte ring with blocking, between one producer and one consumer.
// The storage is reserved in full at creation; the ring wraps at an extent that starts small and
// grows only when the held bytes need more, so the committed memory follows the largest backlog,
// an idle stream costs next to no memory, and a consumer that keeps up cycles through warm pages.
// Thread contract: one producer thread and one consumer thread; `set_eof`, `eof`, `cancel_writes`
// from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace durid {

class ByteStreamBuffer {
public:
  static constexpr std::size_t DEFAULT_MAX_SIZE = 0x40000000; // 1 GiB
  // Where the ring wraps at first, and back to which it is cut after a backlog beyond KEEP_EXTENT.
  static constexpr std::size_t FIRST_EXTENT = 1 << 20;
  static constexpr std::size_t KEEP_EXTENT = 64 << 20;

  explicit ByteStreamBuffer(std::size_t max_size = DEFAULT_MAX_SIZE);
  ~ByteStreamBuffer();
  ByteStreamBuffer(const ByteStreamBuffer&) = delete;
  ByteStreamBuffer& operator=(const ByteStreamBuffer&) = delete;

  // Appends all of `data`, waiting for room as long as needed. Data larger than the capacity goes
  // in pieces as the consumer frees room. Returns false, storing nothing more, once writes have
  // been cancelled (the consumer is gone), including while waiting.
  bool write(std::span<const std::uint8_t> data);
  // The same, leaving a waiting consumer asleep until `wake`: for a producer that stores many
  // small pieces in a row and then waits for more, so that the consumer takes them in one pass
  // instead of waking for each. A write that must wait for room wakes the consumer first. True in
  // `made_pending` when this write left the consumer owing a wake it did not owe before.
  bool write_quiet(std::span<const std::uint8_t> data, bool& made_pending);
  // Wakes the consumer for what quiet writes stored, once they stored at least `at_least` bytes
  // since it was last woken (a consumer woken for a few bytes costs more than it saves). True when
  // no wake is owed any more. Producer side.
  bool wake(std::size_t at_least = 0);

  struct read_result {
    std::size_t size;  // bytes copied out
    bool ended;        // size is 0 and the buffer was empty with its end marked, seen at one moment
  };
  // Copies out between 0 and out.size() bytes. When the buffer is empty and its end not marked,
  // waits once for at most `timeout` (absent: no limit) before looking again.
  read_result read_into(std::span<std::uint8_t> out,
                        std::optional<std::chrono::duration<double>> timeout = std::nullopt);
  std::vector<std::uint8_t> read(std::size_t amt,
                                 std::optional<std::chrono::duration<double>> timeout = std::nullopt);

  // Zero-copy consumer access: the held bytes that lie contiguously at the head (waiting like
  // `read_into` when there are none), which stay valid and in place until `consume` releases them.
  read_result peek(std::span<const std::uint8_t>& out,
                   std::optional<std::chrono::duration<double>> timeout = std::nullopt);
  void consume(std::size_t n);
  // For a consumer that found nothing for a while: an emptied ring gives the room a backlog made it
  // grow to back to the system, down to the first extent. A busy stream never gets here, so its
  // ring keeps its size.
  void give_back_idle_room();

  // Zero-copy producer access: free room at the tail, contiguous and at most `max` bytes, waiting
  // for room like `write`; empty once writes are cancelled. The producer fills it without the lock
  // and hands it over with `commit` (0 is allowed), before asking for room again.
  std::span<std::uint8_t> writable(std::size_t max);
  // The same, for a producer that keeps at most `fill_limit` bytes held: it waits while that many
  // are, and is given no more room than the limit leaves (a reader that need not run far ahead).
  std::span<std::uint8_t> writable(std::size_t max, std::size_t fill_limit);
  void commit(std::size_t n);

  void set_eof();
  bool eof() const { return _eof.load(std::memory_order_acquire); }
  // True when the buffer is empty and its end is marked, seen at one moment.
  bool ended() const;
  // The consumer has gone: wakes a waiting producer and makes every later write return false.
  void cancel_writes();

  std::size_t size() const;
  std::size_t capacity() const { return _max; }
  // Where the ring wraps now: the storage that bytes have passed through.
  std::size_t extent() const;

private:
  bool store(std::span<const std::uint8_t> data, bool quiet);
  void copy_in(const std::uint8_t* src, std::size_t n);
  // Waits once for bytes or the end mark, as the reads do.
  void wait_readable(std::unique_lock<std::mutex>& lock, std::optional<std::chrono::duration<double>> timeout);
  void release(std::size_t n);
  // Makes room for `need` more bytes within the extent, growing it (producer side, under the lock).
  void grow_for(std::size_t need);

  std::uint8_t* _buf = nullptr;
  const std::size_t _max;
  std::size_t _extent;
  std::size_t _head = 0;
  std::size_t _tail = 0;
  std::size_t _count = 0;
  std::atomic<bool> _eof{false};
  bool _writes_cancelled = false;
  bool _producer_holds_room = false; // between `writable` and `commit`: the tail must stay put
  bool _wake_pending = false;        // producer side: quiet writes stored bytes nobody was woken for
  std::size_t _unwoken_bytes = 0;    // producer side: how many
  mutable std::mutex _lock;
  std::condition_variable _not_empty;
  std::condition_variable _not_full;
};

} // namespace durid
