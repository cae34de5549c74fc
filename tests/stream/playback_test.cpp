#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "stream/manager.hpp"
#include "support/manager_fixture.hpp"

using namespace durid;
using durid::test::log_capture;
using durid::test::concat;
using durid::test::make_record;
using durid::test::read_file;
using durid::test::wait_until;
using durid::test::write_file;
namespace fs = std::filesystem;

namespace {
play_step step(std::vector<std::string> labels, std::string desc = "") {
  play_step s;
  s.labels = std::move(labels);
  s.step = std::move(desc);
  return s;
}
} // namespace

class Playback : public durid::test::manager_fixture {
protected:
  void make_playback(std::optional<play_list> list, bool auto_playback = false) {
    auto s = settings();
    s.play_list = std::move(list);
    s.auto_playback = auto_playback;
    make(std::move(s));
    if (!auto_playback) mgr->flags().apply(QOR_FLAG_MASK_PLAYBACK_MODE, 0);
  }
  // READs until n bytes have come; the reader thread fills the buffer at its own pace.
  bytes read_exactly(std::uint32_t sid, std::size_t n) {
    bytes got;
    EXPECT_TRUE(wait_until([&] {
      auto r = read(sid, static_cast<std::uint32_t>(n - got.size()));
      EXPECT_FALSE(r.end);
      got.insert(got.end(), r.data.begin(), r.data.end());
      return got.size() >= n;
    }));
    return got;
  }
  void wait_for_end(std::uint32_t sid) {
    EXPECT_TRUE(wait_until([&] {
      auto r = read(sid, 64);
      EXPECT_TRUE(r.data.empty());
      return r.end;
    }));
  }
};

TEST_F(Playback, PlayListStepsThenEndOfList) {
  write_file(file("S.a.qor"), make_record(1, 4, 0xA));
  write_file(file("S.b.qor"), make_record(2, 4, 0xB));
  make_playback(play_list{step({"a"}, "warm up"), step({"b"})});
  log_capture log;
  close(open("S", STREAM_MODE_READ));
  close(open("S", STREAM_MODE_READ));
  EXPECT_EQ(open("S", STREAM_MODE_READ), 0u);
  EXPECT_EQ(open("S", STREAM_MODE_READ), 0u); // the refusal repeats
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "Playback step 1/2: warm up.", "Playback: S (S.a.qor)", "Closed:   S (S.a.qor)",
                             "Playback step 2/2.", "Playback: S (S.b.qor)", "Closed:   S (S.b.qor)",
                             "Open Failed. End of playlist. No more steps available for playback stream 'S'.",
                             "Open Failed. End of playlist. No more steps available for playback stream 'S'."}));
  EXPECT_FALSE(mgr->has_open_streams());
}

TEST_F(Playback, ReadAccountsPerFile) {
  const bytes a = concat({make_record(10, 92, 1)}); // 100 bytes
  const bytes b = concat({make_record(20, 42, 2)}); // 50 bytes
  write_file(file("S.a.qor"), a);
  write_file(file("S.b.qor"), b);
  make_playback(play_list{step({"a", "b"})});
  log_capture log;
  const auto sid = open("S", STREAM_MODE_READ);
  ASSERT_NE(sid, 0u);
  bytes expected = concat({a, b});
  expected.resize(120);
  EXPECT_EQ(read_exactly(sid, 120), expected);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"Playback step 1/1.", "Playback: S (S.a.qor)", "Closed:   S (S.a.qor)",
                                                   "Playback: S (S.b.qor)"}));
  EXPECT_EQ(mgr->stream_info(sid)->file_idx, 1u);
  EXPECT_EQ(*mgr->stream_info(sid)->remaining_file_sizes, (std::vector<std::uint64_t>{0, 30}));
  const auto rest = read(sid, 120); // b arrived in one piece, so its rest is there
  EXPECT_EQ(rest.data, bytes(b.begin() + 20, b.end()));
  EXPECT_FALSE(rest.end);
  wait_for_end(sid);
  close(sid);
  EXPECT_EQ(log.starting_with("Closed:"), (std::vector<std::string>{"Closed:   S (S.a.qor)", "Closed:   S (S.b.qor)"}));
}

