/*
 * Tests settle_run, which combines parsed command-line arguments with the control file's vedad
 * node and returns the messages it would say plus an optional plan; no plan means start-up stops.
 * The messages are turned into "kind: text" strings so that each row can compare their order and
 * text in one expectation.
 */
#include <gtest/gtest.h>

#include <yaml-cpp/yaml.h>

#include "app/run_plan.hpp"
#include "support/test_support.hpp"

using namespace durid;
namespace fs = std::filesystem;

namespace {

// The messages as "kind: text", the order they are said in.
std::vector<std::string> said(const settled_run& r) {
  // Indexed by the numeric value of each message's kind, so this order must match the kind's
  // enumerators.
  static const char* names[] = {"info", "warn", "error", "failure", "console"};
  std::vector<std::string> out;
  for (const auto& m : r.messages) out.push_back(std::string(names[static_cast<int>(m.what)]) + ": " + m.text);
  return out;
}

} // namespace

// What the start-up says before anything runs, in its order, and whether it goes on.
TEST(RunPlan, SaysWhatItSettledInOrderAndStopsAtTheFirstFailure) {
  test::temp_dir dir;
  const std::string work = dir.path().string();
  const std::string ctrl = (dir.path() / "run.vedad.yml").string();
  struct row {
    const char* name;
    parsed_arguments args;
    std::string doc;
    bool goes_on;
    std::vector<std::string> expected;
  };
  // Starts from default arguments and lets the row change only the fields it is about.
  const auto args = [](auto set) {
    parsed_arguments a;
    set(a);
    return a;
  };
  // A missing working directory is the only message and stops the run. A monitor port of 70000,
  // above 65535, fails after the two info lines. A bad control-file value gives only a console
  // line with the error's text. A lone --exit-when-done warns but the run goes on.
  const std::vector<row> rows = {
      {"defaults", {}, "vedad:\n", true, {"info: Working directory: " + work, "info: VEDAD configuration YAML: " + ctrl}},
      {"missing working directory", args([](auto& a) { a.work_dir = "/nonexistent/durid"; }), "vedad:\n", false,
       {"error: Working directory does not exist: /nonexistent/durid"}},
      {"monitor port out of range", args([](auto& a) { a.monitor_port = 70000; }), "vedad:\n", false,
       {"info: Working directory: " + work, "info: VEDAD configuration YAML: " + ctrl,
        "failure: Cannot start the stream manager."}},
      {"a bad control-file value", {}, "vedad:\n  interface:\n    socket:\n      connect-time: -5\n", false,
       {"console: Value must be 0 or greater!"}},
      {"nothing to wait for", args([](auto& a) { a.exit_when_done = true; }), "vedad:\n", true,
       {"info: Working directory: " + work, "info: VEDAD configuration YAML: " + ctrl,
        "warn: --exit-when-done has nothing to wait for without a play list or --playback; it is ignored."}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto settled = settle_run(r.args, YAML::Load(r.doc)["vedad"], dir.path(), fs::path(ctrl), dir.path());
    EXPECT_EQ(settled.plan.has_value(), r.goes_on);
    EXPECT_EQ(said(settled), r.expected);
    if (settled.plan) {
      // Every plan that goes on here has exit_when_done off; in the "nothing to wait for" row the
      // option was given but dropped as ignored.
      EXPECT_FALSE(settled.plan->exit_when_done);
    }
  }
}

// The command line's socket choice, with port "6001" given as text, wins over the control file's
// serial interface; no control path is passed.
TEST(RunPlan, TheCommandLineChoosesTheInterfaceOverTheControlFile) {
  test::temp_dir dir;
  parsed_arguments a;
  a.server_type = "socket";
  a.port = "6001";
  const auto settled = settle_run(a, YAML::Load("vedad:\n  interface:\n    serial:\n      port: ttyS0\n")["vedad"],
                                  dir.path(), std::nullopt, dir.path());
  ASSERT_TRUE(settled.plan);
  EXPECT_EQ(std::get<socket_interface>(settled.plan->link).link.port, 6001);
  EXPECT_EQ(settled.plan->work_dir, dir.path());
}
