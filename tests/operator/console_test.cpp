#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "operator/console.hpp"
#include "stream/log.hpp"
#include "support/manager_fixture.hpp"

using namespace durid;
namespace fs = std::filesystem;

// A string stream that the status thread and the test may both touch.
class shared_stream : public std::stringbuf {
public:
  std::string text() {
    std::lock_guard<std::recursive_mutex> l(_m);
    return str();
  }

protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::recursive_mutex> l(_m);
    return std::stringbuf::xsputn(s, n);
  }
  int_type overflow(int_type c) override {
    std::lock_guard<std::recursive_mutex> l(_m);
    return std::stringbuf::overflow(c);
  }

private:
  std::recursive_mutex _m; // xsputn may call overflow
};

class Console : public ::testing::Test {
protected:
  shared_stream buf;
  std::ostream out{&buf};
  void TearDown() override { setup_logger(); } // back to the load-time channel
};

TEST_F(Console, SpinnerFramesAndErase) {
  std::ostringstream os;
  ConsoleSpinner spinner(os);
  for (int i = 0; i < 5; ++i) spinner.tick();
  spinner.tick(false); // no open stream: nothing
  EXPECT_EQ(os.str(), "\r|\r/\r-\r\\\r|");
  {
    std::lock_guard l(spinner.lock());
    spinner.clear_unlocked();
    spinner.clear_unlocked(); // nothing stands any more
  }
  spinner.tick();
  EXPECT_EQ(os.str(), "\r|\r/\r-\r\\\r|\r \r\r|");

  std::ostringstream quiet;
  ConsoleSpinner disabled(quiet, std::make_shared<std::mutex>(), false);
  disabled.tick();
  std::lock_guard l(disabled.lock());
  disabled.clear_unlocked();
  EXPECT_EQ(quiet.str(), "");
}

TEST_F(Console, BareMessagesEraseTheFrameFirst) {
  auto spinner = setup_logger(spdlog::level::info, BARE_FORMAT, std::nullopt, &out);
  vedad_log().info("first");
  vedad_log().debug("hidden");
  spinner->tick();
  spinner->tick();
  vedad_log().error("second");
  spinner->tick();
  EXPECT_EQ(buf.text(), "first\n\r|\r/\r \rsecond\n\r|");
}

TEST_F(Console, VerboseFormat) {
  setup_logger(spdlog::level::debug, VERBOSE_FORMAT, std::nullopt, &out);
  vedad_log().info("DURID-Ideraz v3.0.0");
  vedad_log().debug("detail");
  vedad_log().warn("careful");
  std::thread([] {
    set_current_thread_name("writer-7");
    vedad_log().error("Writer 7 error.");
  }).join();
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )";
  EXPECT_TRUE(std::regex_match(buf.text(), std::regex(stamp + R"(\[MainThread\] INFO: DURID-Ideraz v3\.0\.0\n)" + stamp +
                                                      R"(\[MainThread\] DEBUG: detail\n)" + stamp +
                                                      R"(\[MainThread\] WARNING: careful\n)" + stamp +
                                                      R"(\[writer-7\] ERROR: Writer 7 error\.\n)")))
      << buf.text();
}

TEST_F(Console, LogFileKeepsOneBackup) {
  durid::test::temp_dir dir;
  const auto log = dir.path() / "run.log";
  durid::test::write_file(log, {'o', 'l', 'd', '\n'});
  durid::test::write_file(dir.path() / "run.log.bak", {'o', 'l', 'd', 'e', 'r'});
  auto spinner = setup_logger(spdlog::level::info, BARE_FORMAT, log, &out);
  vedad_log().info("DURID-Ideraz v3.0.0");
  spinner->tick();
  EXPECT_EQ(durid::test::read_file(dir.path() / "run.log.bak"), (bytes{'o', 'l', 'd', '\n'}));
  const auto text = durid::test::read_file(log);
  EXPECT_EQ(std::string(text.begin(), text.end()), "DURID-Ideraz v3.0.0\n");
  EXPECT_EQ(buf.text(), ""); // nothing on the console, not even a frame
}

class StatusThread : public durid::test::manager_fixture {};

TEST_F(StatusThread, TurnsTheSpinnerWhileDataFlows) {
  shared_stream buf;
  std::ostream out(&buf);
  make();
  setup_logger(spdlog::level::warn, BARE_FORMAT, std::nullopt, &out);
  // The status thread compares the last activity with the manager's own (injected) clock.
  StatusBar status(*mgr, std::chrono::milliseconds(5), [this] { return now.load(); });
  const auto sid = open("S");
  write(sid, {});
  ASSERT_TRUE(durid::test::wait_until([&] { return buf.text().find("\r|\r/\r-\r\\\r|") != std::string::npos; }));
  status.stop();
  setup_logger();
  close(sid);
}

// A backup that cannot be replaced leaves the old log in place and the run appends to it; without
// an earlier log no backup appears.
TEST_F(Console, LogFileBackupEdges) {
  durid::test::temp_dir dir;
  const auto log = dir.path() / "run.log";
  durid::test::write_file(log, {'o', 'l', 'd', '\n'});
  fs::create_directories(dir.path() / "run.log.bak" / "keep");
  setup_logger(spdlog::level::info, BARE_FORMAT, log, &out);
  vedad_log().info("new run");
  auto text = durid::test::read_file(log);
  EXPECT_EQ(std::string(text.begin(), text.end()), "old\nnew run\n");
  EXPECT_TRUE(fs::is_directory(dir.path() / "run.log.bak" / "keep"));

  const auto fresh = dir.path() / "fresh.log";
  setup_logger(spdlog::level::info, BARE_FORMAT, fresh, &out);
  vedad_log().info("first run");
  text = durid::test::read_file(fresh);
  EXPECT_EQ(std::string(text.begin(), text.end()), "first run\n");
  EXPECT_FALSE(fs::exists(dir.path() / "fresh.log.bak"));
}

// The spinner turns only when both hold: a stream is open and data moved within the interval.
TEST_F(StatusThread, NoFrameWithoutBothActivityAndAnOpenStream) {
  shared_stream buf;
  std::ostream out(&buf);
  make();
  setup_logger(spdlog::level::warn, BARE_FORMAT, std::nullopt, &out);
  StatusBar status(*mgr, std::chrono::milliseconds(5), [this] { return now.load(); });
  const auto observe = [&] { // forty intervals or so: an observation window, not a condition wait
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return buf.text();
  };
  // Recent activity, but no stream open.
  mgr->time_last_rw = now.load();
  EXPECT_EQ(observe(), "");
  // A stream open, but its last activity older than the interval.
  now = now + 1.0;
  const auto b = open("B");
  EXPECT_EQ(observe(), "");
  // Both: now it turns, which shows the thread was running all along.
  write(b, {});
  EXPECT_TRUE(durid::test::wait_until([&] { return !buf.text().empty(); }));
  status.stop();
  setup_logger();
  close(b);
}
