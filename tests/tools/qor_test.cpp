// The qor toolkit, run as a program on record files that the tests write.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "stream/protocol.hpp"
#include "support/test_support.hpp"

using namespace durid;
using namespace durid::test;
namespace fs = std::filesystem;

// Each test gets its own temp_dir. put writes a file into it and returns its path, and qor runs
// the built tool as a child process, handing back its exit status and output.
class Qor : public ::testing::Test {
protected:
  temp_dir dir;
  fs::path file(const std::string& name) const { return dir.path() / name; }
  fs::path put(const std::string& name, const bytes& content) {
    write_file(file(name), content);
    return file(name);
  }
  // The tool's path goes in front, so callers pass only the command and its words.
  static process_result qor(std::vector<std::string> args) {
    args.insert(args.begin(), QOR_PATH);
    return run_process(args);
  }
};

// Whole files and the tails a crash can leave, through info and verify.
TEST_F(Qor, InfoAndVerifyOnWholeAndCutFiles) {
  // The rows below read these as timestamp, data size and fill, behind an 8-byte header. So r1 is
  // 8 + 3 = 11 bytes, r0 is 8 bytes and r2 is 8 + 20 = 28 bytes.
  const bytes r1 = make_record(7, 3, 0xAA), r0 = make_record(9, 0, 0), r2 = make_record(4, 20, 0xBB);
  struct row {
    std::string name;
    bytes content;
    int verify_status;
    std::vector<std::string> info_has;
  };
  // The offsets in the expected lines follow from those sizes. For cut-header, r1 ends at 11 and 5
  // of r2's 8 header bytes follow. For cut-data, r1 + r2 end at 11 + 28 = 39, then 27 of r2's 28
  // bytes follow. The range "4 .. 7" is min..max, not first..last.
  const std::vector<row> rows = {
      {"empty.qor", {}, 0, {"records: 0", "trailing partial record: none"}},
      {"one.qor", r1, 0, {"records: 1", "data bytes: 3", "first timestamp: 7", "largest record: 3 bytes"}},
      {"zero.qor", concat({r1, r0}), 0, {"records: 2", "last timestamp: 9", "timestamp range: 7 .. 9"}},
      {"cut-header.qor", concat({r1, bytes(r2.begin(), r2.begin() + 5)}), 1,
       {"records: 1", "trailing partial record: partial record header at offset 11 (5 of 8 bytes)"}},
      {"cut-data.qor", concat({r1, r2, bytes(r2.begin(), r2.end() - 1)}), 1,
       {"records: 2", "largest record: 20 bytes", "timestamp range: 4 .. 7",
        "trailing partial record: partial record at offset 39 (27 of 28 bytes)"}},
  };
  // info exits 0 even on a cut file. Only verify turns a partial tail into status 1.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto path = put(r.name, r.content).string();
    const auto info = qor({"info", path});
    EXPECT_EQ(info.exit_code, 0) << info.output;
    // Each expected line is matched with its two-space indent and newline, so it cannot match
    // inside a longer line.
    for (const auto& line : r.info_has) EXPECT_NE(info.output.find("  " + line + "\n"), std::string::npos) << info.output;
    const auto verify = qor({"verify", path});
    EXPECT_EQ(verify.exit_code, r.verify_status) << verify.output;
    if (r.verify_status != 0) {
      EXPECT_NE(verify.output.find("NOT WHOLE: partial record"), std::string::npos);
    }
  }
  // Missing input is bad input: status 2 and a message, whatever the command.
  for (const auto& cmd : {"info", "verify", "dump"}) {
    // A missing input gives status 2 for each command, never the 1 that verify uses for a cut
    // file.
    const auto missing = qor({cmd, file("none.qor").string()});
    EXPECT_EQ(missing.exit_code, 2) << cmd;
    EXPECT_NE(missing.output.find("none.qor: no such file"), std::string::npos) << missing.output;
  }
  // A directory given as the input file is also bad input.
  EXPECT_EQ(qor({"info", dir.path().string()}).exit_code, 2);
}

