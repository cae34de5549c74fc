#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "stream/byte_stream_buffer.hpp"
#include "support/test_support.hpp"

using namespace durid;
using namespace std::chrono_literals;

namespace {
std::vector<std::uint8_t> iota_bytes(std::size_t n, std::uint8_t first = 0) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}
} // namespace

TEST(ByteStreamBuffer, WrapAroundKeepsOrder) {
  ByteStreamBuffer buf(10);
  ASSERT_TRUE(buf.write(iota_bytes(7)));
  EXPECT_EQ(buf.read(5, 0s), iota_bytes(5));
  ASSERT_TRUE(buf.write(iota_bytes(6, 7))); // wraps past the end of the storage
  EXPECT_EQ(buf.size(), 8u);
  EXPECT_EQ(buf.read(100, 0s), iota_bytes(8, 5));
}

TEST(ByteStreamBuffer, ReadReturnsWhatIsHeldWithoutWaitingForAmount) {
  ByteStreamBuffer buf(64);
  ASSERT_TRUE(buf.write(iota_bytes(3)));
  EXPECT_EQ(buf.read(10).size(), 3u); // no timeout, yet returns at once
}

TEST(ByteStreamBuffer, ReadOnEmptyTimesOutOrWakesOnData) {
  ByteStreamBuffer buf(64);
  std::vector<std::uint8_t> out(4);
  auto r = buf.read_into(out, 0.02s);
  EXPECT_EQ(r.size, 0u);
  EXPECT_FALSE(r.ended);

  std::thread producer([&] { buf.write(iota_bytes(2)); });
  // Without a limit the read waits for the bytes.
  EXPECT_EQ(buf.read(4), iota_bytes(2));
  producer.join();
}

TEST(ByteStreamBuffer, EndMarkCountsOnlyOnceEmpty) {
  ByteStreamBuffer buf(64);
  ASSERT_TRUE(buf.write(iota_bytes(3)));
  buf.set_eof();
  EXPECT_TRUE(buf.eof());
  EXPECT_FALSE(buf.ended());
  std::vector<std::uint8_t> out(8);
  auto r = buf.read_into(out);
  EXPECT_EQ(r.size, 3u);
  EXPECT_FALSE(r.ended);
  r = buf.read_into(out); // returns at once: the end is marked
  EXPECT_EQ(r.size, 0u);
  EXPECT_TRUE(r.ended);
  EXPECT_TRUE(buf.ended());
}

TEST(ByteStreamBuffer, WriteWaitsForRoom) {
  ByteStreamBuffer buf(8);
  ASSERT_TRUE(buf.write(iota_bytes(8)));
  std::atomic<bool> done{false};
  std::thread producer([&] {
    buf.write(iota_bytes(4, 8));
    done = true;
  });
  EXPECT_EQ(buf.size(), 8u);
  EXPECT_FALSE(done.load());
  EXPECT_EQ(buf.read(4), iota_bytes(4));
  ASSERT_TRUE(test::wait_until([&] { return done.load(); }));
  producer.join();
  EXPECT_EQ(buf.read(8), iota_bytes(8, 4));
}

TEST(ByteStreamBuffer, WriteLargerThanCapacityGoesInPieces) {
  ByteStreamBuffer buf(16);
  const auto data = iota_bytes(200);
  std::thread producer([&] { EXPECT_TRUE(buf.write(data)); buf.set_eof(); });
  std::vector<std::uint8_t> got;
  for (;;) {
    auto piece = buf.read(7);
    if (piece.empty() && buf.ended()) break;
    got.insert(got.end(), piece.begin(), piece.end());
  }
  producer.join();
  EXPECT_EQ(got, data);
}

TEST(ByteStreamBuffer, CancelReleasesWaitingProducer) {
  ByteStreamBuffer buf(4);
  ASSERT_TRUE(buf.write(iota_bytes(4)));
  std::atomic<int> result{-1};
  std::thread producer([&] { result = buf.write(iota_bytes(2)) ? 1 : 0; });
  buf.cancel_writes();
  producer.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(buf.write(iota_bytes(1))); // later writes are dropped at once
}

