// The simulator program against the server's socket link and manager in this process: a recorded
// session checked byte for byte, then played back with a play list while its output is recorded
// beside it, split at the played files' boundaries.

#include <gtest/gtest.h>

#include "support/link_fixture.hpp"

using namespace durid;
using namespace durid::test;
namespace fs = std::filesystem;

class SimSession : public link_fixture {
protected:
  process_result sim(std::uint16_t port, std::vector<std::string> args) {
    args.insert(args.begin(), {DURID_SIM_PATH, "--port", std::to_string(port)});
    return run_process(args);
  }
  bytes expected_records(std::uint32_t stream, std::uint32_t first, std::uint32_t count, std::uint32_t size) {
    bytes out;
    for (std::uint32_t i = first; i < first + count; ++i) {
      const auto r = sim::make_sim_record(1, stream, i, size);
      out.insert(out.end(), r.begin(), r.end());
    }
    return out;
  }
};

TEST_F(SimSession, RecordThenPlayBackSplitAtBoundaries) {
  play_step step;
  step.labels = {"0", "1"};
  step.step = "both runs";
  remake([&](manager_settings& s) { s.play_list = play_list{step}; });
  const auto port = run_server();

  // Two recording runs: labels 0 and 1, the second run's timestamps carrying on from the first's.
  auto r = sim(port, {"--streams", "2", "--records", "40", "--size", "100", "record"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("recorded 80 records"), std::string::npos) << r.output;
  r = sim(port, {"--streams", "2", "--records", "25", "--size", "100", "--first", "40", "record", "ping"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  for (std::uint32_t s = 0; s < 2; ++s) {
    EXPECT_EQ(read_file(file("Sim" + std::to_string(s) + ".0.qor")), expected_records(s, 0, 40, 100));
    EXPECT_EQ(read_file(file("Sim" + std::to_string(s) + ".1.qor")), expected_records(s, 40, 25, 100));
  }

  // Playback of both runs in one step, echoing what is played into Sim<n>_out. Nobody but the
  // simulator turns playback on: it reports playback mode before it opens, as a target does.
  r = sim(port, {"--records", "65", "--size", "100", "--read-size", "1000", "--echo", "--check", "play", "Sim0,Sim1"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("Sim1: played bytes match the recording"), std::string::npos) << r.output;
  EXPECT_TRUE(log.contains("Playback step 1/1: both runs."));
  for (const std::string s : {"0", "1"}) {
    for (const std::string label : {"0", "1"})
      EXPECT_EQ(read_file(file("Sim" + s + "_out." + label + ".p.qor")), read_file(file("Sim" + s + "." + label + ".qor")))
          << "Sim" << s << "_out." << label;
  }
  EXPECT_EQ(log.count("Closed:   Sim0_out (Sim0_out.0.p.qor)"), 1u);
  EXPECT_EQ(log.count("Record:   Sim0_out (Sim0_out.1.p.qor)"), 1u);

  // The play list is done: a further playback set is refused, and the simulator says so.
  r = sim(port, {"play", "Sim0"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.output.find("OPEN of playback stream 'Sim0' refused"), std::string::npos) << r.output;
}
