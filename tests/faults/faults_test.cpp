// Faults from outside, each against the real program or a real link: the message, the program
// still serving, and nothing already accepted lost.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "sim/target_client.hpp"
#include "stream/record_file.hpp"
#include "support/test_support.hpp"

using namespace durid;
using namespace durid::test;
using durid::sim::link_stream;
using durid::sim::target_client;

namespace {


} // namespace

class Faults : public ::testing::Test {
protected:
  temp_dir dir;
};

// A disk that fills up, as a per-file size limit on the program: the stream that hits it stops
// with its error and the drop message, the other stream's file is whole, the link goes on serving,
// and what was written is exactly the start of what was sent.
TEST_F(Faults, FullDiskStopsOneWriterAndTheRestGoesOn) {
  // SIGXFSZ ignored, so that the limit shows as a failed write, as a full disk does.
  child_process p({"/bin/bash", "-c", "trap '' XFSZ; ulimit -f 64; exec \"$0\" socket --ipaddr 127.0.0.1 --port 0",
                   DURID_PROGRAM_PATH},
                  dir.path());
  target_client c(link_stream::connect("127.0.0.1", listening_port(p)));
  const auto big = c.open("Big", STREAM_MODE_WRITE);
  const auto small = c.open("Small", STREAM_MODE_WRITE);
  ASSERT_NE(big, 0u);
  ASSERT_NE(small, 0u);
  bytes big_sent, small_sent;
  for (std::uint32_t i = 0; i < 100; ++i) {
    const auto r = make_record(i, 1024, static_cast<std::uint8_t>(i));
    big_sent.insert(big_sent.end(), r.begin(), r.end());
    c.write(big, r);
  }
  ASSERT_TRUE(p.wait_for_output(fmt::format("Writer {} error.", big)));
  for (std::uint32_t i = 0; i < 10; ++i) {
    const auto r = make_record(i, 100, 0x5A);
    small_sent.insert(small_sent.end(), r.begin(), r.end());
    c.write(small, r);
  }
  c.write(big, make_record(100, 10, 1)); // after the failure: dropped, and said so
  ASSERT_TRUE(p.wait_for_output(fmt::format("Writer {} stopped; dropping data for stream 'Big'.", big)));
  c.close(small);
  c.close(big);
  EXPECT_EQ(c.ping(77), 77u) << "the link still serves";
  ASSERT_TRUE(p.wait_for_output("Closed:   Small"));
  EXPECT_EQ(read_file(dir.path() / "Small.0.qor"), small_sent);
  const auto stored = read_file(dir.path() / "Big.0.qor");
  EXPECT_EQ(stored.size(), 64u * 1024) << "everything up to the limit was written";
  EXPECT_EQ(stored, bytes(big_sent.begin(), big_sent.begin() + static_cast<std::ptrdiff_t>(stored.size())));
  p.send_signal(SIGINT);
  EXPECT_EQ(p.wait(), 0) << p.output();
}

// A header that announces a 4 GiB payload and then a trickle: no allocation of that size, the
// connection waits for the rest while other connections are served, and Ctrl+C still ends it all.
TEST_F(Faults, AnnouncedFourGigabytesAreNotTakenAtTheirWord) {
  child_process p({DURID_PROGRAM_PATH, "socket", "--ipaddr", "127.0.0.1", "--port", "0"}, dir.path());
  const auto port = listening_port(p);
  target_client greedy(link_stream::connect("127.0.0.1", port));
  const auto sid = greedy.open("Greedy", STREAM_MODE_WRITE);
  ASSERT_NE(sid, 0u);
  bytes header(HEADER_SIZE);
  store_u32(header.data(), CMD_WRITE);
  store_u32(header.data() + 4, sid);
  store_u32(header.data() + 12, 0xFFFFFFFFu);
  greedy.send_raw(header);
  const bytes some(64 * 1024, 0x42);
  for (int i = 0; i < 16; ++i) greedy.send_raw(some); // 1 MiB of the 4 GiB
  target_client other(link_stream::connect("127.0.0.1", port));
  EXPECT_EQ(other.ping(5), 5u) << "another connection is served meanwhile";
  EXPECT_LT(usage_of(p.pid()).resident, 96u << 20);
  p.send_signal(SIGINT);
  EXPECT_EQ(p.wait(), 0) << p.output();
  EXPECT_NE(p.output().find("DURID-Ideraz shut down."), std::string::npos);
}