TEST_F(Playback, ReadTakingExactlyAFileAnnouncesTheNext) {
  write_file(file("S.a.qor"), make_record(10, 92, 1));
  write_file(file("S.z.qor"), {});
  write_file(file("S.b.qor"), make_record(20, 42, 2));
  make_playback(play_list{step({"a", "z", "b"})});
  log_capture log;
  const auto sid = open("S", STREAM_MODE_READ);
  read_exactly(sid, 100);
  // The empty file is announced as soon as its predecessor is done, and passed over with the next bytes.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"Playback step 1/1.", "Playback: S (S.a.qor)", "Closed:   S (S.a.qor)",
                                                   "Playback: S (S.z.qor)"}));
  read_exactly(sid, 1);
  EXPECT_EQ(log.starting_with("Playback:").back(), "Playback: S (S.b.qor)");
  // A READ of 0 bytes counts unread bytes: no end yet.
  EXPECT_FALSE(read(sid, 0).end);
  read_exactly(sid, 49);
  EXPECT_TRUE(wait_until([&] { return read(sid, 0).end; }));
  close(sid);
}

TEST_F(Playback, NumberedFilesWithoutPlayList) {
  write_file(file("A.0.qor"), make_record(1, 1, 0));
  write_file(file("A.1.qor"), make_record(2, 1, 0));
  make_playback(std::nullopt);
  log_capture log;
  const auto s1 = open("A", STREAM_MODE_READ);
  EXPECT_EQ(mgr->stream_info(s1)->file_paths.back().filename(), "A.0.qor");
  close(s1);
  const auto s2 = open("A", STREAM_MODE_READ);
  EXPECT_EQ(mgr->stream_info(s2)->file_paths.back().filename(), "A.1.qor");
  close(s2);
  EXPECT_EQ(open("A", STREAM_MODE_READ), 0u);
  EXPECT_TRUE(log.contains("Open Failed. No more files available for playback stream 'A'."));
}

TEST_F(Playback, NoFilesFoundAfterApplyingStepFlags) {
  play_step s = step({});
  s.setflags = 0x00000001;
  s.clearflags = 0x00000004;
  make_playback(play_list{s});
  mgr->flags().consume_set();
  mgr->flags().consume_clear();
  log_capture log(spdlog::level::debug);
  EXPECT_EQ(open("W"), 0u); // a write stream opened first probes too
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "Playback step 1/1.",
                             "Applying flags for playback stream 'W': set=0x00000001, clear=0x00000004.",
                             "Open Failed. No files found for playback stream 'W'."}));
  EXPECT_EQ(mgr->flags().consume_set(), QOR_FLAG_MASK_ALIVE | 1);
  EXPECT_EQ(mgr->flags().consume_clear(), 4u);

  // Without a play list and at step 0, a missing numbered file gives the same refusal.
  mgr->shutdown();
  make_playback(std::nullopt);
  log_capture log2;
  EXPECT_EQ(open("A", STREAM_MODE_READ), 0u);
  EXPECT_EQ(log2.texts(), std::vector<std::string>{"Open Failed. No files found for playback stream 'A'."});
}

TEST_F(Playback, MissingFileKeepsLabelList) {
  write_file(file("S.a.qor"), make_record(1, 1, 0));
  make_playback(play_list{step({"a", "b"})});
  log_capture log;
  EXPECT_EQ(open("S", STREAM_MODE_READ), 0u);
  EXPECT_TRUE(log.contains("Missing file for playback stream 'S': S.b.qor"));
  write_file(file("S.b.qor"), make_record(2, 1, 0));
  const auto sid = open("S", STREAM_MODE_READ);
  EXPECT_NE(sid, 0u);
  EXPECT_EQ(log.count("Playback step 1/1."), 1u); // the retry skips the preparation
  close(sid);
}

