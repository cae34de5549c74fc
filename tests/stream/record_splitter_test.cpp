#include <gtest/gtest.h>

#include <random>
#include <thread>

#include <fmt/format.h>

#include "stream/record_splitter.hpp"
#include "support/test_support.hpp"

using namespace durid;
using namespace durid::test;

namespace {

bytes record(std::uint32_t timestamp, std::size_t size) {
  bytes r(RECORD_HEADER_SIZE + size, static_cast<std::uint8_t>(timestamp));
  store_u32(r.data(), timestamp);
  store_u32(r.data() + 4, static_cast<std::uint32_t>(size));
  return r;
}

void append(bytes& to, const bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

} // namespace

// Records arrive in pieces of every size (headers and data cut anywhere, one record larger than a
// growth step), while the splitter writes: each file gets exactly its records, the record that
// opens the next played file starts the next file, the partial record at the end is dropped, and
// every file is synced every N records and at its end.
TEST(RecordSplitter, SplitsAtTheBoundariesWhateverPiecesTheRecordsCameIn) {
  temp_dir dir;
  // Played files began at timestamps 100 and 300: recorded output splits before 300.
  const std::vector<std::uint32_t> boundaries = {100, 300};
  bytes file0, file1, stream;
  for (std::uint32_t ts : {100u, 150u, 200u}) append(file0, record(ts, ts == 150 ? (3 << 20) : 40));
  for (std::uint32_t ts : {300u, 301u, 302u, 303u, 304u}) append(file1, record(ts, 17));
  append(stream, file0);
  append(stream, file1);
  const bytes cut = record(400, 64);
  stream.insert(stream.end(), cut.begin(), cut.begin() + 30); // a record that never completes

  struct run {
    unsigned cuts; // where the pieces are cut: a generator of its own per row
    std::uint64_t every;
    int syncs; // file 0: every N of its 3 records and at its end; file 1 likewise for its 5
  };
  for (const auto& [cuts, every, expected_syncs] : {run{1, 2, 1 + 1 + 2 + 1}, run{2, 1, 3 + 1 + 5 + 1}, run{3, 2, 5}}) {
    SCOPED_TRACE(cuts);
    ByteStreamBuffer buf;
    event_flag stop;
    int syncs = 0;
    record_splitter splitter(buf, stop,
                             {every, [&](int) { ++syncs; }, {[] { return std::uint64_t{1}; }, [&] { return boundaries; }}});
    std::thread producer([&] {
      std::mt19937 rng(cuts);
      for (std::size_t pos = 0; pos < stream.size();) {
        const std::size_t n = std::min<std::size_t>(stream.size() - pos, rng() % 3 == 0 ? 1 : 1 + rng() % 70000);
        ASSERT_TRUE(buf.write(byte_view(stream).subspan(pos, n)));
        pos += n;
        // Each piece is taken before the next comes, so the splitter sees every cut.
        ASSERT_TRUE(wait_until([&] { return buf.size() == 0; }));
      }
      buf.set_eof();
    });
    std::vector<bool> went_on;
    for (std::size_t i = 0; i < 2; ++i) {
      record_output out(dir.path() / fmt::format("f{}", i));
      went_on.push_back(splitter.write_file(i, out));
      out.close();
    }
    producer.join();
    EXPECT_EQ(went_on, (std::vector<bool>{true, false}));
    EXPECT_TRUE(read_file(dir.path() / "f0") == file0);
    EXPECT_TRUE(read_file(dir.path() / "f1") == file1);
    EXPECT_EQ(syncs, expected_syncs);
  }
}

TEST(RecordSplitter, TakesBoundariesThatArriveWhileItRecords) {
  temp_dir dir;
  ByteStreamBuffer buf;
  event_flag stop;
  // The lists arrive after the first record was looked at, before the second: the version moves
  // between the two looks.
  int looks = 0;
  const auto version = [&] { return std::uint64_t(looks++ == 0 ? 0 : 1); };
  const auto take = [&] { return looks <= 1 ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{5, 9}; };
  record_splitter splitter(buf, stop, {std::nullopt, {}, {version, take}});
  const bytes first = record(5, 3), second = record(9, 3);
  ASSERT_TRUE(buf.write(first));
  ASSERT_TRUE(buf.write(second));
  buf.set_eof();
  const auto a = dir.path() / "a", b = dir.path() / "b";
  record_output out0(a), out1(b);
  EXPECT_TRUE(splitter.write_file(0, out0));
  EXPECT_FALSE(splitter.write_file(1, out1));
  out0.close();
  out1.close();
  EXPECT_TRUE(read_file(a) == first);
  EXPECT_TRUE(read_file(b) == second);
}

// A backlog drained into the file, then a quiet stream: the ring's grown room goes back.
TEST(RecordSplitter, AQuietStreamGivesBacklogRoomBack) {
  temp_dir dir;
  ByteStreamBuffer buf;
  event_flag stop;
  bytes backlog;
  while (backlog.size() < (std::size_t{12} << 20)) append(backlog, record(1, 4096));
  ASSERT_TRUE(buf.write(backlog)); // before the splitter runs: the ring grows to hold it all
  ASSERT_GT(buf.extent(), ByteStreamBuffer::FIRST_EXTENT);
  record_splitter splitter(buf, stop, {std::nullopt, {}, {[] { return std::uint64_t{0}; }, [] { return std::vector<std::uint32_t>{}; }}});
  record_output out(dir.path() / "f");
  std::thread writer([&] { splitter.write_file(0, out); });
  const bool given_back = wait_until([&] { return buf.size() == 0 && buf.extent() == ByteStreamBuffer::FIRST_EXTENT; });
  buf.set_eof();
  writer.join();
  out.close();
  EXPECT_TRUE(given_back);
  EXPECT_TRUE(read_file(dir.path() / "f") == backlog);
}
