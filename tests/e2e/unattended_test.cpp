// The real program where nobody sits at its terminal: stopped by a service manager or a closed
// terminal, writing into a pipe nobody reads, started as a background job, and running a play list
// to its end by itself.

#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "sim/target_client.hpp"
#include "stream/flags.hpp"
#include "support/test_support.hpp"

using namespace durid;
using namespace durid::test;
namespace fs = std::filesystem;

namespace {

constexpr int REPLY_WAIT_MS = 30000;

// The next message other than FLAGS, or nothing when none comes in time or the link ends.
std::optional<sim::server_message> reply_within(sim::target_client& c, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (!c.stream().readable(100)) continue;
    auto m = c.next_message();
    if (!m) return std::nullopt;
    if (m->header.cmd != CMD_FLAGS) return m;
  }
  return std::nullopt;
}

bool ping_answered(sim::target_client& c) {
  c.send_raw(make_ping_request(0xC0FFEE));
  const auto m = reply_within(c, REPLY_WAIT_MS);
  return m && m->header.cmd == CMD_PING && m->header.word1 == 0xC0FFEE;
}

// Every message until the program ends the link; a pseudo-terminal may end in an error.
std::vector<sim::server_message> drain(sim::target_client& c) {
  std::vector<sim::server_message> out;
  try {
    while (c.stream().readable(REPLY_WAIT_MS)) {
      auto m = c.next_message();
      if (!m) break;
      out.push_back(std::move(*m));
    }
  } catch (const std::system_error&) {
  }
  return out;
}

bool is_shutdown_flags(const sim::server_message& m) {
  return m.header.cmd == CMD_FLAGS && m.header.word1 == 0 && m.header.word2 == QOR_FLAG_MASK_ALIVE;
}

std::string last_line(const std::string& output) {
  std::string cleaned = std::regex_replace(output, std::regex(R"(\r \r|\r[|/\-\\])"), "");
  std::stringstream in(cleaned);
  std::string last;
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) last = l;
  return last;
}

std::string text_of(const fs::path& p) {
  const auto b = read_file(p);
  return std::string(b.begin(), b.end());
}

} // namespace

class Unattended : public ::testing::Test {
protected:
  temp_dir dir;

  // A recording the target makes and confirms with a PING before the stop: every record must be in
  // the file, whole, even those still in the stream's buffer when the signal came.
  static bytes record_and_confirm(sim::target_client& c, const std::string& name) {
    const auto sid = c.open(name, STREAM_MODE_WRITE);
    EXPECT_NE(sid, 0u);
    bytes expected;
    for (std::uint32_t i = 0; i < 2000; ++i) {
      const auto record = sim::make_sim_record(3, 0, i, 200 + i % 300);
      c.write(sid, record);
      expected.insert(expected.end(), record.begin(), record.end());
    }
    EXPECT_TRUE(ping_answered(c));
    return expected;
  }
};

// SIGTERM (service managers, containers, `timeout`, a cancelled CI job) and SIGHUP (a closed
// terminal) stop the program in order as the first Ctrl+C does, on a link that blocks the loop
// (serial) too, where nobody will send a second signal.
TEST_F(Unattended, StopSignalsEndEveryLinkInOrder) {
  struct row {
    const char* link;
    int sig;
    const char* last_but_one; // the line before the shutdown line, when there is one to see
  };
  for (const auto r : {row{"socket", SIGTERM, nullptr}, row{"socket", SIGHUP, nullptr},
                       row{"serial", SIGTERM, "SIGTERM received, shutting down."},
                       row{"serial", SIGHUP, "SIGHUP received, shutting down."}}) {
    SCOPED_TRACE(testing::Message() << r.link << " " << strsignal(r.sig));
    temp_dir work;
    // The operator's terminal: the keyboard thread switches it for each key wait and must leave it
    // as it found it.
    int typing = -1, terminal = -1;
    ASSERT_EQ(::openpty(&typing, &terminal, nullptr, nullptr, nullptr), 0);
    std::optional<child_process> p;
    std::optional<sim::target_client> c;
    if (std::string(r.link) == "socket") {
      p.emplace(std::vector<std::string>{DURID_PROGRAM_PATH, "socket", "--ipaddr", "127.0.0.1", "--port", "0"}, work.path(),
                terminal);
      const auto port = listening_port(*p);
      ASSERT_NE(port, 0) << p->output();
      c.emplace(sim::link_stream::connect("127.0.0.1", port));
    } else {
      std::string server_end;
      const auto link = (work.path() / "ttyTARGET").string();
      auto line = sim::link_stream::open_pty(server_end, link);
      p.emplace(std::vector<std::string>{DURID_PROGRAM_PATH, "serial", "--port", link}, work.path(), terminal);
      ASSERT_TRUE(p->wait_for_output("Serial port opened successfully.\n")) << p->output();
      c.emplace(std::move(line));
    }
    const auto expected = record_and_confirm(*c, "Rec");
    p->send_signal(r.sig);
    const auto after = drain(*c);
    EXPECT_EQ(p->wait(), 0) << p->output();
    ASSERT_FALSE(after.empty());
    EXPECT_TRUE(is_shutdown_flags(after.back())) << "the shutdown FLAGS message comes last";
    EXPECT_EQ(read_file(work.path() / "Rec.0.qor"), expected);
    EXPECT_NE(p->output().find("Closed:   Rec (Rec.0.qor)\n"), std::string::npos) << p->output();
    EXPECT_EQ(last_line(p->output()), "DURID-Ideraz shut down.") << p->output();
    if (r.last_but_one) {
      EXPECT_NE(p->output().find(std::string(r.last_but_one) + "\n"), std::string::npos) << p->output();
    }
    termios now{};
    ASSERT_EQ(::tcgetattr(terminal, &now), 0);
    EXPECT_EQ(now.c_lflag & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON)) << "terminal left in cbreak mode";
    ::close(typing);
    ::close(terminal);
  }
}

