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