// An empty write stores nothing and touches no storage (an empty span may carry a null pointer,
// which memcpy must not be given: UBSan checks it in the sanitizer build).
TEST(ByteStreamBuffer, EmptyWriteStoresNothing) {
  ByteStreamBuffer buf(4);
  EXPECT_TRUE(buf.write({}));
  EXPECT_TRUE(buf.write(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(nullptr), 0)));
  EXPECT_EQ(buf.size(), 0u);
  buf.cancel_writes();
  EXPECT_FALSE(buf.write({}));
}

// A producer with a fill limit is given room only up to it, and waits while the limit is held.
TEST(ByteStreamBuffer, FillLimitBoundsTheProducer) {
  ByteStreamBuffer buf(1 << 20);
  auto room = buf.writable(100, 10);
  ASSERT_EQ(room.size(), 10u);
  buf.commit(6);
  EXPECT_EQ(buf.writable(100, 10).size(), 4u);
  buf.commit(4);
  std::atomic<bool> given{false};
  std::thread producer([&] {
    const auto more = buf.writable(100, 10);
    given = true;
    buf.commit(more.size());
  });
  EXPECT_FALSE(durid::test::wait_until([&] { return given.load(); }, std::chrono::milliseconds(100)));
  EXPECT_EQ(buf.read(3).size(), 3u);
  producer.join();
  EXPECT_TRUE(given);
  EXPECT_EQ(buf.size(), 10u); // 7 held, 3 more
}

TEST(ByteStreamBuffer, DefaultCapacityIsReservedNotCommitted) {
  ByteStreamBuffer buf;
  EXPECT_EQ(buf.capacity(), std::size_t{1} << 30);
  ASSERT_TRUE(buf.write(iota_bytes(100)));
  EXPECT_EQ(buf.read(100), iota_bytes(100));
}

TEST(ByteStreamBuffer, PeekGivesContiguousHeldBytesAcrossTheWrap) {
  ByteStreamBuffer buf(10);
  ASSERT_TRUE(buf.write(iota_bytes(7)));
  buf.consume(5);
  ASSERT_TRUE(buf.write(iota_bytes(6, 7))); // bytes 5..12, wrapping after 9
  std::span<const std::uint8_t> view;
  auto r = buf.peek(view, 0s);
  EXPECT_EQ(std::vector<std::uint8_t>(view.begin(), view.end()), iota_bytes(5, 5));
  EXPECT_FALSE(r.ended);
  buf.consume(view.size());
  buf.peek(view, 0s);
  EXPECT_EQ(std::vector<std::uint8_t>(view.begin(), view.end()), iota_bytes(3, 10));
  buf.consume(3);
  buf.set_eof();
  r = buf.peek(view, 0s);
  EXPECT_TRUE(r.ended);
  EXPECT_TRUE(view.empty());
}

// The producer's zero-copy room: contiguous up to the end of the storage, kept in place while the
// consumer empties the buffer, and empty once writes are cancelled.
TEST(ByteStreamBuffer, WritableRoomStaysPutUntilCommitted) {
  durid::ByteStreamBuffer buf(8);
  ASSERT_TRUE(buf.write(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
  auto room = buf.writable(100);
  ASSERT_EQ(room.size(), 2u); // up to the end of the storage
  EXPECT_EQ(buf.read(6), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6})); // emptied meanwhile
  room[0] = 7;
  room[1] = 8;
  buf.commit(2);
  EXPECT_EQ(buf.read(8), (std::vector<std::uint8_t>{7, 8}));
  room = buf.writable(3);
  ASSERT_EQ(room.size(), 3u);
  std::fill(room.begin(), room.end(), 9);
  buf.commit(3);
  EXPECT_EQ(buf.read(8), (std::vector<std::uint8_t>{9, 9, 9}));
  buf.cancel_writes();
  EXPECT_TRUE(buf.writable(4).empty());
}

namespace {
// Bytes numbered by their place in the whole stream, so any reordering or loss shows.
std::vector<std::uint8_t> stream_bytes(std::size_t from, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((from + i) % 251);
  return v;
}
constexpr std::size_t KiB = 1024;
} // namespace