// `durid-ideraz … | tee run.log`, and tee has died: the console fails, the program goes on and
// still stops in order.
TEST_F(Unattended, AConsoleNobodyReadsEndsNothing) {
  sim::tcp_listener target("127.0.0.1", 0);
  // Client mode: the program comes to the test, so no output is needed to find it; its first line
  // is written before it connects.
  child_options options;
  options.stdout_unread = true;
  child_process p({DURID_PROGRAM_PATH, "socket", "--ipaddr", "127.0.0.1", "--port", std::to_string(target.port()),
                   "--connect", "--connect-time", "0"},
                  dir.path(), options);
  ASSERT_TRUE(target.pending(REPLY_WAIT_MS)) << p.output();
  sim::target_client c(target.accept());
  EXPECT_TRUE(ping_answered(c));
  p.send_signal(SIGTERM);
  const auto after = drain(c);
  EXPECT_EQ(p.wait(), 0) << p.output();
  ASSERT_FALSE(after.empty());
  EXPECT_TRUE(is_shutdown_flags(after.back()));
}

// `durid-ideraz … &`: a background job of its terminal must not touch the terminal's mode, or the
// kernel stops it (SIGTTOU) and everything with it.
TEST_F(Unattended, ABackgroundJobKeepsServing) {
  int typing = -1, terminal = -1;
  ASSERT_EQ(::openpty(&typing, &terminal, nullptr, nullptr, nullptr), 0);
  const auto mon_port = free_port();
  child_options options;
  options.stdin_fd = terminal;
  options.background_job = true;
  child_process p({DURID_PROGRAM_PATH, "socket", "--ipaddr", "127.0.0.1", "--port", "0", "--mon-port",
                   std::to_string(mon_port)},
                  dir.path(), options);
  const auto port = listening_port(p);
  ASSERT_NE(port, 0) << p.output();
  sim::target_client c(sim::link_stream::connect("127.0.0.1", port));
  ASSERT_TRUE(ping_answered(c)) << "state " << p.state();
  // The monitor is served on the keyboard thread's turns.
  const auto tool = run_process({DURID_MONITOR_PATH, "--port", std::to_string(mon_port), "--set", "0x04", "--no-follow"});
  EXPECT_EQ(tool.exit_code, 0) << tool.output;
  bool seen = false;
  for (std::size_t checked = 0; !seen && c.wait_flags(REPLY_WAIT_MS);)
    for (; !seen && checked < c.flags().size(); ++checked) seen = (c.flags()[checked].header.word1 & 0x04) != 0;
  EXPECT_TRUE(seen) << "the monitor's flag never reached the target";
  EXPECT_TRUE(ping_answered(c));
  EXPECT_NE(p.state(), 'T');
  p.send_signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.output();
  ::close(typing);
  ::close(terminal);
}