TEST_F(Playback, UnreadableFileRefusesOpen) {
  fs::create_directories(file("S.a.qor")); // exists, but is no file to read
  make_playback(play_list{step({"a"})});
  log_capture log;
  EXPECT_EQ(open("S", STREAM_MODE_READ), 0u);
  EXPECT_EQ(log.starting_with("Cannot open file for playback stream 'S'.\n").size(), 1u);
  EXPECT_FALSE(mgr->has_open_streams());
}

TEST_F(Playback, WriterWaitsForBoundariesAndCreatesNothingWhenClosedFirst) {
  write_file(file("R.a.qor"), make_record(1, 1, 0));
  make_playback(play_list{step({"a"})});
  log_capture log;
  const auto w = open("W");
  ASSERT_NE(w, 0u);
  write(w, make_record(5, 3, 1));
  close(w);
  EXPECT_FALSE(fs::exists(file("W.a.p.qor")));
  // The writer logged nothing; the CLOSE answers the OPEN's notice.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"Playback step 1/1.", "Record:   W (W.a.p.qor)", "Closed:   W (W.a.p.qor)"}));
}

TEST_F(Playback, RecordingSplitsAtBoundaries) {
  using ts = std::vector<std::uint32_t>;
  struct row {
    const char* what;
    std::vector<bytes> played;        // first records of R.x, R.y, R.z
    std::vector<std::uint32_t> written; // timestamps written to W
    std::vector<std::optional<ts>> files; // timestamps per W file; none: no file
    std::vector<std::string> notices;
  };
  const bytes short_file = {1, 2, 3, 4};
  const std::vector<row> rows = {
      {"each boundary met", {make_record(100, 1, 0), make_record(200, 1, 0), make_record(300, 1, 0)},
       {1, 2, 200, 5, 300, 7, 200}, {ts{1, 2}, ts{200, 5}, ts{300, 7, 200}},
       {"Record:   W (W.x.p.qor)", "Closed:   W (W.x.p.qor)", "Record:   W (W.y.p.qor)", "Closed:   W (W.y.p.qor)",
        "Record:   W (W.z.p.qor)", "Closed:   W (W.z.p.qor)"}},
      {"equal consecutive boundaries", {make_record(100, 1, 0), make_record(200, 1, 0), make_record(200, 1, 0)},
       {1, 200, 3}, {ts{1}, ts{}, ts{200, 3}},
       {"Record:   W (W.x.p.qor)", "Closed:   W (W.x.p.qor)", "Record:   W (W.y.p.qor)", "Closed:   W (W.y.p.qor)",
        "Record:   W (W.z.p.qor)", "Closed:   W (W.z.p.qor)"}},
      {"boundary never met", {make_record(100, 1, 0), make_record(200, 1, 0), make_record(300, 1, 0)},
       {1, 300, 3}, {ts{1, 300, 3}, std::nullopt, std::nullopt}, {"Record:   W (W.x.p.qor)", "Closed:   W (W.x.p.qor)"}},
      {"short file splits only at 0xFFFFFFFF", {make_record(100, 1, 0), short_file, make_record(300, 1, 0)},
       {1, 0xFFFFFFFF, 300}, {ts{1}, ts{0xFFFFFFFF}, ts{300}},
       {"Record:   W (W.x.p.qor)", "Closed:   W (W.x.p.qor)", "Record:   W (W.y.p.qor)", "Closed:   W (W.y.p.qor)",
        "Record:   W (W.z.p.qor)", "Closed:   W (W.z.p.qor)"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const char* labels[] = {"x", "y", "z"};
    for (int i = 0; i < 3; ++i) {
      write_file(file(std::string("R.") + labels[i] + ".qor"), r.played[i]);
      fs::remove(file(std::string("W.") + labels[i] + ".p.qor"));
    }
    make_playback(play_list{step({"x", "y", "z"})});
    const auto rd = open("R", STREAM_MODE_READ);
    log_capture log;
    const auto w = open("W");
    bytes all;
    for (auto ts : r.written) {
      const auto rec = make_record(ts, 2, static_cast<std::uint8_t>(ts));
      all.insert(all.end(), rec.begin(), rec.end());
    }
    // Split the stream in uneven WRITEs so that boundaries fall inside payloads.
    for (std::size_t pos = 0; pos < all.size(); pos += 7)
      write(w, bytes(all.begin() + pos, all.begin() + std::min(all.size(), pos + 7)));
    close(w);
    close(rd);
    EXPECT_EQ(log.starting_with("Record:   W").size() + log.starting_with("Closed:   W").size(), r.notices.size());
    std::vector<std::string> w_notices;
    for (const auto& t : log.texts())
      if (t.find(" W (") != std::string::npos) w_notices.push_back(t);
    EXPECT_EQ(w_notices, r.notices);
    for (int i = 0; i < 3; ++i) {
      const auto path = file(std::string("W.") + labels[i] + ".p.qor");
      if (!r.files[i]) {
        EXPECT_FALSE(fs::exists(path)) << path;
        continue;
      }
      bytes expected;
      for (auto ts : *r.files[i]) {
        const auto rec = make_record(ts, 2, static_cast<std::uint8_t>(ts));
        expected.insert(expected.end(), rec.begin(), rec.end());
      }
      EXPECT_EQ(read_file(path), expected) << path;
    }
    mgr->shutdown();
  }
}

TEST_F(Playback, RecordDirectoryOfAStep) {
  write_file(file("R.a.qor"), make_record(1, 1, 0));
  play_step s = step({"a"});
  s.recdir = "out";
  make_playback(play_list{s, s});
  log_capture log;
  const auto rd = open("R", STREAM_MODE_READ);
  EXPECT_EQ(open("W"), 0u);
  EXPECT_TRUE(log.contains("Recording directory does not exist for stream 'W': out"));
  fs::create_directories(file("out"));
  const auto w = open("W"); // same labels, now the directory is there
  write(w, make_record(1, 1, 7));
  close(w);
  close(rd);
  EXPECT_EQ(read_file(file("out/W.a.p.qor")), make_record(1, 1, 7));
}

TEST_F(Playback, AutomaticPlaybackSequencing) {
  write_file(file("R.a.qor"), make_record(1, 1, 0));
  make_playback(play_list{step({"a"}), step({"a"})}, /*auto_playback=*/true);
  log_capture log;
  auto flags_message = [&] {
    now = now + 1;
    const auto m = *mgr->get_async_response();
    return std::pair(load_u32(m.data() + 4), load_u32(m.data() + 8));
  };
  const auto info = [&](std::uint32_t f) { req(make_info_request(f, 0)); };
  constexpr auto PB = QOR_FLAG_MASK_PLAYBACK_MODE, START = QOR_FLAG_MASK_START, ALIVE = QOR_FLAG_MASK_ALIVE;
  EXPECT_EQ(flags_message(), std::pair(ALIVE | START | PB, 0u)); // queued at start-up

  info(START | PB);
  auto rd = open("R", STREAM_MODE_READ);
  info(PB); // the run is over on the target, but a stream is still open
  EXPECT_EQ(flags_message(), std::pair(ALIVE, 0u));
  close(rd); // end of set: the target is idle and a step remains
  EXPECT_EQ(flags_message(), std::pair(ALIVE | START | PB, 0u));

  info(START | PB);
  rd = open("R", STREAM_MODE_READ);
  close(rd); // the target still runs: nothing yet
  EXPECT_EQ(flags_message(), std::pair(ALIVE, 0u));
  for (int i = 0; i < 3; ++i) info(PB);
  EXPECT_EQ(flags_message(), std::pair(ALIVE | QOR_FLAG_MASK_CI_TERMINATE, 0u));
  EXPECT_EQ(log.count("Playback complete - no more steps remaining."), 1u);
}

// A FIFO among the played files must neither block OPEN nor CLOSE: it is no record file.
TEST_F(Playback, FifoIsNoPlayedFile) {
  ASSERT_EQ(::mkfifo(file("F.a.qor").c_str(), 0600), 0);
  write_file(file("R.a.qor"), make_record(1, 1, 0));
  make_playback(play_list{step({"a"}), step({"a"})});
  log_capture log;
  // First stream of the set: its files give the boundaries, and this one cannot.
  EXPECT_EQ(open("F", STREAM_MODE_READ), 0u);
  EXPECT_EQ(log.starting_with("Cannot open file for playback stream 'F'.\n").size(), 1u);
  // Later in a set: the reader fails on it, READ ends the stream, CLOSE returns.
  const auto r = open("R", STREAM_MODE_READ);
  const auto f = open("F", STREAM_MODE_READ);
  ASSERT_NE(f, 0u);
  ASSERT_TRUE(wait_until([&] { return read(f, 16).end; }));
  EXPECT_EQ(log.starting_with("Reader " + std::to_string(f) + " error.\n").size(), 1u);
  close(f);
  close(r);
}

// The OPEN's line comes before anything its writer says about the file.
TEST_F(Playback, RecordLineComesBeforeBackupWarnings) {
  write_file(file("R.a.qor"), make_record(1, 1, 0));
  write_file(file("W.a.p.qor"), {1});
  fs::create_directories(file("W.a.p.qor.bak/keep")); // a backup that cannot be replaced
  make_playback(play_list{step({"a"})});
  log_capture log;
  const auto rd = open("R", STREAM_MODE_READ);
  const auto w = open("W");
  close(w);
  close(rd);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "Playback step 1/1.",
                             "Playback: R (R.a.qor)",
                             "Record:   W (W.a.p.qor)",
                             "Could not delete backup file 'W.a.p.qor.bak'.",
                             "Could not create backup for existing file 'W.a.p.qor'",
                             "Closed:   W (W.a.p.qor)",
                             "Closed:   R (R.a.qor)",
                         }));
}

