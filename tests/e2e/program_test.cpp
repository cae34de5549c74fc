// The real durid-ideraz binary, driven by the real simulator over loopback.

#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>

#include "sim/target_client.hpp"
#include "support/test_support.hpp"

using namespace durid;
using namespace durid::test;
namespace fs = std::filesystem;

class Program : public ::testing::Test {
protected:
  temp_dir dir;

  // Runs the simulator to completion against the given port, putting its path and "--port N" ahead
  // of the caller's arguments.
  process_result sim(std::uint16_t port, std::vector<std::string> args) {
    args.insert(args.begin(), {DURID_SIM_PATH, "--port", std::to_string(port)});
    return run_process(args);
  }
  // The console's lines without the spinner's frames and erase sequences, which the status thread
  // may draw at any time while data flows.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    // Deletes each "\r \r" and each "\r" followed by one of | / - \. For example, "Rec\r|ord\n"
    // becomes "Record\n".
    std::stringstream in(std::regex_replace(text, std::regex(R"(\r \r|\r[|/\-\\])"), ""));
    // getline drops the '\n', and a trailing newline gives no empty last element.
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

TEST_F(Program, RecordsTwoStreamsAndStopsOnCtrlC) {
  // With "--port 0" the system picks the port, and listening_port returns the one actually in use.
  child_process p({DURID_PROGRAM_PATH, "socket", "--ipaddr", "127.0.0.1", "--port", "0"}, dir.path());
  const auto port = listening_port(p);
  // Two streams of 20 records, 32 bytes each. run_process returns only after the simulator has
  // exited.
  const auto r = sim(port, {"--streams", "2", "--records", "20", "--size", "32", "record"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // The simulator has gone: wait for the link to notice before stopping.
  ASSERT_TRUE(p.wait_for_output("DURID-Ideraz waiting for DODOR-Adevar to reconnect...\n"));
  // SIGINT takes the Ctrl+C path, which must still end with status 0 and the shutdown line.
  p.send_signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
  // The whole transcript is compared in order, so any added, missing or reordered console line
  // fails the test.
  EXPECT_EQ(lines(p.output()), (std::vector<std::string>{
                                   "DURID-Ideraz v3.0.0",
                                   "Press 'Ctrl+C' or 'X' to exit.",
                                   "Working directory: " + dir.path().string(),
                                   "VEDAD command input: R=Record, P=playback, S/s=stop, T/t=reset, X/x=exit, "
                                   "A-H=set flags 0-7, a-h=clear flags 0-7.",
                                   "DURID-Ideraz listening on 127.0.0.1:" + std::to_string(port) + "...",
                                   "DODOR-Adevar connected.",
                                   "Record:   Sim0 (Sim0.0.qor)",
                                   "Record:   Sim1 (Sim1.0.qor)",
                                   "Closed:   Sim0 (Sim0.0.qor)",
                                   "Closed:   Sim1 (Sim1.0.qor)",
                                   "Ping received.",
                                   "DODOR-Adevar disconnected.",
                                   "DURID-Ideraz waiting for DODOR-Adevar to reconnect...",
                                   "DURID-Ideraz shut down.",
                               }))
      << p.output();
  // Each expected file is the concatenation of make_sim_record(1, s, i, 32) for i from 0 to 19.
  // The comparison is byte for byte, so a lost, duplicated or reordered record shows up.
  for (std::uint32_t s = 0; s < 2; ++s) {
    bytes expected;
    for (std::uint32_t i = 0; i < 20; ++i) {
      const auto rec = sim::make_sim_record(1, s, i, 32);
      expected.insert(expected.end(), rec.begin(), rec.end());
    }
    // Label 0 in the file name: this is each stream's first recording.
    EXPECT_EQ(read_file(dir.path() / ("Sim" + std::to_string(s) + ".0.qor")), expected);
  }
}

TEST_F(Program, LogFileRunShowsNothingOnTheConsole) {
  // A run.log that already exists, holding "old\n", must end up in run.log.bak.
  write_file(dir.path() / "run.log", {'o', 'l', 'd', '\n'});
  // With --log, the console stays silent even with -v, so the port can only be learned from the
  // log file.
  child_process p({DURID_PROGRAM_PATH, "socket", "--ipaddr", "127.0.0.1", "--port", "0", "--log", "run.log", "-v"}, dir.path());
  std::string log;
  // Polls the log until the listening line is written.
  ASSERT_TRUE(wait_until([&] {
    const auto b = read_file(dir.path() / "run.log");
    log.assign(b.begin(), b.end());
    return log.find("listening on") != std::string::npos;
  }));
  std::smatch m;
  // Capture group 1 holds the port digits.
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+)\.\.\.)")));
  const auto r = sim(static_cast<std::uint16_t>(std::stoi(m[1])), {"ping"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  p.send_signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
  // Nothing at all may reach stdout or stderr.
  EXPECT_EQ(p.output(), "");
  const auto b = read_file(dir.path() / "run.log");
  log.assign(b.begin(), b.end());
  // The first log line needs a date, a time with comma-separated milliseconds, the thread name and
  // the level.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[MainThread\] INFO: DURID-Ideraz v3\.0\.0\n)")))
      << log;
  EXPECT_NE(log.find("INFO: DURID-Ideraz shut down.\n"), std::string::npos) << log;
  // The old log is kept byte-exact, not truncated or appended to.
  EXPECT_EQ(read_file(dir.path() / "run.log.bak"), (bytes{'o', 'l', 'd', '\n'}));
}

TEST_F(Program, StartUpFailures) {
  // Writes the YAML into dir and returns the bare name, which the child resolves against its
  // working directory dir.
  const auto yml = [&](const std::string& name, const std::string& text) {
    write_file(dir.path() / name, bytes(text.begin(), text.end()));
    return name;
  };
  // One start-up case: the arguments after the program path, the expected exit status and a
  // substring expected in the output.
  struct row {
    std::vector<std::string> args;
    int status;
    std::string text;
  };
  // Status 2 is expected only for the argument-parse error; every other case expects status 1.
  const std::vector<row> rows = {
      {{"-c", yml("a.vedad.yml", "vedad:\n  workdir: missing\n  interface:\n    socket:\n")}, 1,
       "Working directory does not exist: " + (dir.path() / "missing").string() + "\n"},
      {{"-c", yml("b.vedad.yml", "vedad:\n  write-flush-records: -1\n  interface:\n    socket:\n")}, 1, "Value must be 0 or greater!\n"},
      {{"-c", yml("c.vedad.yml", "vedad:\n  interface:\n    socket:\n      connect:\n      netif: lo\n")}, 1,
       "Socket connect mode cannot use network interface selection; configure ipaddr instead.\n"},
      {{"-c", yml("d.vedad.yml", "vedad:\n  interface:\n    socket:\n  play:\n    - labels: 7\n")}, 1,
       "Invalid play step 1: 'labels' must be a list.\n"},
      {{"--bogus-option", "socket", "--port", "x"}, 2, "durid-ideraz socket: error: argument --port: invalid int value: 'x'\n"},
      {{"serial", "--port", (dir.path() / "no-tty").string(), "--connect-timeout", "0.5"}, 1,
       "DURID-Ideraz waiting for serial DODOR-Adevar on " + (dir.path() / "no-tty").string() +
           "...\nSerial port open failed after 0.5 seconds.\n"},
      {{"serial", "--port", "ttyS0", "--baudrate", "0"}, 1, "Error initializing serial.\n"},
      // Values out of range end the start-up as their neighbours do, not as something else.
      {{"socket", "--port", "0", "--mon-port", "-1"}, 1, "Cannot start the stream manager.\n"},
      {{"serial", "--port", (dir.path() / "no-tty").string(), "--connect-timeout", "-1"}, 1,
       "Serial port open failed after -1.0 seconds.\n"},
      {{"-c", yml("e.vedad.yml", "vedad:\n  interface:\n    serial:\n      port: ttyS0\n      baudrate: fast\n")}, 1,
       "Error initializing serial.\n"},
      {{"-c", yml("f.vedad.yml", "vedad:\n  interface:\n    serial:\n      port: ttyS0\n      stopbits: one\n")}, 1,
       "Error initializing serial.\n"},
  };
  for (const auto& r : rows) {
    // Failures are labelled with the last argument, for example the YAML file name or the rejected
    // value.
    SCOPED_TRACE(r.args.back());
    std::vector<std::string> argv = {DURID_PROGRAM_PATH};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    child_process p(argv, dir.path());
    EXPECT_EQ(p.wait(), r.status);
    // A substring check, so extra output such as the banner does not fail a row.
    EXPECT_NE(p.output().find(r.text), std::string::npos) << p.output();
    // No failing start-up may print the orderly shutdown line.
    EXPECT_EQ(p.output().find("DURID-Ideraz shut down."), std::string::npos);
  }
}

TEST_F(Program, MissingControlFileGoesOnWithDefaults) {
  // none.vedad.yml is never created.
  child_process p({DURID_PROGRAM_PATH, "-c", "none.vedad.yml", "socket", "--ipaddr", "127.0.0.1", "--port", "0"}, dir.path());
  // The port is not needed; the call only waits until the program is listening.
  listening_port(p);
  p.send_signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
  // A missing control file is reported, but the program still runs on and exits 0.
  EXPECT_NE(p.output().find("Failed to load control YAML: "), std::string::npos) << p.output();
  EXPECT_NE(p.output().find("VEDAD configuration YAML: " + (dir.path() / "none.vedad.yml").string() + "\n"), std::string::npos);
}

// `timeout -s INT` and CI runners may signal the process and its group: a Ctrl+C that comes while
// the program winds down is part of the same orderly stop. The last row keeps signalling until well
// after the exit, so that one lands in the short stretch after the shutdown line.
TEST_F(Program, SecondCtrlCDuringShutdownStillExitsZero) {
  struct row {
    int gap_ms;
    int repeats;
  };
  // Four single repeat signals after gaps of 0, 1, 10 and 100 ms, then a burst of 3000 signals 50
  // µs apart, which is at least 150 ms of signalling.
  for (const auto r : {row{0, 1}, row{1, 1}, row{10, 1}, row{100, 1}, row{0, 3000}}) {
    SCOPED_TRACE(testing::Message() << r.gap_ms << " ms, " << r.repeats);
    child_process p({DURID_PROGRAM_PATH, "socket", "--ipaddr", "127.0.0.1", "--port", "0"}, dir.path());
    listening_port(p);
    // The first SIGINT starts the shutdown; every later one falls during it.
    p.send_signal(SIGINT);
    // The gaps are the input under test, not waits for a condition.
    std::this_thread::sleep_for(std::chrono::milliseconds(r.gap_ms));
    for (int i = 0; i < r.repeats; ++i) {
      p.send_signal(SIGINT);
      // Pauses only in the burst row.
      if (r.repeats > 1) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    EXPECT_EQ(p.wait(), 0);
    const auto l = lines(p.output());
    ASSERT_FALSE(l.empty());
    // Whatever the timing, the last line must be the shutdown line and the status 0.
    EXPECT_EQ(l.back(), "DURID-Ideraz shut down.") << p.output();
  }
}

// A serial run on a pseudo-terminal that the simulator owns: two streams recorded byte-exact. The
// first Ctrl+C leaves a serial run going; the second ends it in order.
TEST_F(Program, SerialRunRecordsTwoStreams) {
  // The simulator creates its pseudo-terminal at this path inside dir.
  const auto tty = (dir.path() / "ttySIM").string();
  child_process sim({DURID_SIM_PATH, "--pty", tty, "--streams", "2", "--records", "300", "--size", "48", "record", "ping"},
                    dir.path());
  // The program is started only once the pseudo-terminal exists, so it can open the port.
  ASSERT_TRUE(sim.wait_for_output("pseudo-terminal ready"));
  child_process p({DURID_PROGRAM_PATH, "serial", "--port", tty}, dir.path());
  // The simulator sends its records and a ping, then exits while the program keeps running.
  EXPECT_EQ(sim.wait(), 0) << sim.output();
  ASSERT_TRUE(p.wait_for_output("DURID-Ideraz waiting for serial DODOR-Adevar on " + tty + "...\n"));
  p.send_signal(SIGINT);
  // An observation window: the serial link blocks the loop, so the first Ctrl+C stops nothing yet.
  EXPECT_FALSE(p.wait_for_output("shut down", std::chrono::milliseconds(300)));
  p.send_signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
  const auto l = lines(p.output());
  ASSERT_GE(l.size(), 2u);
  // Only the last two lines are fixed: the serial path prints the Ctrl+C notice before shutting
  // down.
  EXPECT_EQ(std::vector<std::string>(l.end() - 2, l.end()),
            (std::vector<std::string>{"Ctrl+C received, shutting down.", "DURID-Ideraz shut down."}))
      << p.output();
  EXPECT_NE(p.output().find("Serial port opened successfully.\n"), std::string::npos);
  // 300 records of 48 bytes per stream, built exactly as the simulator built them.
  for (std::uint32_t s = 0; s < 2; ++s) {
    bytes expected;
    for (std::uint32_t i = 0; i < 300; ++i) {
      const auto rec = sim::make_sim_record(1, s, i, 48);
      expected.insert(expected.end(), rec.begin(), rec.end());
    }
    EXPECT_EQ(read_file(dir.path() / ("Sim" + std::to_string(s) + ".0.qor")), expected);
  }
}

// The operator at a real terminal: R reaches the target as a FLAGS message, X ends the program in
// order, and it is no Ctrl+C.
TEST_F(Program, KeysOnARealTerminal) {
  int typing = -1, terminal = -1;
  // The child gets `terminal` as its terminal, and bytes written to `typing` reach it as
  // keystrokes.
  ASSERT_EQ(::openpty(&typing, &terminal, nullptr, nullptr, nullptr), 0);
  child_process p({DURID_PROGRAM_PATH, "socket", "--ipaddr", "127.0.0.1", "--port", "0"}, dir.path(), terminal);
  const auto port = listening_port(p);
  EXPECT_NE(p.output().find("VEDAD command input: R=Record, P=playback, S/s=stop, T/t=reset, X/x=exit, "
                            "A-H=set flags 0-7, a-h=clear flags 0-7.\n"),
            std::string::npos);
  // The simulator connects as a target with wait-set and this mask. Its exit status and the FLAGS
  // line it prints are checked below.
  child_process target({DURID_SIM_PATH, "--port", std::to_string(port), "wait-set", "0x80000000"}, dir.path());
  ASSERT_TRUE(p.wait_for_output("DODOR-Adevar connected.\n"));
  // One byte with no newline is enough: the key is taken as it is typed.
  ASSERT_EQ(::write(typing, "R", 1), 1);
  EXPECT_EQ(target.wait(), 0) << target.output();
  // The exact set and clear masks that 'R' produced are checked in the simulator's text.
  EXPECT_NE(target.output().find("FLAGS set=0x90000000 clear=0x20000000"), std::string::npos) << target.output();
  ASSERT_TRUE(p.wait_for_output("VEDAD command: start recording ('R').\n"));
  ASSERT_EQ(::write(typing, "X", 1), 1);
  EXPECT_EQ(p.wait(), 0);
  const auto l = lines(p.output());
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l.back(), "DURID-Ideraz shut down.");
  EXPECT_NE(p.output().find("VEDAD command: terminate ('X').\n"), std::string::npos);
  // Shutting down through X must not take the Ctrl+C path.
  EXPECT_EQ(p.output().find("Ctrl+C received"), std::string::npos);
  ::close(typing);
  ::close(terminal);
}

// The monitor client tool: it hears the latest report, and --shutdown ends the program as X does.
TEST_F(Program, MonitorToolShutsTheProgramDown) {
  std::uint16_t mon_port;
  {
    // Port 0 lets the system pick a port. The listener is closed at the end of this scope so the
    // program can bind that port.
    sim::tcp_listener probe("127.0.0.1", 0);
    mon_port = probe.port();
  }
  child_process p({DURID_PROGRAM_PATH, "socket", "--ipaddr", "127.0.0.1", "--port", "0", "--mon-port", std::to_string(mon_port)},
                  dir.path());
  const auto port = listening_port(p);
  EXPECT_NE(p.output().find("Starting monitor server on port " + std::to_string(mon_port) + ".\n"), std::string::npos);
  // The simulator reports target flags through an info message; the monitor tool must then show
  // that report.
  ASSERT_EQ(sim(port, {"info", "0x10000003", "record"}).exit_code, 0);
  const auto tool = run_process({DURID_MONITOR_PATH, "--port", std::to_string(mon_port), "--shutdown"});
  EXPECT_EQ(tool.exit_code, 0) << tool.output;
  EXPECT_NE(tool.output.find("target flags 0x10000003 (alive, user1, user0), idle"), std::string::npos) << tool.output;
  EXPECT_EQ(p.wait(), 0);
  // The two lines must be adjacent: the monitor command leads directly to terminate.
  EXPECT_NE(p.output().find("Monitor command received: VEDAD_MON_SHUTDOWN.\nVEDAD command: terminate (monitor).\n"),
            std::string::npos)
      << p.output();
  EXPECT_EQ(lines(p.output()).back(), "DURID-Ideraz shut down.");

  // A monitor port that cannot be had ends the start-up.
  sim::tcp_listener taken("127.0.0.1", 0);
  // `taken` still holds its port, so the program's monitor server cannot bind it.
  child_process q({DURID_PROGRAM_PATH, "socket", "--ipaddr", "127.0.0.1", "--port", "0", "--mon-port", std::to_string(taken.port())},
                  dir.path());
  // The bind failure ends start-up with status 1 and the same message as the out-of-range
  // --mon-port row.
  EXPECT_EQ(q.wait(), 1);
  EXPECT_NE(q.output().find("Cannot start the stream manager.\n"), std::string::npos) << q.output();
}
