// Played files changed under a running playback, through the real socket link: each file plays as
// it was when the stream opened, a file that is gone or cut short ends the stream with the reader's
// error after the bytes that were there, and the link goes on serving.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "support/link_fixture.hpp"

using namespace durid;
using namespace durid::test;
namespace fs = std::filesystem;

namespace {

bytes records(std::uint32_t first, std::uint32_t count, std::size_t size) {
  bytes out;
  for (std::uint32_t i = first; i < first + count; ++i) {
    const auto r = make_record(i, size, static_cast<std::uint8_t>(i));
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

struct played_file_fault {
  const char* name;
  // Changes the files while the reader is still in the first one; returns what the target
  // should get, given what the two files held at OPEN.
  bytes (*apply)(const fs::path& first, const fs::path& second, const bytes& a, const bytes& b);
  const char* error; // in the reader's error, or nothing when the stream plays to its end
};
void PrintTo(const played_file_fault& f, std::ostream* os) { *os << f.name; }

const played_file_fault FAULTS[] = {
    {"SecondFileCutShort",
     [](const fs::path&, const fs::path& second, const bytes& a, const bytes& b) {
       fs::resize_file(second, 250);
       bytes expected = a;
       expected.insert(expected.end(), b.begin(), b.begin() + 250);
       return expected;
     },
     "ended after 250 of its 2160 bytes"},
    {"SecondFileDeleted",
     [](const fs::path&, const fs::path& second, const bytes& a, const bytes&) {
       fs::remove(second);
       return a;
     },
     "Play.b.qor"},
    {"FirstFileGrows",
     [](const fs::path& first, const fs::path&, const bytes& a, const bytes& b) {
       std::ofstream(first, std::ios::binary | std::ios::app) << "appended while playing";
       bytes expected = a;
       expected.insert(expected.end(), b.begin(), b.end());
       return expected;
     },
     nullptr},
};

} // namespace

class PlayedFile : public link_fixture, public ::testing::WithParamInterface<played_file_fault> {};

TEST_P(PlayedFile, ChangedWhilePlaying) {
  const auto& fault = GetParam();
  const auto first = file("Play.a.qor");
  const auto second = file("Play.b.qor");
  const bytes a = records(0, 256, 4096); // far more than the stream's buffer holds
  const bytes b = records(256, 20, 100);
  write_file(first, a);
  write_file(second, b);
  play_step step;
  step.labels = {"a", "b"};
  remake([&](manager_settings& s) {
    s.play_list = play_list{step};
    s.stream_buffer_size = 64 * 1024;
  });
  auto c = connect(run_server());
  c.info(QOR_FLAG_MASK_START | QOR_FLAG_MASK_PLAYBACK_MODE, 0);
  const auto sid = c.open("Play", STREAM_MODE_READ);
  ASSERT_NE(sid, 0u);
  // The reader waits for room inside the first file until the target reads.
  const bytes expected = fault.apply(first, second, a, b);

  bytes played;
  for (;;) {
    auto r = c.read(sid, 40000);
    played.insert(played.end(), r.data.begin(), r.data.end());
    if (r.end) break;
    ASSERT_FALSE(r.data.empty() && played.size() > a.size() + b.size()) << "no end after every byte";
  }
  EXPECT_EQ(played, expected) << "the bytes that were there, in order, and nothing after a missing piece";
  const auto again = c.read(sid, 100);
  EXPECT_TRUE(again.end && again.data.empty());
  const auto error = fmt::format("Reader {} error.", sid);
  const auto errors = log.starting_with(error + "\n");
  if (fault.error) {
    ASSERT_EQ(errors.size(), 1u) << error;
    EXPECT_NE(errors[0].find(fault.error), std::string::npos) << errors[0];
  } else {
    EXPECT_TRUE(errors.empty()) << errors[0];
  }

  c.close(sid);
  EXPECT_EQ(c.ping(9), 9u) << "the link still serves";
  c.info(QOR_FLAG_MASK_START, 0);
  const auto rec = c.open("After", STREAM_MODE_WRITE);
  ASSERT_NE(rec, 0u);
  const bytes kept = records(0, 3, 50);
  c.write(rec, kept);
  c.close(rec);
  EXPECT_TRUE(wait_until([&] { return log.contains("Closed:   After (After.0.qor)"); }));
  EXPECT_EQ(read_file(file("After.0.qor")), kept);
}

INSTANTIATE_TEST_SUITE_P(Faults, PlayedFile, ::testing::ValuesIn(FAULTS),
                         [](const auto& info) { return std::string(info.param.name); });