// The set's boundaries come from the first read stream's files, whatever a later stream's carry.
TEST_F(Playback, BoundariesComeFromTheFirstReadStream) {
  write_file(file("R1.a.qor"), make_record(10, 1, 0));
  write_file(file("R1.b.qor"), make_record(20, 1, 0));
  write_file(file("R2.a.qor"), make_record(100, 1, 0));
  write_file(file("R2.b.qor"), make_record(200, 1, 0));
  make_playback(play_list{step({"a", "b"})});
  const auto r1 = open("R1", STREAM_MODE_READ);
  const auto r2 = open("R2", STREAM_MODE_READ);
  const auto w = open("W");
  const bytes at10 = make_record(10, 2, 1), at20 = make_record(20, 2, 2), at200 = make_record(200, 2, 3);
  write(w, concat({at10, at20, at200}));
  close(w);
  close(r2);
  close(r1);
  EXPECT_EQ(read_file(file("W.a.p.qor")), at10);
  EXPECT_EQ(read_file(file("W.b.p.qor")), concat({at20, at200}));
}

// Without a play list, automatic playback takes the next numbered file for each set: the start is
// asked for once the target is idle after a set, termination once the next number is missing.
TEST_F(Playback, AutomaticPlaybackWithoutPlayList) {
  write_file(file("R.0.qor"), make_record(1, 1, 0));
  write_file(file("R.1.qor"), make_record(2, 1, 0));
  make_playback(std::nullopt, /*auto_playback=*/true);
  log_capture log;
  const auto flags_message = [&] {
    now = now + 1;
    const auto m = *mgr->get_async_response();
    return std::pair(load_u32(m.data() + 4), load_u32(m.data() + 8));
  };
  const auto info = [&](std::uint32_t f) { req(make_info_request(f, 0)); };
  constexpr auto PB = QOR_FLAG_MASK_PLAYBACK_MODE, START = QOR_FLAG_MASK_START, ALIVE = QOR_FLAG_MASK_ALIVE;
  EXPECT_EQ(flags_message(), std::pair(ALIVE | START | PB, 0u));
  info(START | PB);
  auto rd = open("R", STREAM_MODE_READ);
  EXPECT_TRUE(log.contains("Playback: R (R.0.qor)"));
  close(rd);
  info(PB); // idle after the first set, and R.1.qor is there
  EXPECT_EQ(flags_message(), std::pair(ALIVE | START | PB, 0u));
  info(START | PB);
  rd = open("R", STREAM_MODE_READ);
  EXPECT_TRUE(log.contains("Playback: R (R.1.qor)"));
  close(rd);
  info(PB); // R.2.qor is missing: the run is complete
  EXPECT_EQ(flags_message(), std::pair(ALIVE | QOR_FLAG_MASK_CI_TERMINATE, 0u));
  EXPECT_EQ(log.count("Playback complete - no more steps remaining."), 1u);
}

