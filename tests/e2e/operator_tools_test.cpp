// The operator's tools as a new user meets them: the simulator and vedad-monitor run as child
// processes, with mistakes in what they are given.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sim/target_client.hpp"
#include "support/test_support.hpp"

using namespace durid;
using namespace durid::test;
namespace fs = std::filesystem;

class SimulatorPty : public ::testing::Test {
protected:
  temp_dir dir;
};

// The link is the simulator's: nothing else is ever replaced, and it goes on every way out.
TEST_F(SimulatorPty, NeverReplacesAFileAndRemovesItsLinkOnEveryWayOut) {
  const fs::path file = dir.path() / "ttyS9";
  std::ofstream(file) << "data";
  {
    child_process refused({DURID_SIM_PATH, "--pty", file.string(), "ping"}, dir.path());
    ASSERT_TRUE(refused.wait_for_output("refusing to replace " + file.string(), std::chrono::seconds(10)))
        << refused.output();
    EXPECT_EQ(refused.wait(), 2);
  }
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "data");

  // A stale link of an earlier run is taken over; a relative name is made absolute.
  fs::create_symlink("/dev/pts/999", dir.path() / "ttySIM");
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    child_process sim({DURID_SIM_PATH, "--pty", "ttySIM", "ping"}, dir.path());
    const std::string absolute = (dir.path() / "ttySIM").string();
    ASSERT_TRUE(sim.wait_for_output("pseudo-terminal ready: " + absolute + " -> /dev/pts/")) << sim.output();
    EXPECT_TRUE(fs::is_symlink(absolute));
    EXPECT_NE(fs::read_symlink(absolute), "/dev/pts/999");
    sim.send_signal(sig);
    EXPECT_EQ(sim.wait(), 128 + sig);
    EXPECT_FALSE(fs::exists(fs::symlink_status(absolute))) << "the link was left behind";
  }
}

TEST(SimulatorOptions, CountsMustBeWholeNumbersOfZeroOrMore) {
  const std::vector<std::vector<std::string>> rows = {
      {"--records", "-5"}, {"--streams", "-1"}, {"--size", "4294967296"}, {"--port", "70000"}, {"--records", "ten"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r[0] + " " + r[1]);
    auto p = run_process({DURID_SIM_PATH, r[0], r[1], "ping"});
    EXPECT_EQ(p.exit_code, 2);
    EXPECT_NE(p.output.find("dodor-adevar-sim: " + r[0] + ": "), std::string::npos) << p.output;
  }
}

// vedad-monitor against the real program, as a person and as a script use it.
class MonitorTool : public ::testing::Test {
protected:
  temp_dir dir;
  std::uint16_t mon_port = free_port();
  std::unique_ptr<child_process> program;
  std::uint16_t port = 0;

