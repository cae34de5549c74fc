// The operator's tools as a new user meets them: the simulator and vedad-monitor run as child
// processes, with mistakes in what they are given.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/test_support.hpp"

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