// A reader that fails on a later file of its set delivers what came before, then the end.
TEST_F(Playback, ReaderFailingInsideASetEndsItsStream) {
  write_file(file("R1.a.qor"), make_record(1, 1, 0));
  write_file(file("R1.b.qor"), make_record(2, 1, 0));
  write_file(file("R2.a.qor"), make_record(1, 3, 7));
  fs::create_directories(file("R2.b.qor")); // there, but no record file
  make_playback(play_list{step({"a", "b"})});
  log_capture log;
  const auto r1 = open("R1", STREAM_MODE_READ);
  const auto r2 = open("R2", STREAM_MODE_READ);
  ASSERT_NE(r2, 0u);
  EXPECT_EQ(read_exactly(r2, 11), make_record(1, 3, 7));
  ASSERT_TRUE(wait_until([&] { return read(r2, 16).end; }));
  EXPECT_EQ(log.starting_with("Reader " + std::to_string(r2) + " error.\n").size(), 1u);
  close(r2);
  close(r1);
}

// A step's recording directory stays in force after its playback, for recording sets outside
// playback too; a step without one goes back to the working directory.
TEST_F(Playback, RecordingDirectoryLastsUntilTheNextStep) {
  write_file(file("R.a.qor"), make_record(1, 1, 0));
  fs::create_directories(file("out"));
  play_step with_dir = step({"a"});
  with_dir.recdir = "out";
  make_playback(play_list{with_dir, step({"a"})});
  const auto playback_set = [&] {
    const auto rd = open("R", STREAM_MODE_READ);
    close(open("W"));
    close(rd);
  };
  const auto recording_set = [&](const std::string& name) {
    mgr->flags().apply(0, QOR_FLAG_MASK_PLAYBACK_MODE);
    close(open(name));
    mgr->flags().apply(QOR_FLAG_MASK_PLAYBACK_MODE, 0);
  };
  playback_set();
  EXPECT_TRUE(fs::exists(file("out/W.a.p.qor")));
  recording_set("X");
  EXPECT_TRUE(fs::exists(file("out/X.0.qor")));
  playback_set();
  EXPECT_TRUE(fs::exists(file("W.a.p.qor")));
  recording_set("Y");
  EXPECT_TRUE(fs::exists(file("Y.1.qor"))); // the recording index carries on from X
}