// The ring wraps at a small extent while the consumer keeps up, and grows only for a backlog,
// including while its bytes wrap around the front and when the storage ends before the whole
// front part fits after the old end.
TEST(ByteStreamBuffer, ExtentGrowsWithTheBacklogAndKeepsOrder) {
  struct step {
    std::size_t write, read;
  };
  struct growth_case {
    const char* name;
    std::size_t capacity;
    std::vector<step> steps;
    std::size_t extent_after;
  };
  const std::size_t first = ByteStreamBuffer::FIRST_EXTENT;
  const std::vector<growth_case> cases = {
      {"keeps up", 3 * first, {{64 * KiB, 64 * KiB}, {900 * KiB, 900 * KiB}, {900 * KiB, 900 * KiB}}, first},
      {"wrapped, then grows", 3 * first, {{700 * KiB, 600 * KiB}, {800 * KiB, 0}, {500 * KiB, 0}}, 2 * first},
      {"more than half full at the end: grows instead of wrapping", 3 * first, {{900 * KiB, 300 * KiB}, {200 * KiB, 0}},
       2 * first},
      {"wrapped, storage ends first", first + 512 * KiB, {{900 * KiB, 800 * KiB}, {850 * KiB, 0}, {500 * KiB, 0}},
       first + 512 * KiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteStreamBuffer buf(c.capacity);
    std::size_t written = 0, read = 0;
    for (const auto& s : c.steps) {
      ASSERT_TRUE(buf.write(stream_bytes(written, s.write)));
      written += s.write;
      EXPECT_EQ(buf.read(s.read, 0s), stream_bytes(read, s.read));
      read += s.read;
    }
    EXPECT_EQ(buf.extent(), c.extent_after);
    std::vector<std::uint8_t> rest(written - read);
    std::size_t got = 0;
    while (got < rest.size()) got += buf.read_into(std::span(rest).subspan(got), 0s).size;
    EXPECT_EQ(rest, stream_bytes(read, written - read));
  }
}

// After an outsized backlog has drained, the ring goes back to its first extent (and its memory
// back to the system).
TEST(ByteStreamBuffer, OutsizedBacklogIsGivenBackOnceDrained) {
  ByteStreamBuffer buf;
  const auto piece = stream_bytes(0, 8 << 20);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(buf.write(piece));
  EXPECT_GE(buf.extent(), std::size_t{80} << 20);
  std::vector<std::uint8_t> out(8 << 20);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(buf.read_into(out, 0s).size, out.size());
  EXPECT_EQ(buf.extent(), ByteStreamBuffer::FIRST_EXTENT);
  ASSERT_TRUE(buf.write(piece));
  EXPECT_EQ(buf.read(piece.size()), piece);
}

// A backlog within the size kept for busy streams stays once drained; a consumer that found
// nothing for a while gives it back, but never while bytes are held.
TEST(ByteStreamBuffer, IdleRoomIsGivenBackOnlyWhenEmpty) {
  ByteStreamBuffer buf;
  const auto piece = stream_bytes(0, 4 << 20);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(buf.write(piece));
  const std::size_t grown = buf.extent();
  ASSERT_GE(grown, std::size_t{16} << 20);
  std::vector<std::uint8_t> out(4 << 20);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(buf.read_into(out, 0s).size, out.size());
  buf.give_back_idle_room();
  EXPECT_EQ(buf.extent(), grown); // a quarter still held
  ASSERT_EQ(buf.read_into(out, 0s).size, out.size());
  EXPECT_EQ(buf.extent(), grown); // drained: kept, the stream may be busy
  buf.give_back_idle_room();
  EXPECT_EQ(buf.extent(), ByteStreamBuffer::FIRST_EXTENT);
  ASSERT_TRUE(buf.write(piece));
  EXPECT_EQ(buf.read(piece.size()), piece);
}

// A producer and a consumer at uneven paces, with the ring growing while the consumer copies
// without the lock: every byte arrives once, in order.
TEST(ByteStreamBuffer, GrowthUnderAConcurrentConsumerKeepsEveryByte) {
  ByteStreamBuffer buf(3 * ByteStreamBuffer::FIRST_EXTENT);
  constexpr std::size_t total = 24 << 20;
  std::thread producer([&] {
    std::size_t sent = 0;
    for (std::size_t i = 0; sent < total; ++i) {
      const std::size_t n = std::min(total - sent, (i * 7919) % (300 * KiB) + 1);
      if (i % 2 == 0) {
        ASSERT_TRUE(buf.write(stream_bytes(sent, n)));
        sent += n;
      } else {
        auto room = buf.writable(n);
        ASSERT_FALSE(room.empty());
        const auto b = stream_bytes(sent, room.size());
        std::copy(b.begin(), b.end(), room.begin());
        buf.commit(room.size());
        sent += room.size();
      }
    }
    buf.set_eof();
  });
  std::size_t got = 0;
  bool in_order = true;
  std::vector<std::uint8_t> out(512 * KiB);
  for (std::size_t i = 0;; ++i) {
    std::size_t n = 0;
    if (i % 2 == 0) {
      const auto r = buf.read_into(std::span(out).first((i * 104729) % out.size() + 1));
      if (r.ended) break;
      in_order = in_order && std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(r.size),
                                        stream_bytes(got, r.size).begin());
      n = r.size;
    } else {
      std::span<const std::uint8_t> view;
      if (buf.peek(view).ended) break;
      n = std::min(view.size(), (i * 15485863) % (200 * KiB) + 1);
      const auto expected = stream_bytes(got, n);
      in_order = in_order && std::equal(view.begin(), view.begin() + static_cast<std::ptrdiff_t>(n), expected.begin());
      buf.consume(n);
    }
    got += n;
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(got, total);
}

// Quiet writes leave a consumer asleep; `wake` (once, for all of them) or a quiet write that must
// wait for room brings it back. A consumer with no time limit would sleep for ever otherwise.
TEST(ByteStreamBuffer, QuietWritesReachAConsumerOnceWoken) {
  for (const bool past_capacity : {false, true}) {
    SCOPED_TRACE(past_capacity ? "more than the capacity: the wait for room wakes it" : "woken after the batch");
    ByteStreamBuffer buf(64);
    const auto sent = iota_bytes(past_capacity ? 200 : 40);
    std::vector<std::uint8_t> got;
    std::atomic<std::size_t> taken{0};
    std::thread consumer([&] {
      while (got.size() < sent.size()) {
        std::uint8_t piece[16];
        const auto r = buf.read_into(piece); // no time limit: only a wake ends the wait
        if (r.ended) return;
        got.insert(got.end(), piece, piece + r.size);
        taken = got.size();
      }
    });
    // The first byte goes the usual way; once it is taken the consumer is on its way to the next
    // wait, which the quiet writes find it in.
    ASSERT_TRUE(buf.write(std::span(sent).first(1)));
    EXPECT_TRUE(test::wait_until([&] { return taken.load() == 1; }));
    int pending = 0;
    for (std::size_t pos = 1; pos < sent.size(); pos += 13) {
      bool now_pending = false;
      ASSERT_TRUE(buf.write_quiet(std::span(sent).subspan(pos, std::min<std::size_t>(13, sent.size() - pos)), now_pending));
      pending += now_pending;
    }
    if (!past_capacity) {
      EXPECT_EQ(pending, 1); // owed once for the whole batch
      // A wake asked for more than the quiet writes stored stays owed.
      EXPECT_FALSE(buf.wake(sent.size()));
    }
    EXPECT_TRUE(buf.wake(past_capacity ? 0 : sent.size() - 1));
    EXPECT_TRUE(buf.wake()); // nothing owed any more
    const bool all_taken = test::wait_until([&] { return taken.load() == sent.size(); });
    buf.set_eof(); // lets a consumer that was never woken go
    consumer.join();
    EXPECT_TRUE(all_taken);
    EXPECT_EQ(got, sent);
  }
}
