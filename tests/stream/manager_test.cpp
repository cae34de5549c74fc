/*
 * Drives the stream manager through the shared fixture. Each test builds a manager with make(),
 * sends it OPEN, WRITE, READ and CLOSE requests, or raw messages through req(), and then checks
 * the stream ids it gets back, the record files in the fixture's directory and the captured log
 * lines. A test that needs other settings takes settings(), edits fields and passes the result to
 * make(). Loops over rows shut down and reset the manager so that each row starts with a new one.
 * Companion doubles write their calls into one locked list, so the shutdown order can be compared
 * in a single check.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "stream/manager.hpp"
#include "support/manager_fixture.hpp"

using namespace durid;
using durid::test::concat;
using durid::test::make_record;
using durid::test::read_file;
using durid::test::write_file;
namespace fs = std::filesystem;

// Adds nothing to the fixture; TEST_F uses it only to group these tests under one name.
class Manager : public durid::test::manager_fixture {};

// Every row must be refused with id 0 and exactly one log line. When the loop ends, no stream may
// be open and the directory must still be empty.
TEST_F(Manager, OpenRefusesInvalidNames) {
  make();
  struct row {
    std::string payload;
    std::uint32_t mode;
    std::string logged;
  };
  // The rows cover control bytes, an embedded NUL, path separators, characters reserved in file
  // names and the byte 0xFF. That byte is not valid UTF-8, so it is logged as the replacement
  // character. The four-NUL name is logged as empty, the same as the empty payload. The
  // embedded-NUL line has an explicit length so that its NUL survives: 21 characters of prefix,
  // plus 3 of name, plus the dot, make 25.
  const std::vector<row> rows = {
      {"", 1, "Invalid stream name: ."},
      {std::string(4, '\0'), 3, "Invalid stream name: ."},
      {"a\x0F" "b", 1, "Invalid stream name: a\x0F" "b."},
      {"a\x7F", 1, "Invalid stream name: a\x7F."},
      {std::string("a\0b", 3), 1, std::string("Invalid stream name: a\0b.", 25)},
      {"a/b", 1, "Invalid stream name: a/b."},
      {"..\\x", 1, "Invalid stream name: ..\\x."},
      {"a\"", 1, "Invalid stream name: a\"."},
      {"a*", 1, "Invalid stream name: a*."},
      {"c:", 1, "Invalid stream name: c:."},
      {"<a>", 1, "Invalid stream name: <a>."},
      {"a?", 1, "Invalid stream name: a?."},
      {"a|b", 1, "Invalid stream name: a|b."},
      {"bad\xFF", 1, "Invalid stream name: bad\xEF\xBF\xBD."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.logged);
    // Made inside the loop, so texts() holds only the line for the current row.
    durid::test::log_capture log;
    EXPECT_EQ(open(r.payload, r.mode), 0u); // the refused response carries the mode
    EXPECT_EQ(log.texts(), std::vector<std::string>{r.logged});
  }
  EXPECT_FALSE(mgr->has_open_streams());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Ids start at 1 and follow the order of opening. A name containing 0x1F is accepted here, while
// 0x0F is refused in the test above.
TEST_F(Manager, OpenNamesAcceptedAndClashes) {
  make();
  durid::test::log_capture log;
  const auto a = open("a\x1F");
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(open(std::string("Log\0\0", 5)), 2u); // trailing NULs are stripped
  EXPECT_EQ(open("Log"), 0u);
  EXPECT_EQ(open("Log", STREAM_MODE_READ), 0u);
  // Both the write and the read reopen of "Log" hit the clash check. The playback-mode refusal
  // count of 0 shows that the clash check comes first.
  EXPECT_EQ(log.count("Stream 'Log' is already opened, cannot open again."), 2u); // either mode
  EXPECT_EQ(log.count("Cannot open stream 'Log' for playback. Playback mode is not enabled."), 0u);
  EXPECT_EQ(open("Other", STREAM_MODE_READ), 0u);
  EXPECT_TRUE(log.contains("Cannot open stream 'Other' for playback. Playback mode is not enabled."));
  close(a);
  close(2);
  // The refused OPENs in between used up no ids, so after ids 1 and 2 the next one is 3.
  EXPECT_EQ(open("Again"), 3u); // ids are never reused
}

TEST_F(Manager, RecordingIndexScanAndBackups) {
  // A.0 to A.2 exist and A.3 does not, so the first set gets index 3 for both streams. B.3.qor,
  // which already exists, is backed up instead of being avoided.
  for (int i = 0; i < 3; ++i) write_file(file("A." + std::to_string(i) + ".qor"), {});
  write_file(file("B.3.qor"), {1, 2, 3});
  write_file(file("B.3.qor.bak"), {9});
  write_file(file("A.4.qor"), {7});
  make();
  durid::test::log_capture log;
  const auto a = open("A");
  const auto b = open("B");
  write(b, make_record(5, 2, 0xBB));
  close(a);
  close(b);
  // A got no WRITE, yet its file is still created, with size 0.
  EXPECT_EQ(read_file(file("A.3.qor")), bytes{});
  EXPECT_EQ(read_file(file("B.3.qor")), make_record(5, 2, 0xBB));
  EXPECT_EQ(read_file(file("B.3.qor.bak")), (bytes{1, 2, 3})); // older backup replaced
  EXPECT_EQ(log.starting_with("Record:   "),
            (std::vector<std::string>{"Record:   A (A.3.qor)", "Record:   B (B.3.qor)"}));
  EXPECT_EQ(log.starting_with("Closed:   "),
            (std::vector<std::string>{"Closed:   A (A.3.qor)", "Closed:   B (B.3.qor)"}));

  // The next set takes the next index without looking: A.4.qor is backed up, not skipped.
  const auto a2 = open("A");
  close(a2);
  // The second set uses index 4, so A.4.qor's one byte moves to the backup and the new file starts
  // empty.
  EXPECT_EQ(read_file(file("A.4.qor")), bytes{});
  EXPECT_EQ(read_file(file("A.4.qor.bak")), bytes{7});
}

// Headers are 8 bytes, so r1 is 13 bytes, r2 is 8, r3 is 308, and the partial record is 15 (8 of
// header plus 7 of its 20 data bytes).
TEST_F(Manager, RecordsArriveWholeWhateverTheWriteSplit) {
  make();
  const auto sid = open("S");
  const bytes r1 = make_record(0x01020304, {10, 11, 12, 13, 14});
  const bytes r2 = make_record(7, 0, 0);  // data size 0
  const bytes r3 = make_record(8, 300, 0x5A);
  bytes partial = make_record(9, 20, 1);
  partial.resize(15);
  const bytes all = concat({r1, r2, r3, partial});
  // 3 + 5 header bytes, then single data bytes, then the rest in uneven pieces.
  std::size_t pos = 0;
  // The pieces add up to 271 bytes. 3+5 is r1's header, five single bytes are r1's data, 7+1 is
  // r2, and 250 is the start of r3.
  for (std::size_t piece : {3u, 5u, 1u, 1u, 1u, 1u, 1u, 7u, 1u, 250u}) {
    write(sid, bytes(all.begin() + pos, all.begin() + pos + piece));
    pos += piece;
  }
  write(sid, {}); // an empty payload is accepted
  // Carries r3's last 58 bytes followed by the 15 bytes of the unfinished record.
  write(sid, bytes(all.begin() + pos, all.end()));
  close(sid);
  EXPECT_EQ(read_file(file("S.0.qor")), concat({r1, r2, r3})); // the partial record is dropped
}

// The file is created when the stream opens, not when the first record arrives.
TEST_F(Manager, EarlyCloseLeavesEmptyFile) {
  make();
  const auto sid = open("Quiet");
  close(sid);
  ASSERT_TRUE(fs::exists(file("Quiet.0.qor")));
  EXPECT_EQ(fs::file_size(file("Quiet.0.qor")), 0u);
}

TEST_F(Manager, FlushIntervalSyncCounts) {
  struct row {
    std::optional<std::uint64_t> interval;
    int syncs;
  };
  // Nine records: interval n syncs after every n-th record and once at the file's end.
  for (const auto& r : std::vector<row>{{std::nullopt, 0}, {0, 10}, {1, 10}, {3, 4}, {4, 3}}) {
    SCOPED_TRACE(r.interval ? std::to_string(*r.interval) : "absent");
    auto s = settings();
    s.write_flush_records = r.interval;
    make(std::move(s));
    syncs = 0;
    const auto sid = open("F");
    for (std::uint32_t i = 0; i < 9; ++i) write(sid, make_record(i, 16, static_cast<std::uint8_t>(i)));
    close(sid);
    EXPECT_EQ(syncs.load(), r.syncs);
    // 9 records of 8 header bytes plus 16 data bytes each: 216 bytes.
    EXPECT_EQ(fs::file_size(file("F.0.qor")), 9u * 24u);
    // The file and its backup are removed so that the next row's fresh manager writes F.0.qor
    // again and starts its sync count from an empty directory.
    mgr->shutdown();
    mgr.reset();
    fs::remove(file("F.0.qor"));
    fs::remove(file("F.0.qor.bak"));
  }
}

TEST_F(Manager, WrongStreamKinds) {
  make();
  durid::test::log_capture log;
  const auto r = open("R", 2); // a mode other than 0 and 1 takes the read path: no labels, no files
  ASSERT_NE(r, 0u);
  const auto w = open("W");
  write(r, {1, 2, 3});
  // An id that was never opened gets the same "Not opened for write" line as a read stream.
  write(99, {1});
  EXPECT_TRUE(log.contains("Not opened for write: " + std::to_string(r) + "."));
  EXPECT_TRUE(log.contains("Not opened for write: 99."));
  // A write stream, a read stream with nothing buffered and an unknown id all get an empty,
  // non-ending reply carrying the requested id.
  for (std::uint32_t sid : {w, r, 99u}) {
    const auto reply = read(sid, 10);
    EXPECT_EQ(reply.sid, sid);
    EXPECT_FALSE(reply.end);
    EXPECT_TRUE(reply.data.empty());
  }
  // A CLOSE for an unknown id sends no reply bytes and only logs.
  EXPECT_TRUE(req(make_close_request(1234)).empty());
  EXPECT_TRUE(log.contains("Cannot close stream 1234: not open."));
  EXPECT_TRUE(req(make_flags_message(1, 2)).empty()); // a FLAGS request from the target
  EXPECT_TRUE(log.contains("=== FATAL ERROR === : Data integrity error - protocol mismatch. Restart the DODOR-Adevar."));
  // R and W took ids 1 and 2, so a working manager hands out 3 next.
  EXPECT_EQ(open("After"), 3u); // the link and the manager carry on
}

TEST_F(Manager, PingAnswersAnyEchoWord) {
  make();
  durid::test::log_capture log;
  // The reply echoes whatever word was sent, including 0 and the all-ones value.
  for (std::uint32_t echo : {0u, 42u, 0xFFFFFFFFu})
    EXPECT_EQ(req(make_ping_request(echo)), make_message(CMD_PING, echo, 1));
  EXPECT_EQ(log.count("Ping received."), 3u);
}

TEST_F(Manager, InfoLogLines) {
  make();
  durid::test::log_capture log;
  // Every INFO request must produce no reply. Its effects are visible only in the log.
  const auto info = [&](std::uint32_t flags, std::uint32_t idle, bytes err = {}) {
    EXPECT_TRUE(req(make_info_request(flags, idle, err)).empty());
  };
  const auto err = [](std::uint32_t status, std::uint32_t line, std::string text) {
    bytes e(8);
    store_u32(e.data(), status);
    store_u32(e.data() + 4, line);
    e.insert(e.end(), text.begin(), text.end());
    return e;
  };
  info(0, 0);                 // first report of 0: nothing
  info(0x80000001, 50);
  info(0x80000001, 0xFFFFFFFF); // same flags: no line; 0xFFFFFFFF not shown but remembered
  info(0x80000001, 50);
  info(0x80000001, 0);          // 0 neither shown nor stored
  info(0x80000001, 50);
  // Going back to flags 0 logs the flags line. A status of 0 gives the assert form of the error
  // line; any other status gives the error-check form with the status in decimal, then the text,
  // then the line number.
  info(0, 0, err(0, 0, "x > 0"));
  info(0, 0, err(0xFFFFFFFE, 1234, "bad \xFF"));
  info(0, 0, bytes{5, 0, 0}); // short: status 5, line 0, no text
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "qorFlags = 0x80000001.",
                             "50% idle.",
                             "50% idle.",
                             "qorFlags = 0x00000000.",
                             "Error:    QOR_ASSERT failed: x > 0: 0",
                             "Error:    QOR_ERROR_CHECK 4294967294: bad \xEF\xBF\xBD: 1234",
                             "Error:    QOR_ERROR_CHECK 5: : 0",
                         }));
  for (const auto& l : log.lines()) EXPECT_EQ(l.level, spdlog::level::info);
  // The stored target flags follow the last INFO, which carried 0.
  EXPECT_EQ(mgr->flags().target_flags(), 0u);
}

TEST_F(Manager, AsyncFlagsRateLimit) {
  make();
  // Construction counts as the last message.
  EXPECT_FALSE(mgr->get_async_response());
  now = now + 0.1;
  // The first keep-alive comes 0.1 after construction, carrying only the alive bit.
  EXPECT_EQ(mgr->get_async_response(), make_flags_message(QOR_FLAG_MASK_ALIVE, 0));
  mgr->flags().apply(qor_user_flag(3), qor_user_flag(1));
  now = now + 0.0625;
  EXPECT_FALSE(mgr->get_async_response());
  now = now + 0.0625;
  // Nothing is sent 0.0625 after the last message, but at 0.125 a message goes out. The two user
  // flags appear as set mask 8 and clear mask 2.
  EXPECT_EQ(mgr->get_async_response(), make_flags_message(QOR_FLAG_MASK_ALIVE | 8, 2));
  now = now - 3600; // the wall clock was set back: keep-alives go on
  EXPECT_TRUE(mgr->get_async_response());
  // After the one message at the earlier clock value, nothing more is sent until time moves on
  // again.
  EXPECT_FALSE(mgr->get_async_response());
  EXPECT_EQ(mgr->get_shutdown_flags(), make_shutdown_flags_message());
}

TEST_F(Manager, ActivityTimeFollowsWrites) {
  make();
  const double start = mgr->time_last_rw.load();
  const auto sid = open("T");
  // An OPEN does not update the activity time, but any WRITE does, even an empty one.
  EXPECT_EQ(mgr->time_last_rw.load(), start);
  now = 2000.0;
  write(sid, {});
  EXPECT_EQ(mgr->time_last_rw.load(), 2000.0);
  close(sid);
}

TEST_F(Manager, CleanClosesInOpeningOrder) {
  make();
  std::vector<std::uint32_t> ids;
  for (auto name : {"s1", "s2", "s3", "s4", "s5"}) ids.push_back(open(name));
  // Streams 2 and 5 stay open, and clean() closes exactly those, in the order they were opened.
  for (auto sid : {1u, 3u, 4u}) close(sid);
  durid::test::log_capture log;
  mgr->clean();
  EXPECT_EQ(log.starting_with("Closed:"),
            (std::vector<std::string>{"Closed:   s2 (s2.0.qor)", "Closed:   s5 (s5.0.qor)"}));
  EXPECT_FALSE(mgr->has_open_streams());
  close(open("s6"));
  // The set closed by clean() used index 0, so s6 starts set 1.
  EXPECT_TRUE(fs::exists(file("s6.1.qor"))); // a new recording set: the next index
}

TEST_F(Manager, WriterFailureDropsDataAndStillCloses) {
  make();
  const auto a = open("A");
  // B's record file cannot be backed up, nor created: a directory stands in its place.
  fs::create_directories(file("B.0.qor"));
  fs::create_directories(file("B.0.qor.bak") / "keep");
  durid::test::log_capture log;
  // The OPEN still succeeds. The writer for stream 2 fails on its own thread, so the test has to
  // wait for its error line.
  const auto b = open("B");
  ASSERT_NE(b, 0u);
  ASSERT_TRUE(durid::test::wait_until([&] { return !log.starting_with("Writer 2 error.\nstd::system_error: ").empty(); }));
  EXPECT_TRUE(log.contains("Could not delete backup file 'B.0.qor.bak'."));
  EXPECT_TRUE(log.contains("Could not create backup for existing file 'B.0.qor'"));
  for (int i = 0; i < 3; ++i) write(b, make_record(1, 4, 1));
  // Three WRITEs to the failed stream produce only one drop line.
  EXPECT_EQ(log.count("Writer 2 stopped; dropping data for stream 'B'."), 1u);
  // A's writer is separate from B's and still stores its record.
  write(a, make_record(1, 4, 1));
  close(b);
  close(a);
  EXPECT_EQ(read_file(file("A.0.qor")), make_record(1, 4, 1));
  EXPECT_FALSE(mgr->has_open_streams());
}

namespace {
// One list shared by all the doubles. add and get take the lock, so calls made from other threads
// are seen whole.
struct recorded_calls {
  std::mutex m;
  std::vector<std::string> calls;
  void add(std::string c) {
    std::lock_guard l(m);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> get() {
    std::lock_guard l(m);
    return calls;
  }
};

struct status_double : status_companion {
  recorded_calls& rec;
  explicit status_double(recorded_calls& r) : rec(r) {}
  void stop() override { rec.add("status.stop"); }
};
struct monitor_double : monitor_companion {
  recorded_calls& rec;
  explicit monitor_double(recorded_calls& r) : rec(r) {}
  void send_open_msg(const fs::path& p, std::uint32_t mode) override {
    rec.add("monitor.open " + p.filename().string() + " " + std::to_string(mode));
  }
  void send_close_msg(const fs::path& p) override { rec.add("monitor.close " + p.filename().string()); }
  void send_info_msg(std::uint32_t flags, std::uint32_t idle, std::span<const std::uint8_t> e) override {
    rec.add(fmt::format("monitor.info {:x} {} {}", flags, idle, e.size()));
  }
  void close() override { rec.add("monitor.close-link"); }
};
struct control_double : control_input_companion {
  recorded_calls& rec;
  explicit control_double(recorded_calls& r) : rec(r) {}
  void stop() override { rec.add("control.stop"); }
  // Records the timeout in seconds and always reports the input as stopped.
  bool wait_stopped(std::chrono::duration<double> t) override {
    rec.add(fmt::format("control.wait {}", t.count()));
    return true;
  }
};
} // namespace

TEST_F(Manager, CompanionsAreCalledInOrder) {
  recorded_calls rec;
  auto s = settings();
  s.mon_port = 5555;
  std::uint16_t seen_port = 0;
  monitor_companion* seen_monitor = nullptr;
  s.status_bar_factory = [&](vedad_manager&) { return std::make_unique<status_double>(rec); };
  s.monitor_factory = [&](std::uint16_t port, qorFlags&) {
    seen_port = port;
    auto m = std::make_unique<monitor_double>(rec);
    seen_monitor = m.get();
    return m;
  };
  s.control_input_factory = [&](qorFlags&, monitor_companion* m, event_flag&) {
    // The control input must receive the same monitor that the monitor factory returned.
    EXPECT_EQ(m, seen_monitor);
    return std::make_unique<control_double>(rec);
  };
  durid::test::log_capture log;
  make(std::move(s));
  EXPECT_EQ(seen_port, 5555);
  EXPECT_TRUE(log.contains("VEDAD command input: R=Record, P=playback, S/s=stop, T/t=reset, X/x=exit, A-H=set flags 0-7, a-h=clear flags 0-7."));
  const auto sid = open("M");
  req(make_info_request(3, 0));
  mgr->shutdown();
  EXPECT_TRUE(mgr->shutdown_requested.is_set());
  // The open reports write mode 1, and info shows flags in hex, idle time and error size. On
  // shutdown the control input is stopped and waited for 2 seconds, then the monitor link closes,
  // then the status bar stops.
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"monitor.open M.0.qor 1", "monitor.info 3 0 0", "control.stop",
                                                  "control.wait 2", "monitor.close-link", "status.stop"}));
  EXPECT_FALSE(mgr->stream_info(sid)); // closed by the shutdown, with no monitor left to tell
}

TEST_F(Manager, DisabledOrAbsentMonitorPort) {
  bool made = false;
  auto s = settings();
  s.mon_port = 0; // port 0: no monitor link
  s.monitor_factory = [&](std::uint16_t, qorFlags&) -> std::unique_ptr<monitor_companion> {
    made = true;
    return nullptr;
  };
  durid::test::log_capture log;
  make(std::move(s));
  // With port 0 the monitor factory is never called, and no command help is logged.
  EXPECT_FALSE(made);
  EXPECT_FALSE(log.contains("VEDAD command input: R=Record, P=playback, S/s=stop, T/t=reset, X/x=exit, A-H=set flags 0-7, a-h=clear flags 0-7."));
}

TEST(ManagerPaths, DisplayFormAndWorkDirNormalisation) {
  durid::test::temp_dir dir;
  fs::create_directories(dir.path() / "sub");
  manager_settings s;
  // The trailing "." and the empty last component are removed, giving plain "sub".
  s.work_dir = dir.path() / "sub" / "." / "";
  s.status_bar_factory = status_bar_factory::disabled();
  s.monitor_factory = monitor_factory::disabled();
  s.control_input_factory = control_input_factory::disabled();
  vedad_manager m(std::move(s));
  EXPECT_EQ(m.work_dir(), dir.path() / "sub");
  // Paths under the work directory are shown relative to it; any other path is shown in full.
  EXPECT_EQ(m._format_path(dir.path() / "sub" / "x" / "A.0.qor"), "x/A.0.qor");
  EXPECT_EQ(m._format_path(dir.path() / "other.qor"), (dir.path() / "other.qor").string());
  EXPECT_EQ(m._make_qor_file_path("Sensor", "3", 1), dir.path() / "sub" / "Sensor.3.qor");
  m.shutdown();
}

// A buffer that cannot be reserved refuses that one OPEN; nothing half-opened is left for the
// clean-up to trip on, and the manager goes on serving.
TEST_F(Manager, BufferThatCannotBeReservedRefusesTheOpen) {
  // R.0.qor exists, so the read OPEN gets past the file lookup and reaches the buffer reservation.
  write_file(file("R.0.qor"), make_record(1, 1, 0));
  auto s = settings();
  s.stream_buffer_size = std::size_t{1} << 60; // more address space than the machine has
  make(std::move(s));
  durid::test::log_capture log;
  EXPECT_EQ(open("W"), 0u);
  // Playback mode is switched on so that the read OPEN is not refused before it reserves its
  // buffer.
  mgr->flags().apply(QOR_FLAG_MASK_PLAYBACK_MODE, 0);
  EXPECT_EQ(open("R", STREAM_MODE_READ), 0u);
  EXPECT_EQ(log.starting_with("Cannot open stream 'W': its buffer cannot be reserved.\n").size(), 1u);
  EXPECT_EQ(log.starting_with("Cannot open stream 'R': its buffer cannot be reserved.\n").size(), 1u);
  EXPECT_FALSE(mgr->has_open_streams());
  // There is nothing open for clean() to close. The ping answer and the missing Record line show
  // that the refused OPENs left no trace.
  mgr->clean();
  EXPECT_EQ(req(make_ping_request(3)), make_ping_response(3));
  EXPECT_TRUE(log.starting_with("Record:   ").empty());
}