// A played stream holds its reader's read-ahead, not the file: a target that reads slowly from a
// 512 MiB file leaves the program's resident memory far below the file's size. Resident memory is
// only meaningful without a sanitizer's shadow memory.
TEST_F(Playback, ResidentMemoryStaysBoundedWhileAFilePlays) {
#ifdef DURID_SANITIZED
  GTEST_SKIP() << "resident memory is measured in the plain build";
#endif
  const std::size_t file_size = std::size_t{512} << 20;
  {
    // Sparse: it reads as zeros at memory speed, so the reader is never the slow side.
    std::filesystem::resize_file((std::ofstream(file("Big.0.qor")), file("Big.0.qor")), file_size);
  }
  make_playback(std::nullopt);
  const std::size_t before = durid::test::resident_bytes();
  const auto sid = open("Big", STREAM_MODE_READ);
  ASSERT_NE(sid, 0u);
  std::size_t peak = before, got = 0;
  for (bool end = false; !end;) {
    const auto r = read(sid, 1 << 20);
    got += r.data.size();
    end = r.end;
    peak = std::max(peak, durid::test::resident_bytes());
  }
  close(sid);
  EXPECT_EQ(got, file_size);
  EXPECT_LT(peak - before, std::size_t{64} << 20) << "resident grew by " << ((peak - before) >> 20) << " MiB";
}
