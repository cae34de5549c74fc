/*
 * Tests for reading the "vedad" section of a control YAML: typing scalars by YAML 1.1 rules,
 * building interface settings as a variant, reading the workdir, flush count and play list,
 * loading the file, warning about unknown keys, and checking a play list against the disk. Most
 * tests pass small inline documents through `vedad`, so the functions under test see only the
 * section's node. Table-driven tests wrap each row in SCOPED_TRACE so that a failing row names its
 * input.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <yaml-cpp/yaml.h>

#include "app/control_file.hpp"
#include "stream/protocol.hpp"
#include "support/test_support.hpp"

using namespace durid;
namespace fs = std::filesystem;

namespace {
// For "vedad:\n" the returned node is null, and the functions under test must read that as "all
// defaults" (the first interface row expects usb).
YAML::Node vedad(const std::string& doc) { return YAML::Load(doc)["vedad"]; }
} // namespace

// The rows pin YAML 1.1 rather than 1.2 typing: yes/No/ON/off are booleans but y and n stay text,
// a leading 0 is octal ("017" is 1*8+7 = 15) while "08" is no valid octal and stays text, "1:30"
// is base 60 (1*60+30 = 90), and "1e3" without a dot stays text.
TEST(ControlFile, Yaml11Typing) {
  using k = yaml_scalar::kind;
  struct row {
    std::string text;
    k kind;
    std::string str;
  };
  const std::vector<row> rows = {
      {"yes", k::boolean, "True"},   {"No", k::boolean, "False"},   {"ON", k::boolean, "True"},
      {"off", k::boolean, "False"},  {"y", k::text, "y"},           {"n", k::text, "n"},
      {"0x1F", k::integer, "31"},    {"0b101", k::integer, "5"},    {"017", k::integer, "15"},
      {"1_000", k::integer, "1000"}, {"-12", k::integer, "-12"},    {"1:30", k::integer, "90"},
      {"1.5", k::floating, "1.5"},   {"6.8e+5", k::floating, "680000.0"}, {".inf", k::floating, "inf"},
      {"1e3", k::text, "1e3"},       {"'12'", k::text, "12"},       {"\"yes\"", k::text, "yes"},
      {"~", k::null, "None"},        {"hello", k::text, "hello"},   {"08", k::text, "08"},
      // At the ends of the range (UBSan guards the arithmetic in the sanitizer build).
      {"-0x8000000000000000", k::integer, "-9223372036854775808"},
      {"555555555555555555555:5", k::text, "555555555555555555555:5"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    // Each text is put after "v: " so it parses as a mapping value. The quoted rows ('12', "yes")
    // show that a quoted scalar is typed as text even when its content would read as a number or
    // boolean.
    const auto s = type_scalar(YAML::Load("v: " + r.text)["v"]);
    EXPECT_EQ(s.what, r.kind);
    EXPECT_EQ(s.str(), r.str);
  }
}

TEST(ControlFile, InterfaceSettings) {
  // The kind is the variant's alternative; `std::get` throws (and the row fails) on another kind.
  const auto sock = [](const interface_settings& s) { return std::get<socket_interface>(s); };
  const auto serial = [](const interface_settings& s) { return std::get<serial_link_settings>(s); };
  const auto usb = [](const interface_settings& s) { return std::get<usb_link_settings>(s); };
  struct row {
    std::string doc;
    // Each row's check gets the parsed settings and makes its own expectations.
    std::function<void(const interface_settings&)> check;
  };
  const std::vector<row> rows = {
      {"vedad:\n", [&](auto& s) { EXPECT_FALSE(usb(s).high_priority); }},
      {"vedad:\n  interface:\n    socket:\n      connect:\n", [&](auto& s) {
         // An empty `connect:` turns connect mode on with no message; port 5050 and 50 ms are the
         // defaults.
         EXPECT_TRUE(sock(s).link.connect_mode);
         EXPECT_FALSE(sock(s).link.connect_message);
         EXPECT_EQ(sock(s).link.port, 5050);
         EXPECT_EQ(sock(s).link.connect_time_ms, 50u);
       }},
      {"vedad:\n  interface:\n    socket:\n      connect: 0\n", [&](auto& s) { EXPECT_TRUE(sock(s).link.connect_mode); EXPECT_FALSE(sock(s).link.connect_message); }},
      {"vedad:\n  interface:\n    socket:\n      connect: hello there\n      port: 0x1770\n      connect-time: 1_000\n", [&](auto& s) {
         // Port and connect-time go through the YAML 1.1 typing: 0x1770 is 6000 and 1_000 is 1000.
         EXPECT_EQ(sock(s).link.connect_message, "hello there");
         EXPECT_EQ(sock(s).link.port, 6000);
         EXPECT_EQ(sock(s).link.connect_time_ms, 1000u);
       }},
      {"vedad:\n  interface:\n    socket:\n      connect: yes\n", [&](auto& s) { EXPECT_EQ(sock(s).link.connect_message, "True"); }},
      {"vedad:\n  interface:\n    socket:\n      ipaddr: 10.1.2.3\n      netif: eth0\n", [&](auto& s) {
         EXPECT_EQ(sock(s).ip, "10.1.2.3");
         EXPECT_EQ(sock(s).netif, "eth0");
         // Without a connect key, connect mode stays off even when other socket keys are given.
         EXPECT_FALSE(sock(s).link.connect_mode);
       }},
      {"vedad:\n  interface:\n    socket:\n    serial:\n      port: ttyACM0\n      parity: EVEN\n      stopbits: 1.5\n", [&](auto& s) {
         // With an empty socket key beside a serial one, the result is serial. Parity is matched
         // regardless of case ("EVEN"), and the next row shows that an unknown parity falls back
         // to none.
         EXPECT_EQ(serial(s).port, "ttyACM0");
         EXPECT_EQ(serial(s).parity, serial_parity::even);
         EXPECT_EQ(serial(s).stop_bits, 1.5);
         // Baudrate is not in the document, so 115200 is its default.
         EXPECT_EQ(serial(s).baudrate, 115200);
       }},
      {"vedad:\n  interface:\n    serial:\n      parity: foo\n", [&](auto& s) { EXPECT_EQ(serial(s).parity, serial_parity::none); }},
      {"vedad:\n  interface:\n    usb:\n      high_priority: yes\n", [&](auto& s) { EXPECT_TRUE(usb(s).high_priority); }},
      {"vedad:\n  interface:\n", [&](auto& s) { EXPECT_TRUE(std::holds_alternative<usb_link_settings>(s)); }},
      // No known key under interface (a misspelt one): usb with its defaults, not a failure.
      {"vedad:\n  interface:\n    seriaal:\n      port: ttyUSB0\n", [&](auto& s) {
         EXPECT_FALSE(usb(s).high_priority);
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.doc);
    // Each row's document is parsed on its own; no state is carried between rows.
    r.check(interface_from_config(vedad(r.doc)));
  }
  // A negative connect-time raises argument_error rather than being clamped or ignored.
  EXPECT_THROW(interface_from_config(vedad("vedad:\n  interface:\n    socket:\n      connect-time: -5\n")), argument_error);
}

TEST(ControlFile, WorkdirFlushAndPlayList) {
  const fs::path ctrl_dir = "/etc/ctl";
  // A relative workdir is joined to the control file's directory ("data" under /etc/ctl gives
  // /etc/ctl/data). An absolute one is normalised ("/abs/./x" gives "/abs/x"). An empty key gives
  // no value.
  EXPECT_EQ(workdir_from_config(vedad("vedad:\n  workdir: data\n"), ctrl_dir), fs::path("/etc/ctl/data"));
  EXPECT_EQ(workdir_from_config(vedad("vedad:\n  workdir: /abs/./x\n"), ctrl_dir), fs::path("/abs/x"));
  EXPECT_FALSE(workdir_from_config(vedad("vedad:\n  workdir:\n"), ctrl_dir));

  // An empty key gives no value, and a negative count raises argument_error with this exact text.
  EXPECT_EQ(flush_records_from_config(vedad("vedad:\n  write-flush-records: 3\n")), 3u);
  EXPECT_FALSE(flush_records_from_config(vedad("vedad:\n  write-flush-records:\n")));
  try {
    flush_records_from_config(vedad("vedad:\n  write-flush-records: -1\n"));
    FAIL();
  } catch (const argument_error& e) {
    EXPECT_STREQ(e.what(), "Value must be 0 or greater!");
  }

  // A relative recdir is joined to the second argument ("/work"), and an absolute one is kept.
  // Labels keep each scalar's text ("1.5" stays "1.5"). The flags are read as YAML 1.1 integers.
  // An empty labels key gives an empty list, and an empty entry gives a step with no recdir.
  const auto list = play_list_from_config(vedad(R"(vedad:
  play:
    - step: warm up
      labels: [0, a, 1.5]
      setflags: 0x00000001
      clearflags: 0b10
      recdir: rec1
    - labels:
      recdir: /abs/rec
    - {}
)"), "/work");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].step, "warm up");
  EXPECT_EQ((*list)[0].labels, (std::vector<std::string>{"0", "a", "1.5"}));
  EXPECT_EQ((*list)[0].setflags, 1u);
  EXPECT_EQ((*list)[0].clearflags, 2u);
  EXPECT_EQ((*list)[0].recdir, fs::path("/work/rec1"));
  EXPECT_TRUE((*list)[1].labels.empty());
  EXPECT_EQ((*list)[1].recdir, fs::path("/abs/rec"));
  EXPECT_FALSE((*list)[2].recdir);

  // Each of these raises config_error: labels that are not a sequence, a flag above 32 bits, a
  // negative flag, a flag that is not a number, and a play value that is not a sequence.
  for (const char* bad : {"vedad:\n  play:\n    - labels: a\n", "vedad:\n  play:\n    - setflags: 0x1FFFFFFFF\n",
                          "vedad:\n  play:\n    - clearflags: -1\n", "vedad:\n  play:\n    - setflags: lots\n",
                          "vedad:\n  play: 3\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(play_list_from_config(vedad(bad), "/work"), config_error);
  }
}

// Loading returns the file's vedad node. A section with no keys gives a null node, a file without
// a vedad key raises runtime_error with a fixed message, and a missing file or broken YAML raises
// some exception.
TEST(ControlFile, Loading) {
  durid::test::temp_dir dir;
  // The helper writes the text into the temporary directory and returns the full path, so each
  // case can load its own file.
  const auto write = [&](const std::string& name, const std::string& text) {
    durid::test::write_file(dir.path() / name, bytes(text.begin(), text.end()));
    return dir.path() / name;
  };
  EXPECT_TRUE(load_control_yaml(write("ok.vedad.yml", "vedad:\n  workdir: x\n"))["workdir"]);
  EXPECT_TRUE(load_control_yaml(write("empty.vedad.yml", "vedad:\n")).IsNull());
  try {
    load_control_yaml(write("other.vedad.yml", "other: 1\n"));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid control YAML.");
  }
  EXPECT_ANY_THROW(load_control_yaml(dir.path() / "missing.vedad.yml"));
  EXPECT_ANY_THROW(load_control_yaml(write("bad.vedad.yml", "vedad: [unclosed\n")));
}

// Unknown keys stay ignored, but each is named with its line and the key it was probably meant to
// be; the keys that are read raise nothing.
TEST(ControlFile, UnknownKeysAreNamedWithTheirLine) {
  const std::string doc = "vedad:\n"                      // 1
                          "  workdri: data\n"             // 2
                          "  interface:\n"                // 3
                          "    sockets:\n"                // 4
                          "      port: 6000\n"            // 5
                          "    usb:\n"                    // 6
                          "      high-priority: yes\n"    // 7
                          "  play:\n"                     // 8
                          "    - step: one\n"             // 9
                          "      lables: [a]\n"           // 10
                          "      recdir: x\n"             // 11
                          "    - {labels: [b], comment: fine}\n" // 12
                          "  exit-when-done: yes\n"       // 13
                          "  write-flush-records: 4\n";   // 14
  EXPECT_EQ(control_file_warnings(vedad(doc), "x.vedad.yml"),
            (std::vector<std::string>{
                "x.vedad.yml:2: warning: ignoring unknown key 'workdri' in vedad; did you mean 'workdir'?",
                "x.vedad.yml:4: warning: ignoring unknown key 'sockets' in vedad interface; did you mean 'socket'?",
                "x.vedad.yml:7: warning: ignoring unknown key 'high-priority' in vedad interface usb; did you mean "
                "'high_priority'?",
                "x.vedad.yml:10: warning: ignoring unknown key 'lables' in vedad play entry 1; did you mean 'labels'?",
                "x.vedad.yml:12: warning: ignoring unknown key 'comment' in vedad play entry 2",
            }));
  // Every key that is read appears here, in flow and block style alike, and none of them warns.
  const std::string clean = "vedad:\n  interface:\n    serial: {port: x, baudrate: 9600, parity: odd, stopbits: 2}\n"
                            "  workdir: .\n  play: [{step: s, labels: [1], setflags: 1, clearflags: 2, recdir: r}]\n";
  EXPECT_TRUE(control_file_warnings(vedad(clean), "c.vedad.yml").empty());
}

// A step that would fail in the middle of the run is named at start-up.
TEST(ControlFile, PlayListCheckedAgainstTheDisk) {
  // Steps are built as {labels, step, setflags, clearflags, recdir}. Step 1 passes: its recdir
  // exists and Cam.a.qor matches label 'a'. Step 2 is missing its recdir, and label 'b' has only
  // notes.b.txt, which is not *.b.qor. Step 3 has no labels and no recdir, so nothing is checked
  // for it.
  durid::test::temp_dir dir;
  fs::create_directories(dir.path() / "out");
  std::ofstream(dir.path() / "Cam.a.qor").put('x');
  std::ofstream(dir.path() / "notes.b.txt").put('x');
  const play_list steps = {
      {{"a"}, "ok", 0, 0, dir.path() / "out"},
      {{"a", "b"}, "", 0, 0, dir.path() / "missing"},
      {{}, "no labels", 0, 0, std::nullopt},
  };
  const auto where = dir.path().string();
  EXPECT_EQ(play_list_warnings(steps, dir.path()),
            (std::vector<std::string>{
                "Play list step 2: recording directory does not exist: " + where + "/missing",
                "Play list step 2: no played file for label 'b' in " + where + " (none named *.b.qor)",
            }));
}