TEST_F(Qor, DumpLinesAndJson) {
  // Record 0 is 8 + 3 bytes ('h', 'i', NUL), record 1 holds the single byte 0x41 ('A'), and record
  // 2 is empty.
  const auto path = put("d.qor", concat({make_record(5, bytes{'h', 'i', 0}), make_record(6, 1, 0x41), make_record(7, 0, 0)})).string();
  const auto text = qor({"dump", path, "--limit", "2"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_NE(text.output.find("t=5 "), std::string::npos);
  // The data is shown as hex and then as text, with the unprintable NUL written as '.'.
  EXPECT_NE(text.output.find("686900 |hi.|"), std::string::npos) << text.output;
  EXPECT_EQ(text.output.find("t=7 "), std::string::npos); // beyond the limit
  const auto json = qor({"dump", "--json", path});
  // Record 1 starts at offset 11, which is record 0's 8-byte header plus its 3 data bytes.
  EXPECT_NE(json.output.find(R"({"index": 1, "offset": 11, "timestamp": 6, "size": 1, "data_hex": "41", "text": "A"})"),
            std::string::npos)
      << json.output;
  // Without --limit, every record is dumped, one JSON object per line: 3 records give 3 newlines.
  EXPECT_EQ(std::count(json.output.begin(), json.output.end(), '\n'), 3);
}

TEST_F(Qor, DiffRecordByRecord) {
  // b_other differs from b only in its fill, so in its data. b_later differs only in its
  // timestamp.
  const bytes a = make_record(1, 4, 1), b = make_record(2, 4, 2), b_other = make_record(2, 4, 3), b_later = make_record(3, 4, 2);
  const auto base = put("base.qor", concat({a, b})).string();
  struct row {
    std::string name;
    bytes content;
    std::vector<std::string> extra;
    int status;
    std::string says;
  };
  // time.qor appears twice with the same content: once failing on the timestamp, once passing with
  // --ignore-timestamps. short.qor lacks record 1 and long.qor has an extra record 2.
  const std::vector<row> rows = {
      {"same.qor", concat({a, b}), {}, 0, "equal: 2 records"},
      {"data.qor", concat({a, b_other}), {}, 1, "first difference at record 1 (data byte 0)"},
      {"time.qor", concat({a, b_later}), {}, 1, "first difference at record 1:"},
      {"time.qor", concat({a, b_later}), {"--ignore-timestamps"}, 0, "equal: 2 records"},
      {"short.qor", a, {}, 1, "(no record)"},
      {"long.qor", concat({a, b, a}), {}, 1, "first difference at record 2"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The file under test is written fresh for each row and always compared against base.qor.
    std::vector<std::string> args = {"diff", base, put(r.name, r.content).string()};
    args.insert(args.end(), r.extra.begin(), r.extra.end());
    const auto d = qor(args);
    EXPECT_EQ(d.exit_code, r.status) << d.output;
    EXPECT_NE(d.output.find(r.says), std::string::npos) << d.output;
  }
}

// Files are paired by name between the two directories. A is equal. B's first record matches, but
// its second has fill 9 against 7. C is only expected and D is only actual.
TEST_F(Qor, CompareRunsWritesAVerdictForCi) {
  fs::create_directories(file("expected"));
  fs::create_directories(file("actual"));
  const bytes r = make_record(1, 8, 7);
  write_file(file("expected/A_out.0.p.qor"), r);
  write_file(file("expected/B_out.0.p.qor"), concat({r, r, r}));
  write_file(file("expected/C_out.0.p.qor"), r);
  write_file(file("actual/A_out.0.p.qor"), r);
  write_file(file("actual/B_out.0.p.qor"), concat({r, make_record(1, 8, 9)}));
  write_file(file("actual/D_out.0.p.qor"), r);
  const auto junit = file("junit.xml").string();
  const auto c = qor({"compare-runs", "--expected", file("expected").string(), "--actual", file("actual").string(), "--junit",
                      junit, "--suite", "replay <cam>"});
  // Status 1 because at least one file differs or is missing.
  EXPECT_EQ(c.exit_code, 1) << c.output;
  // Expected and actual record counts, and where the first difference is.
  EXPECT_TRUE(std::regex_search(c.output, std::regex(R"(A_out\.0\.p\.qor +1 +1 +-  ok\n)"))) << c.output;
  // The columns are expected count (3), actual count (2), and the first differing record.
  EXPECT_TRUE(std::regex_search(c.output, std::regex(R"(B_out\.0\.p\.qor +3 +2 +record 1  DIFFERS\n)"))) << c.output;
  EXPECT_TRUE(std::regex_search(c.output, std::regex(R"(C_out\.0\.p\.qor +1 +- +-  MISSING\n)"))) << c.output;
  EXPECT_TRUE(std::regex_search(c.output, std::regex(R"(D_out\.0\.p\.qor +- +1 +-  extra\n)"))) << c.output;
  const auto x = read_file(junit);
  const std::string xml(x.begin(), x.end());
  // The suite name is escaped for XML (<cam> becomes &lt;cam&gt;). Four files are reported: B and
  // C are failures, and D, found only in the actual run, is skipped.
  EXPECT_NE(xml.find(R"(<testsuite name="replay &lt;cam&gt;" tests="4" failures="2" skipped="1">)"), std::string::npos) << xml;
  EXPECT_NE(xml.find(R"(<testcase classname="replay &lt;cam&gt;" name="A_out.0.p.qor"/>)"), std::string::npos) << xml;
  EXPECT_NE(xml.find(R"(name="B_out.0.p.qor">)" "\n" R"(      <failure message="DIFFERS">)"), std::string::npos) << xml;
  EXPECT_NE(xml.find(R"(<failure message="MISSING">)"), std::string::npos);
  EXPECT_NE(xml.find(R"(name="D_out.0.p.qor">)" "\n" R"(      <skipped message="extra">)"), std::string::npos) << xml;
  // Equal runs pass.
  fs::remove(file("expected/B_out.0.p.qor"));
  fs::remove(file("expected/C_out.0.p.qor"));
  EXPECT_EQ(qor({"compare-runs", "--expected", file("expected").string(), "--actual", file("actual").string()}).exit_code, 0);
}

// What must not pass green: a golden directory with nothing in it, an output directory that was
// never made; and what a play list with several recording directories needs.
TEST_F(Qor, CompareRunsEdgesThatCiMustSee) {
  // Recursive mode pairs files by their path below each root, so step1 and step2 each hold their
  // own Cam_out file.
  const bytes r = make_record(1, 8, 7);
  fs::create_directories(file("empty"));
  fs::create_directories(file("golden/step1"));
  fs::create_directories(file("golden/step2"));
  fs::create_directories(file("run/step1"));
  fs::create_directories(file("run/step2"));
  write_file(file("golden/step1/Cam_out.0.p.qor"), r);
  write_file(file("golden/step2/Cam_out.0.p.qor"), r);
  write_file(file("run/step1/Cam_out.0.p.qor"), r);
  write_file(file("run/step2/Cam_out.0.p.qor"), make_record(1, 8, 8));
  const auto junit = file("j.xml").string();
  const auto xml = [&] {
    const auto b = read_file(junit);
    return std::string(b.begin(), b.end());
  };

  // Nothing to compare fails by default. --allow-empty is what turns it into status 0.
  auto c = qor({"compare-runs", "--expected", file("empty").string(), "--actual", file("run").string()});
  EXPECT_EQ(c.exit_code, 1) << c.output;
  EXPECT_NE(c.output.find("nothing was compared"), std::string::npos) << c.output;
  EXPECT_EQ(qor({"compare-runs", "--expected", file("empty").string(), "--actual", file("empty").string(), "--allow-empty"})
                .exit_code,
            0);

  // Every golden file counts as a failure when the actual root does not exist: 2 tests, 2
  // failures.
  c = qor({"compare-runs", "--expected", file("golden").string(), "--actual", file("never-made").string(), "--recursive",
           "--junit", junit});
  EXPECT_EQ(c.exit_code, 1) << c.output;
  EXPECT_NE(xml().find(R"(tests="2" failures="2")"), std::string::npos) << xml();
  EXPECT_NE(xml().find("never-made does not exist"), std::string::npos) << xml();

  c = qor({"compare-runs", "--expected", file("golden").string(), "--actual", file("run").string(), "--recursive"});
  EXPECT_EQ(c.exit_code, 1) << c.output;
  // The reported name keeps the subdirectory, so both Cam_out files stay distinct.
  EXPECT_TRUE(std::regex_search(c.output, std::regex(R"(step1/Cam_out\.0\.p\.qor +1 +1 +-  ok\n)"))) << c.output;
  EXPECT_TRUE(std::regex_search(c.output, std::regex(R"(step2/Cam_out\.0\.p\.qor +1 +1 +record 0  DIFFERS\n)"))) << c.output;
  // An unknown option on compare-runs is a usage error, status 2.
  EXPECT_EQ(qor({"compare-runs", "--expected", file("golden").string(), "--actual", file("run").string(), "--bogus"}).exit_code, 2);
}

// Ten records of 5 to 14 bytes, 10 ticks apart.
TEST_F(Qor, PlotWritesAnSvgWithAPointPerRecord) {
  bytes content;
  for (std::uint32_t i = 0; i < 10; ++i) {
    const auto r = make_record(100 + i * 10, 5 + i, 1);
    content.insert(content.end(), r.begin(), r.end());
  }
  const auto in = put("p.qor", content).string();
  const auto out = file("p.svg").string();
  const auto p = qor({"plot", in, "-o", out});
  ASSERT_EQ(p.exit_code, 0) << p.output;
  const auto b = read_file(out);
  const std::string svg(b.begin(), b.end());
  // rfind at position 0 tests only whether the text starts with the XML declaration.
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  EXPECT_NE(svg.find("</svg>\n"), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(svg, m, std::regex(R"re(<polyline class="size"[^>]*points="([^"]*)")re")));
  const std::string points = m[1];
  // Each point is written as "x,y", so ten commas mean exactly ten points.
  EXPECT_EQ(std::count(points.begin(), points.end(), ','), 10);
}

// A plot worth reading: it parses as XML, has ticks, units and a legend with a swatch per file,
// states the rate's window, follows timestamps across a wrap, and scales to small rates.
TEST_F(Qor, PlotHasAxesLegendAndSurvivesWrapsAndSmallRates) {
  bytes wrapped, slow;
  for (std::uint32_t i = 0; i < 300; ++i) {
    // The sum is 32-bit unsigned. At i = 64 it reaches 0xFFFFFF00 + 256 = 2^32, which becomes 0,
    // so the later timestamps are small.
    const auto r = make_record(0xFFFFFF00u + i * 4, 40, 1); // wraps after 64 records
    wrapped.insert(wrapped.end(), r.begin(), r.end());
  }
  for (std::uint32_t i = 0; i < 50; ++i) {
    // At --tick-hz 1000, 100000 ticks are 100 s. One byte per 100 s is the 0.01 bytes per second
    // checked below.
    const auto r = make_record(i * 100000, 1, 2); // one byte each 100000 ticks
    slow.insert(slow.end(), r.begin(), r.end());
  }
  // One stray byte after the last record, fewer than the 8 a header needs.
  slow.push_back(7); // a partial record header
  const auto a = put("wrapped.qor", wrapped).string(), c = put("slow.qor", slow).string();
  const auto out = file("plot.svg").string();
  // Two files on one plot. The partial tail is reported, but the plot still succeeds with status
  // 0.
  const auto p = qor({"plot", a, c, "--tick-hz", "1000", "-o", out});
  ASSERT_EQ(p.exit_code, 0) << p.output;
  EXPECT_NE(p.output.find("slow.qor: partial record header"), std::string::npos) << p.output;
  // An outside XML parser checks that the SVG is well formed. This needs python3 at
  // /usr/bin/python3.
  const auto parsed = run_process({"/usr/bin/python3", "-c",
                                   "import sys, xml.etree.ElementTree as E; E.parse(sys.argv[1]); print('parsed')", out});
  EXPECT_EQ(parsed.exit_code, 0) << parsed.output;
  const auto b = read_file(out);
  const std::string svg(b.begin(), b.end());
  const auto count = [&](const std::string& what) {
    std::size_t n = 0;
    // The search resumes one past each hit, so every occurrence is counted.
    for (auto at = svg.find(what); at != std::string::npos; at = svg.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_GE(count(R"(class="tick x")"), 6u);
  EXPECT_GE(count(R"(class="tick y")"), 6u);
  EXPECT_EQ(count(R"(class="swatch")"), 2u);
  EXPECT_NE(svg.find("bytes per second"), std::string::npos);
  EXPECT_NE(svg.find("time from the first record (s)"), std::string::npos);
  EXPECT_TRUE(std::regex_search(svg, std::regex(R"(data rate, over windows of [0-9.e+-]+ s)"))) << svg.substr(0, 2000);
  // Across the wrap the records stay in order: 300 points rising left to right over the plot.
  const auto alone = file("wrapped.svg").string();
  ASSERT_EQ(qor({"plot", a, "-o", alone}).exit_code, 0);
  const auto wb = read_file(alone);
  const std::string wrapped_svg(wb.begin(), wb.end());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(wrapped_svg, m, std::regex(R"re(<polyline class="size"[^>]*points="([^"]*)")re")));
  std::vector<double> xs;
  const std::string pts = m[1];
  // The number before each comma is a point's x.
  const std::regex x_value(R"(([0-9.]+),)");
  for (std::sregex_iterator it(pts.begin(), pts.end(), x_value), end; it != end; ++it)
    xs.push_back(std::stod((*it)[1]));
  ASSERT_EQ(xs.size(), 300u);
  // Non-decreasing x over all 300 points shows the 236 records after the wrap placed after the 64
  // before it.
  EXPECT_TRUE(std::is_sorted(xs.begin(), xs.end()));
  EXPECT_GT(xs.back() - xs.front(), 100) << "the points span the plot";
  // The slow file's rate (0.01 bytes per second) is below 1: the y labels go below 1 too.
  const auto solo = file("slow.svg").string();
  ASSERT_EQ(qor({"plot", c, "--tick-hz", "1000", "-o", solo}).exit_code, 0);
  const auto sb = read_file(solo);
  const std::string slow_svg(sb.begin(), sb.end());
  // The first y tick label starting with "0.0" shows labels below 1 rather than whole numbers
  // only.
  EXPECT_TRUE(std::regex_search(slow_svg, std::regex(R"(class="tick y"[^>]*>0\.0)"))) << slow_svg;
}

// The conventions a command-line tool is expected to keep.
TEST_F(Qor, HelpVersionUnknownOptionsAndStandardInput) {
  const auto version = qor({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.output.rfind("qor ", 0), 0u) << version.output;
  // Every way of asking for help exits 0 and starts with the usage. This covers help as a command,
  // help for a command, and -h or --help after a command.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"help"}, {"help", "export"}, {"export", "--help"}, {"info", "-h"}, {"compare-runs", "--help"}}) {
    const auto h = qor(args);
    EXPECT_EQ(h.exit_code, 0) << args.back();
    EXPECT_EQ(h.output.rfind("usage: qor", 0), 0u) << h.output;
  }
  const auto path = put("a.qor", concat({make_record(1, 3, 1), make_record(2, 4, 2)})).string();
  // An unknown option is status 2 wherever it stands, even before any command.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"info", "--bogus", path}, {"verify", "-x", path}, {"dump", path, "--jsn"}, {"--bogus"}}) {
    const auto bad = qor(args);
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.output.find("unknown option"), std::string::npos) << bad.output;
  }
  // "-" is standard input.
  for (const std::string cmd : {"info", "verify", "dump", "export", "cat"}) {
    SCOPED_TRACE(cmd);
    // The shell redirects the file into standard input and the tool is given "-" as its path.
    const auto piped = run_process({"/bin/sh", "-c", std::string(QOR_PATH) + " " + cmd + " - < " + path});
    const auto named = qor({cmd, path});
    EXPECT_EQ(piped.exit_code, 0) << piped.output;
    // info and verify start their output with the input's name. That is "-" (one character) when
    // piped and the path when named, so both are cut off before comparing. The other commands must
    // print the same output either way.
    EXPECT_EQ(cmd == "info" || cmd == "verify" ? piped.output.substr(1) : piped.output,
              cmd == "info" || cmd == "verify" ? named.output.substr(path.size()) : named.output);
  }
}

// info: sizes, the duration across timestamp wraps, totals over files; info and verify as JSON.
TEST_F(Qor, InfoCountsWrapsAndTotalsAndSpeaksJson) {
  // Three records of 2 data bytes: 3 × 10 = 30 bytes. From 0xFFFFFFF0 to 0x10 crosses 2^32 once
  // (16 + 16 = 32 ticks), then 0x20 adds 16, giving 48 ticks and one wrap.
  const auto wrapped = put("w.qor", concat({make_record(0xFFFFFFF0u, 2, 1), make_record(0x10, 2, 2), make_record(0x20, 2, 3)})).string();
  // One record of 8 + 1 = 9 bytes, then 3 bytes of a header.
  const auto cut = put("c.qor", concat({make_record(5, 1, 1), bytes{1, 2, 3}})).string();
  const auto info = qor({"info", wrapped, cut});
  EXPECT_EQ(info.exit_code, 0);
  // The totals add both files: 3 + 1 = 4 records, and one of them has a partial tail.
  for (const char* line : {"  file size: 30 bytes\n", "  duration: 48 ticks\n", "  timestamp wraps: 1\n", "total of 2 files\n",
                           "  records: 4\n", "  files with a partial record: 1\n"})
    EXPECT_NE(info.output.find(line), std::string::npos) << line << info.output;
  const auto json = qor({"info", "--json", wrapped});
  // first and last follow file order while min and max do not: min is 16 (0x10) and max is
  // 4294967280 (0xFFFFFFF0).
  EXPECT_NE(json.output.find(R"("records":3,"data_bytes":6,"largest_record":2,"first_timestamp":4294967280,)"
                             R"("last_timestamp":32,"min_timestamp":16,"max_timestamp":4294967280,"duration_ticks":48,)"
                             R"("timestamp_wraps":1,"partial_tail":null})"),
            std::string::npos)
      << json.output;
  const auto verify = qor({"verify", "--json", cut});
  EXPECT_EQ(verify.exit_code, 1);
  // The tail starts at offset 9 with 3 bytes present. size is null because a 3-byte header cannot
  // tell the record's size.
  EXPECT_NE(verify.output.find(R"("whole":false,"records":1,"partial_tail":{"offset":9,"present":3,"size":null}})"),
            std::string::npos)
      << verify.output;
}