  void start_program() {
    program = std::make_unique<child_process>(
        std::vector<std::string>{DURID_PROGRAM_PATH, "socket", "--ipaddr", "127.0.0.1", "--port", "0", "--mon-port",
                                 std::to_string(mon_port)},
        dir.path());
    port = listening_port(*program);
  }
  void TearDown() override {
    if (program) program->send_signal(SIGTERM);
  }
  std::vector<std::string> tool_args(std::vector<std::string> more) const {
    std::vector<std::string> args = {DURID_MONITOR_PATH, "--port", std::to_string(mon_port)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

TEST_F(MonitorTool, ARefusedConnectionNamesThePortAndTheOption) {
  const auto r = run_process(tool_args({"--no-follow"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.output.find("cannot connect to the monitor link on 127.0.0.1:" + std::to_string(mon_port)),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("is durid-ideraz running with --mon-port " + std::to_string(mon_port) + "?"),
            std::string::npos)
      << r.output;
}

// Masks read as the help says (a leading 0 is decimal), or by their names; bad values are named.
TEST_F(MonitorTool, FlagsAreReadAsDocumentedAndByName) {
  start_program();
  struct row {
    std::string set;
    std::string logged;
  };
  const std::vector<row> rows = {
      {"010", "set=0x0000000A"},
      {"0x10", "set=0x00000010"},
      {"start,user3", "set=0x80000008"},
      {"user0", "set=0x00000001"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.set);
    const auto tool = run_process(tool_args({"--set", r.set, "--no-follow"}));
    EXPECT_EQ(tool.exit_code, 0) << tool.output;
    EXPECT_TRUE(program->wait_for_output("Monitor command received: VEDAD_MON_FLAGS (" + r.logged));
  }
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"--set", "startt"}, {"--clear", "0x100000000"}, {"--port", "abc"}, {"--set", "08z"}, {"--timeout", "soon"}}) {
    SCOPED_TRACE(bad[0] + " " + bad[1]);
    const auto tool = run_process({DURID_MONITOR_PATH, bad[0], bad[1]});
    EXPECT_EQ(tool.exit_code, 2);
    EXPECT_NE(tool.output.find("vedad-monitor: " + bad[0] + ": "), std::string::npos) << tool.output;
  }
}

// While another client holds the link the tool says so once, and --timeout gives up; once the
// other client leaves it is served.
TEST_F(MonitorTool, WaitsVisiblyForAnotherClientAndGivesUpOnTimeout) {
  start_program();
  auto holder = std::make_unique<sim::link_stream>(sim::link_stream::connect("127.0.0.1", mon_port));
  ASSERT_TRUE(program->wait_for_output("Monitor client connected."));
  const auto gave_up = run_process(tool_args({"--no-follow", "--timeout", "1.5"}));
  EXPECT_EQ(gave_up.exit_code, 1);
  EXPECT_NE(gave_up.output.find("another client is connected to the monitor link on port " + std::to_string(mon_port)),
            std::string::npos)
      << gave_up.output;
  EXPECT_NE(gave_up.output.find("gave up after 1.5 s"), std::string::npos) << gave_up.output;

  child_process waiting(tool_args({"--no-follow", "--shutdown"}), dir.path());
  ASSERT_TRUE(waiting.wait_for_output("waiting for it to leave"));
  holder.reset();
  EXPECT_EQ(waiting.wait(), 0);
  EXPECT_NE(waiting.output().find("no report from the target yet"), std::string::npos) << waiting.output();
  EXPECT_EQ(program->wait(), 0);
}

// Human lines name the flags; --json gives one object per notice, a line each, as they come.
TEST_F(MonitorTool, ReportsWithFlagNamesAndAsJsonLines) {
  start_program();
  child_process human(tool_args({}), dir.path());
  ASSERT_TRUE(human.wait_for_output("no report from the target yet"));
  child_process json(tool_args({"--json"}), dir.path());
  // One client at a time: the JSON one is served after the human one leaves.
  ASSERT_TRUE(run_process({DURID_SIM_PATH, "--port", std::to_string(port), "info", "0x10000003"}).exit_code == 0);
  ASSERT_TRUE(human.wait_for_output("target flags 0x10000003 (alive, user1, user0), idle"));
  human.send_signal(SIGTERM);
  human.wait();
  ASSERT_TRUE(json.wait_for_output("\"replay\":true"));
  ASSERT_EQ(run_process({DURID_SIM_PATH, "--port", std::to_string(port), "--records", "3", "record"}).exit_code, 0);
  const std::string path = (fs::canonical(dir.path()) / "Sim0.0.qor").string();
  ASSERT_TRUE(json.wait_for_output("{\"notice\":\"close\",\"path\":\"" + path + "\"}\n")) << json.output();
  EXPECT_NE(json.output().find("{\"notice\":\"report\",\"replay\":true,\"none_yet\":false,\"flags\":268435459,"
                               "\"flag_names\":[\"alive\",\"user1\",\"user0\"],\"idle\":0}\n"),
            std::string::npos)
      << json.output();
  EXPECT_NE(json.output().find("{\"notice\":\"open\",\"mode\":\"recording\",\"path\":\"" + path + "\"}\n"),
            std::string::npos)
      << json.output();
}