// A play list run with --exit-when-done ends by itself, and its exit status is its verdict.
TEST_F(Unattended, PlayListRunEndsWithItsVerdict) {
  // The input: two streams recorded by the program from the simulator.
  {
    child_process rec({DURID_PROGRAM_PATH, "socket", "--ipaddr", "127.0.0.1", "--port", "0"}, dir.path());
    const auto port = listening_port(rec);
    const auto r = run_process({DURID_SIM_PATH, "--port", std::to_string(port), "--streams", "2", "--records", "300",
                                "--size", "40", "record"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    rec.send_signal(SIGTERM);
    ASSERT_EQ(rec.wait(), 0);
  }
  struct row {
    const char* name;
    const char* steps;   // the play list
    int plays;           // how many times the simulator plays the streams
    bool stop_by_signal; // the run is stopped from outside after the simulator is done
    int status;
    const char* line;
  };
  const row rows[] = {
      {"complete", "    - labels: [0]\n      recdir: out\n", 1, false, 0, "Play list complete; stopping.\n"},
      {"file missing", "    - labels: [7]\n", 1, false, 3, "Play list not completed: 0 of 1 steps done.\n"},
      {"stopped early", "    - labels: [0]\n    - labels: [0]\n", 1, true, 3, "Play list not completed: 1 of 2 steps done.\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(dir.path() / "out");
    fs::create_directory(dir.path() / "out");
    const std::string yml = "vedad:\n  interface:\n    socket:\n      ipaddr: 127.0.0.1\n      port: 0\n  play:\n" +
                            std::string(r.steps);
    write_file(dir.path() / "run.vedad.yml", bytes(yml.begin(), yml.end()));
    child_process p({DURID_PROGRAM_PATH, "-c", "run.vedad.yml", "--playback", "--exit-when-done"}, dir.path());
    const auto port = listening_port(p);
    ASSERT_NE(port, 0) << p.output();
    std::vector<std::string> args = {DURID_SIM_PATH, "--port", std::to_string(port), "--records", "300", "--size", "40",
                                     "--echo", "--check"};
    for (int i = 0; i < r.plays; ++i) args.insert(args.end(), {"play", "Sim0,Sim1"});
    const auto sim = run_process(args);
    if (r.status == 0) {
      EXPECT_EQ(sim.exit_code, 0) << sim.output;
    }
    if (r.stop_by_signal) {
      ASSERT_TRUE(p.wait_for_output("Closed:   Sim1_out")) << p.output();
      p.send_signal(SIGTERM);
    }
    EXPECT_EQ(p.wait(), r.status) << p.output();
    EXPECT_NE(p.output().find(r.line), std::string::npos) << p.output();
    EXPECT_EQ(last_line(p.output()), "DURID-Ideraz shut down.") << p.output();
    if (r.status == 0) {
      EXPECT_EQ(read_file(dir.path() / "out" / "Sim0_out.0.p.qor"), read_file(dir.path() / "Sim0.0.qor"));
    }
  }
}

// The README's CI recipe, run as printed: the control file and the commands of its code blocks,
// with the simulator standing in for the target.
TEST_F(Unattended, TheReadmeCiRecipeRunsAsPrinted) {
  const std::string readme = text_of(fs::path(DURID_SOURCE_DIR) / "README.md");
  const auto section = readme.find("### A CI verdict for a played-back run");
  ASSERT_NE(section, std::string::npos);
  const auto block = [&](const std::string& fence, std::size_t from) {
    const auto start = readme.find(fence, from);
    const auto body = readme.find('\n', start) + 1;
    return std::make_pair(readme.substr(body, readme.find("```", body) - body), readme.find("```", body) + 3);
  };
  const auto [yml, after_yml] = block("```yaml", section);
  const auto [script, after_script] = block("```sh", after_yml);
  (void)after_script;
  // The recipe's input: a recording in data/, and the golden output it must give (the simulator
  // echoes what it plays).
  fs::create_directories(dir.path() / "data" / "out");
  fs::create_directories(dir.path() / "golden" / "out");
  bytes input;
  for (std::uint32_t i = 0; i < 500; ++i) {
    const auto rec = sim::make_sim_record(1, 0, i, 64);
    input.insert(input.end(), rec.begin(), rec.end());
  }
  write_file(dir.path() / "data" / "Sim0.0.qor", input);
  write_file(dir.path() / "golden" / "out" / "Sim0_out.0.p.qor", input);
  write_file(dir.path() / "ci.vedad.yml", bytes(yml.begin(), yml.end()));
  write_file(dir.path() / "recipe.sh", bytes(script.begin(), script.end()));
  const std::string bin = fs::path(DURID_PROGRAM_PATH).parent_path().string();
  // A recipe that never ends is the fault this guards against: it is ended after a generous limit.
  const auto r = run_process({"/usr/bin/timeout", "240", "/bin/bash", "-c",
                              "cd '" + dir.path().string() + "' && PATH='" + bin + "':$PATH && set -e && . ./recipe.sh"});
  EXPECT_EQ(r.exit_code, 0) << yml << script << r.output;
  EXPECT_EQ(read_file(dir.path() / "data" / "out" / "Sim0_out.0.p.qor"), input) << r.output;
  EXPECT_NE(text_of(dir.path() / "qor-results.xml").find("<testsuite"), std::string::npos);
}