// The record directory turns read-only while the program runs (the program without the right to
// override file modes, as an ordinary user): a stream opened afterwards fails in its writer with
// the message and its data is dropped; the stream that was open goes on and its file is whole.
TEST_F(Faults, RecordDirectoryMadeUnwritable) {
  const auto work = dir.path() / "work";
  std::filesystem::create_directory(work);
  const std::string run = "exec \"$0\" socket --ipaddr 127.0.0.1 --port 0 --workdir \"$1\"";
  // Root keeps its power over modes unless it gives it up; anyone else has none to give.
  const std::vector<std::string> shell =
      ::geteuid() == 0
          ? std::vector<std::string>{"/usr/sbin/capsh", "--drop=cap_dac_override,cap_dac_read_search,cap_fowner", "--", "-c", run}
          : std::vector<std::string>{"/bin/bash", "-c", run};
  auto argv = shell;
  argv.insert(argv.end(), {DURID_PROGRAM_PATH, work.string()});
  child_process p(argv, dir.path());
  target_client c(link_stream::connect("127.0.0.1", listening_port(p)));
  const auto before = c.open("Before", STREAM_MODE_WRITE);
  ASSERT_NE(before, 0u);
  bytes kept;
  const auto write_kept = [&](std::uint32_t i) {
    const auto r = make_record(i, 300, 3);
    kept.insert(kept.end(), r.begin(), r.end());
    c.write(before, r);
  };
  write_kept(0);
  // The writer makes its file on its own thread: the directory turns read-only after that.
  ASSERT_TRUE(wait_until([&] { return read_file(work / "Before.0.qor") == kept; }));
  std::filesystem::permissions(work, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                         std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  const auto after = c.open("After", STREAM_MODE_WRITE);
  ASSERT_NE(after, 0u) << "the file is made by the writer, which reports the failure";
  ASSERT_TRUE(p.wait_for_output(fmt::format("Writer {} error.", after)));
  c.write(after, make_record(1, 10, 1));
  ASSERT_TRUE(p.wait_for_output(fmt::format("Writer {} stopped; dropping data for stream 'After'.", after)));
  write_kept(1);
  c.close(before);
  c.close(after);
  EXPECT_EQ(c.ping(2), 2u) << "the link still serves";
  ASSERT_TRUE(p.wait_for_output("Closed:   Before"));
  EXPECT_EQ(read_file(work / "Before.0.qor"), kept) << p.output();
  EXPECT_FALSE(std::filesystem::exists(work / "After.0.qor"));
  std::filesystem::permissions(work, std::filesystem::perms::owner_all);
  p.send_signal(SIGINT);
  EXPECT_EQ(p.wait(), 0) << p.output();
}

// Two Ctrl+C while the target records: the run still ends in order, with exit status 0, and the
// file ends on a whole record.
TEST_F(Faults, TwoCtrlCDuringARecording) {
  child_process p({DURID_PROGRAM_PATH, "socket", "--ipaddr", "127.0.0.1", "--port", "0"}, dir.path());
  target_client c(link_stream::connect("127.0.0.1", listening_port(p)));
  const auto sid = c.open("Busy", STREAM_MODE_WRITE);
  ASSERT_NE(sid, 0u);
  std::atomic<bool> stop{false};
  std::thread target([&] {
    try {
      for (std::uint32_t i = 0; !stop; ++i) c.write(sid, make_record(i, 1000, static_cast<std::uint8_t>(i)));
    } catch (const std::exception&) {
      // the program has gone
    }
  });
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    return std::filesystem::file_size(dir.path() / "Busy.0.qor", ec) > 100'000;
  }));
  p.send_signal(SIGINT);
  p.send_signal(SIGINT);
  EXPECT_EQ(p.wait(), 0) << p.output();
  stop = true;
  target.join();
  EXPECT_NE(p.output().find("DURID-Ideraz shut down."), std::string::npos) << p.output();
  const auto stored = read_file(dir.path() / "Busy.0.qor");
  std::size_t at = 0;
  while (at + RECORD_HEADER_SIZE <= stored.size()) at += RECORD_HEADER_SIZE + parse_record_header(byte_view(stored).subspan(at)).size;
  EXPECT_EQ(at, stored.size()) << "whole records only";
}
