// The keyboard thread on a real pseudo-terminal: the test types on the terminal's other end.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "operator/keyboard.hpp"
#include "operator/monitor.hpp"
#include "stream/flags.hpp"
#include "support/test_support.hpp"

using namespace durid;
using namespace durid::test;

class Keyboard : public ::testing::Test {
protected:
  log_capture log{spdlog::level::debug};
  qorFlags flags;
  event_flag shutdown;
  std::atomic<int> cancels{0};
  int typing = -1;   // the operator's end
  int terminal = -1; // the program's standard input
  termios original{};

  void SetUp() override {
    ASSERT_EQ(::openpty(&typing, &terminal, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(::tcgetattr(terminal, &original), 0);
  }
  void TearDown() override {
    ::close(typing);
    ::close(terminal);
  }
  std::unique_ptr<qorControlInput> start(monitor_companion* monitor = nullptr, bool with_loop = true) {
    return std::make_unique<qorControlInput>(flags, monitor, &shutdown,
                                             with_loop ? std::function<void()>([this] { ++cancels; }) : nullptr, terminal);
  }
  void type(const std::string& keys) { ASSERT_EQ(::write(typing, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
  bool logged(const std::string& line) {
    return wait_until([&] { return log.count(line) > 0; });
  }
};

TEST_F(Keyboard, FlagKeysAndTheLatestRequestWins) {
  auto kb = start();
  type("R");
  ASSERT_TRUE(logged("VEDAD command: start recording ('R')."));
  EXPECT_EQ(flags.consume_set(), 0x90000000u);
  EXPECT_EQ(flags.consume_clear(), 0x20000000u);
  type("p");
  ASSERT_TRUE(logged("VEDAD command: start playback ('p')."));
  EXPECT_EQ(flags.consume_set(), 0xB0000000u);
  EXPECT_EQ(flags.consume_clear(), 0u);
  type("SR");
  ASSERT_TRUE(wait_until([&] { return log.count("VEDAD command: start recording ('R').") == 2; }));
  EXPECT_EQ(log.count("VEDAD command: stop ('S')."), 1u);
  EXPECT_EQ(flags.consume_set() & QOR_FLAG_MASK_START, QOR_FLAG_MASK_START);
  EXPECT_EQ(flags.consume_clear() & QOR_FLAG_MASK_START, 0u);
  type("Ch");
  ASSERT_TRUE(logged("VEDAD command: clear flag 7 ('h')."));
  EXPECT_TRUE(log.contains("VEDAD command: set flag 2 ('C')."));
}

TEST_F(Keyboard, OtherKeysDoNothingAndTheTerminalIsRestored) {
  auto kb = start();
  type("z5\n");
  type("T"); // a key behind them shows they were read
  ASSERT_TRUE(logged("VEDAD command: reset target ('T')."));
  EXPECT_EQ(log.starting_with("VEDAD command:").size(), 1u);
  kb->stop();
  ASSERT_TRUE(kb->wait_stopped(std::chrono::seconds(5)));
  termios now{};
  ASSERT_EQ(::tcgetattr(terminal, &now), 0);
  EXPECT_EQ(now.c_lflag & (ICANON | ECHO), original.c_lflag & (ICANON | ECHO));
  EXPECT_EQ(now.c_lflag, original.c_lflag);
}

TEST_F(Keyboard, XEndsTheProgram) {
  auto kb = start();
  type("x");
  ASSERT_TRUE(kb->wait_stopped(std::chrono::seconds(5)));
  EXPECT_TRUE(log.contains("VEDAD command: terminate ('x')."));
  EXPECT_TRUE(shutdown.is_set());
  EXPECT_EQ(cancels.load(), 1);
  type("R"); // the thread has ended: no further key is read
  EXPECT_FALSE(wait_until([&] { return log.count("VEDAD command: start recording ('R').") > 0; }, std::chrono::milliseconds(200)));
}

// Function and cursor keys send escape sequences; none of their bytes may act as a command (F3 is
// ESC O R, which would start a recording). The key behind them is taken as typed.
TEST_F(Keyboard, FunctionAndCursorKeysAreIgnoredWhole) {
  auto kb = start();
  const char* keys[] = {"\x1bOP", "\x1bOR", "\x1b[A", "\x1b[H", "\x1bOH", "\x1b[1~", "\x1b[15~", "\x1b[1;5D",
                        "\x1b[24;2~"};
  for (const char* k : keys) type(k);
  type("T");
  ASSERT_TRUE(logged("VEDAD command: reset target ('T')."));
  EXPECT_EQ(log.starting_with("VEDAD command:"), std::vector<std::string>{"VEDAD command: reset target ('T')."});
  EXPECT_EQ(flags.consume_set(), QOR_FLAG_MASK_ALIVE | QOR_FLAG_MASK_RESET);
}

// While the monitor link waits for a client, keys are read in the same wait as the link: the
// terminal never echoes them.
TEST_F(Keyboard, KeysAreNotEchoedWhileTheMonitorWaitsForAClient) {
  qorMonitorInterface monitor(qorMonitorInterface::any_port, &flags);
  auto kb = start(&monitor);
  // What is typed before the program has switched the terminal is echoed, as before any program.
  ASSERT_TRUE(wait_until([&] {
    termios now{};
    return ::tcgetattr(terminal, &now) == 0 && (now.c_lflag & ECHO) == 0;
  }));
  for (std::size_t i = 1; i <= 40; ++i) {
    type("h");
    ASSERT_TRUE(wait_until([&] { return log.count("VEDAD command: clear flag 7 ('h').") == i; }));
  }
  kb->stop();
  ASSERT_TRUE(kb->wait_stopped(std::chrono::seconds(5)));
  char echoed[256];
  const int old = ::fcntl(typing, F_GETFL);
  ::fcntl(typing, F_SETFL, old | O_NONBLOCK);
  const ssize_t n = ::read(typing, echoed, sizeof echoed);
  EXPECT_LE(n, 0) << "echoed: " << std::string(echoed, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  monitor.close();
}

TEST(KeyDecoder, EscapeSequencesAreSwallowedWhateverTheirSplit) {
  struct row {
    std::vector<std::string> reads; // as they arrive; a timeout between reads ends a lone ESC
    std::string keys;
  };
  const std::vector<row> rows = {
      {{"Rp"}, "Rp"},
      {{"\x1bOR"}, ""},
      {{"\x1b", "[1", "5~h"}, "h"},   // one sequence over three reads
      {{"\x1b[1;5A", "S"}, "S"},
      {{"\x1bx", "A"}, "A"},          // Alt+x: both bytes dropped
      {{"\x1b\x1b[B", "c"}, "c"},     // Escape pressed, then a cursor key
  };
  for (const auto& r : rows) {
    key_decoder d;
    std::string keys;
    for (const auto& chunk : r.reads)
      for (const char c : chunk)
        if (const auto k = d.feed(c)) keys += *k;
    EXPECT_EQ(keys, r.keys);
  }
  key_decoder lone;
  EXPECT_FALSE(lone.feed('\x1b'));
  EXPECT_TRUE(lone.pending());
  lone.reset(); // the rest never came: the Escape key alone
  EXPECT_EQ(lone.feed('R'), 'R');
}

namespace {
std::atomic<int> sigints{0};
extern "C" void count_sigint(int) { ++sigints; }
} // namespace

// Without an event loop to cancel on, the request falls back to SIGINT to this process.
TEST_F(Keyboard, WithoutALoopShutdownSendsSigint) {
  struct sigaction sa {}, old {};
  sa.sa_handler = count_sigint;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &old);
  sigints = 0;
  auto kb = start(nullptr, /*with_loop=*/false);
  type("X");
  ASSERT_TRUE(wait_until([&] { return sigints.load() == 1; }));
  EXPECT_TRUE(log.contains("VEDAD command: terminate ('X')."));
  kb.reset();
  ::sigaction(SIGINT, &old, nullptr);
}

// A monitor's shutdown command ends the thread as X does; without a terminal the turns go on, so
// the monitor is still served.
TEST_F(Keyboard, MonitorIsServedWithoutATerminal) {
  struct polled : monitor_companion {
    std::atomic<int> polls{0};
    std::atomic<bool> shutdown_now{false};
    void send_open_msg(const std::filesystem::path&, std::uint32_t) override {}
    void send_close_msg(const std::filesystem::path&) override {}
    void send_info_msg(std::uint32_t, std::uint32_t, std::span<const std::uint8_t>) override {}
    void close() override {}
    bool handle_commands() override {
      ++polls;
      return shutdown_now.load();
    }
  } monitor;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  auto kb = std::make_unique<qorControlInput>(flags, &monitor, &shutdown, [this] { ++cancels; }, pipe_fds[0]);
  ASSERT_TRUE(wait_until([&] { return monitor.polls.load() > 5; }));
  EXPECT_EQ(log.count("Key input is off: standard input is not a terminal."), 1u);
  monitor.shutdown_now = true;
  ASSERT_TRUE(kb->wait_stopped(std::chrono::seconds(5)));
  EXPECT_TRUE(log.contains("VEDAD command: terminate (monitor)."));
  EXPECT_TRUE(shutdown.is_set());
  EXPECT_EQ(cancels.load(), 1);
  kb.reset();
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}
