/*
 * Tests parse_arguments with tables of rows, each an argument list and what it must yield: parsed
 * fields with exact warnings, a usage error with exit status 2, or help or version text with exit
 * status 0. parse runs the parser under the program name durid-ideraz and captures its output and
 * error streams, which the rows compare in full. The fixture moves into a temporary directory
 * holding subdirectories a and b, so the --workdir and --log directory checks see real paths, and
 * it moves back afterwards. non_negative_int is also tested on its own.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/command_line.hpp"
#include "support/test_support.hpp"

using namespace durid;
namespace fs = std::filesystem;

namespace {

struct outcome {
  parse_result result;
  std::string out, err;
};

// The name given here is the prefix of every message, with the interface word appended once one is
// parsed, as in durid-ideraz socket.
outcome parse(std::vector<std::string> args) {
  std::ostringstream out, err;
  auto r = parse_arguments(args, "durid-ideraz", out, err);
  return {r, out.str(), err.str()};
}

// Builds a trace label from the arguments so a failing row can be told apart; each word is
// followed by a space.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += a + " ";
  return out;
}

// A file that cannot be opened reads as an empty string, so a missing expected file fails the
// comparison unless the output is also empty.
std::string read_text(const std::string& name) {
  std::ifstream in(std::string(DURID_EXPECTED_DIR) + "/" + name);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

class CommandLine : public ::testing::Test {
protected:
  durid::test::temp_dir dir;
  // Captured when the fixture is built, before SetUp changes directory, so TearDown can return to
  // it.
  fs::path old_cwd = fs::current_path();
  void SetUp() override {
    fs::current_path(dir.path());
    fs::create_directories("a");
    fs::create_directories("b");
  }
  void TearDown() override { fs::current_path(old_cwd); }
};

TEST_F(CommandLine, ParsedFields) {
  struct row {
    std::vector<std::string> args;
    std::function<void(const parsed_arguments&)> check;
    // Defaults to empty, so any unexpected warning on the error stream fails the row.
    std::string warnings = ""; // what is ignored is named on the error stream
  };
  const std::vector<row> rows = {
      {{}, [](auto& a) {
         // With no arguments the interface defaults to usb and the optional values stay unset.
         EXPECT_EQ(a.server_type, "usb");
         EXPECT_FALSE(a.ctrl_yml);
         EXPECT_FALSE(a.verbose);
       }},
      {{"-c", "x.vedad.yml"}, [](auto& a) {
         // -c before any interface word is a general option, and server_type then stays unset.
         EXPECT_FALSE(a.server_type);
         EXPECT_EQ(a.ctrl_yml, "x.vedad.yml");
       }},
      {{"socket", "-c", "x.vedad.yml"}, [](auto& a) {
         EXPECT_EQ(a.server_type, "socket");
         EXPECT_FALSE(a.ctrl_yml); // after the word: ignored
         // The socket interface defaults: port 5050, a connect time of 50 ms, and no --connect.
         EXPECT_EQ(a.port, "5050");
         EXPECT_EQ(a.connect_time_ms, 50);
         EXPECT_FALSE(a.connect);
       },
       "durid-ideraz socket: warning: ignoring unknown option '-c' (argument 2)\n"
       "durid-ideraz socket: warning: ignoring stray word 'x.vedad.yml' (argument 3)\n"},
      {{"-v", "usb"}, [](auto& a) { EXPECT_TRUE(a.verbose); }},
      {{"usb", "-v"}, [](auto& a) { EXPECT_TRUE(a.verbose); }},
      {{"--workdir", "a", "usb", "--workdir", "b"}, [](auto& a) { EXPECT_EQ(a.work_dir, "b"); }},
      {{"--workdir", "a", "usb"}, [](auto& a) { EXPECT_EQ(a.work_dir, "a"); }},
      {{"--work=a", "--verb"}, [](auto& a) {
         // Unique prefixes of long options are accepted, also in the --name=value form.
         EXPECT_EQ(a.work_dir, "a");
         EXPECT_TRUE(a.verbose);
       }},
      {{"socket", "--connect"}, [](auto& a) { EXPECT_EQ(a.connect, ""); }},
      {{"socket", "--connect", "hello"}, [](auto& a) { EXPECT_EQ(a.connect, "hello"); }},
      {{"socket", "--connect", "--port", "6000"}, [](auto& a) {
         // An option right after --connect is not taken as its message, and it is still parsed.
         EXPECT_EQ(a.connect, "");
         EXPECT_EQ(a.port, "6000");
       }},
      {{"socket", "--connect", "-5"}, [](auto& a) { EXPECT_EQ(a.connect, ""); },
       "durid-ideraz socket: warning: ignoring stray word '-5' (argument 3)\n"},
      {{"socket", "--connect-time", "0", "--ipaddr", "::1"}, [](auto& a) {
         // A connect time of 0 is accepted, and --ipaddr takes an IPv6 address.
         EXPECT_EQ(a.connect_time_ms, 0);
         EXPECT_EQ(a.ip, "::1");
       }},
      {{"socket", "--connect-t=7"}, [](auto& a) { EXPECT_EQ(a.connect_time_ms, 7); }},
      {{"socket", "--netif", "lo"}, [](auto& a) { EXPECT_EQ(a.interface, "lo"); }},
      {{"serial", "--port", "ttyUSB0", "--stopbits", "1.5", "--parity", "mark"}, [](auto& a) {
         EXPECT_EQ(a.port, "ttyUSB0");
         // Stop bits are parsed as a number, and the baud rate defaults to 115200.
         EXPECT_EQ(a.stop_bits, 1.5);
         EXPECT_EQ(a.parity, "mark");
         EXPECT_EQ(a.baudrate, 115200);
       }},
      {{"--foo", "-p", "-m", "6060", "--write-flush-records", "0", "--high"}, [](auto& a) {
         // General options given with no interface word still leave usb as the default.
         EXPECT_EQ(a.auto_playback, true);
         EXPECT_EQ(a.monitor_port, 6060);
         EXPECT_EQ(a.write_flush_records, 0);
         EXPECT_TRUE(a.high_priority);
         EXPECT_EQ(a.server_type, "usb");
       },
       "durid-ideraz: warning: ignoring unknown option '--foo' (argument 1)\n"},
      {{"usb", "stray", "--log", "run.log"}, [](auto& a) { EXPECT_EQ(a.log_file, "run.log"); },
       "durid-ideraz usb: warning: ignoring stray word 'stray' (argument 2)\n"},
      // A slip of the keyboard gets the name it probably meant; the run goes on as without it.
      {{"socket", "--prot", "25052"}, [](auto& a) { EXPECT_EQ(a.port, "5050"); },
       "durid-ideraz socket: warning: ignoring unknown option '--prot' (argument 2); did you mean --port?\n"
       "durid-ideraz socket: warning: ignoring stray word '25052' (argument 3)\n"},
      {{"--workdri=a", "-vq", "-x", "usb", "--mon-prot=7"}, [](auto& a) { EXPECT_FALSE(a.work_dir); },
       "durid-ideraz: warning: ignoring unknown option '--workdri' (argument 1); did you mean --workdir?\n"
       "durid-ideraz: warning: ignoring unknown option '-vq' (argument 2)\n"
       "durid-ideraz: warning: ignoring unknown option '-x' (argument 3)\n"
       "durid-ideraz usb: warning: ignoring unknown option '--mon-prot' (argument 5); did you mean --mon-port?\n"},
      {{"--bogus"}, [](auto& a) { EXPECT_EQ(a.server_type, "usb"); },
       "durid-ideraz: warning: ignoring unknown option '--bogus' (argument 1)\n"},
      // The log check looks at the directory part of the absolute path, which has no trailing
      // separator: "" is checked against the parent of the current directory, "nodir/" against it.
      {{"--log", ""}, [](auto& a) { EXPECT_EQ(a.log_file, ""); }},
      {{"--log", "nodir/"}, [](auto& a) { EXPECT_EQ(a.log_file, "nodir/"); }},
      {{"socket", "--ipaddr", "fe80::1%lo"}, [](auto& a) { EXPECT_EQ(a.ip, "fe80::1%lo"); }},
      {{"socket", "--port", "70000"}, [](auto& a) { EXPECT_EQ(a.port, "70000"); }}, // fails when the link starts
      {{"serial", "--port", "x", "--stopbits", "2"}, [](auto& a) { EXPECT_EQ(a.stop_bits, 2.0); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(joined(r.args));
    const auto o = parse(r.args);
    // ASSERT returns from the whole test, so later rows go unchecked once one fails to parse; the
    // error stream is printed to show why.
    ASSERT_TRUE(o.result.args) << o.err;
    EXPECT_EQ(o.err, r.warnings);
    // check runs only on rows that parsed.
    r.check(*o.result.args);
  }
}

TEST_F(CommandLine, ErrorsReportUsageErrorAndHint) {
  // Interface errors print the usage line, the error and that interface's hint; errors at the top
  // level print the usage and the error with no hint.
  const std::string socket_usage =
      "usage: durid-ideraz socket [-h] [-V] [--ipaddr <IP> | --netif <Interface>] [--port <TCP Port>] "
      "[--connect [<message>]] [--connect-time <ms>] [general-opts]\n";
  const std::string socket_hint = "\nFor help on how to use the socket interface and its arguments, run: durid-ideraz socket -h\n";
  const std::string top_usage =
      "usage: durid-ideraz [-h] [-V] [{socket | serial | usb} [if-opts]] [-c vedad.yml] [general-opts]\n";
  const std::string serial_usage =
      "usage: durid-ideraz serial [-h] [-V] --port <Serial Port> [--baudrate <Baudrate>] [--parity <Parity>] "
      "[--stopbits <Stop bits>] [--connect-timeout <Timeout>] [general-opts]\n";
  const std::string serial_hint = "\nFor help on how to use the serial interface and its arguments, run: durid-ideraz serial -h\n";
  struct row {
    std::vector<std::string> args;
    std::string err;
  };
  // Stop bits that parse as a number are shown as one (3.0) and others are quoted as given; the
  // --log check names the absolute directory part; --port before any interface word warns first,
  // and its value is then taken as the interface word.
  const std::vector<row> rows = {
      {{"socket", "--ipaddr", "10.0.0.1", "--netif", "lo"},
       socket_usage + "durid-ideraz socket: error: options --ipaddr and --netif are mutually exclusive.\n" + socket_hint},
      {{"socket", "--connect", "--netif", "lo"},
       socket_usage + "durid-ideraz socket: error: option --connect cannot be combined with --netif.\n" + socket_hint},
      {{"serial"}, serial_usage + "durid-ideraz serial: error: the following arguments are required: --port\n" + serial_hint},
      {{"serial", "--port", "x", "--stopbits", "3"},
       serial_usage + "durid-ideraz serial: error: argument --stopbits: invalid choice: 3.0 (choose from 1, 1.5, 2)\n" + serial_hint},
      {{"serial", "--port", "x", "--stopbits", "0x1"},
       serial_usage + "durid-ideraz serial: error: argument --stopbits: invalid choice: '0x1' (choose from 1, 1.5, 2)\n" + serial_hint},
      {{"serial", "--port", "x", "--stopbits", " 2"},
       serial_usage + "durid-ideraz serial: error: argument --stopbits: invalid choice: ' 2' (choose from 1, 1.5, 2)\n" + serial_hint},
      {{"--log", "nodir/x/run.log"},
       top_usage + "durid-ideraz: error: argument --log/-l: Directory '" + (dir.path() / "nodir" / "x").string() +
           "' for log file does not exist!\n"},
      {{"--log", "nodir/x/"},
       top_usage + "durid-ideraz: error: argument --log/-l: Directory '" + (dir.path() / "nodir").string() +
           "' for log file does not exist!\n"},
      {{"socket", "--ipaddr", "fe80::1%"}, socket_usage + "durid-ideraz socket: error: argument --ipaddr: Invalid IP address: fe80::1%!\n" + socket_hint},
      {{"serial", "--port", "x", "--parity", "EVEN"},
       serial_usage +
           "durid-ideraz serial: error: argument --parity: invalid choice: 'EVEN' (choose from 'none', 'even', 'odd', 'mark', 'space')\n" +
           serial_hint},
      {{"--write-flush-records", "-1"}, top_usage + "durid-ideraz: error: argument --write-flush-records: Value must be 0 or greater!\n"},
      {{"socket", "--connect-time", "abc"},
       socket_usage + "durid-ideraz socket: error: argument --connect-time: Invalid integer value: abc!\n" + socket_hint},
      {{"--log", "/missing/dir/run.log"},
       top_usage + "durid-ideraz: error: argument --log/-l: Directory '/missing/dir' for log file does not exist!\n"},
      {{"--workdir", "data"}, top_usage + "durid-ideraz: error: argument --workdir: Directory 'data' does not exist!\n"},
      {{"--port", "6000"},
       "durid-ideraz: warning: ignoring unknown option '--port' (argument 1); it is an interface option, given after the interface word: socket --port or serial --port\n" +
           top_usage + "durid-ideraz: error: argument {socket | serial | usb}: invalid choice: '6000' (choose from 'socket', 'serial', 'usb')\n"},
      {{"socket", "--ipaddr", "300.1.1.1"}, socket_usage + "durid-ideraz socket: error: argument --ipaddr: Invalid IP address: 300.1.1.1!\n" + socket_hint},
      {{"socket", "--netif", "no-such-if0"},
       socket_usage + "durid-ideraz socket: error: argument --netif: Invalid network interface: no-such-if0!\n" + socket_hint},
      {{"socket", "--con"}, socket_usage + "durid-ideraz socket: error: ambiguous option: --con could match --connect, --connect-time\n" + socket_hint},
      {{"socket", "--port"}, socket_usage + "durid-ideraz socket: error: argument --port: expected one argument\n" + socket_hint},
      {{"socket", "--port", "x1"}, socket_usage + "durid-ideraz socket: error: argument --port: invalid int value: 'x1'\n" + socket_hint},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(joined(r.args));
    const auto o = parse(r.args);
    EXPECT_FALSE(o.result.args);
    // Every row is a usage error: exit status 2 and nothing on the output stream.
    EXPECT_EQ(o.result.exit_status, 2);
    EXPECT_EQ(o.err, r.err);
    EXPECT_TRUE(o.out.empty());
  }
}

TEST_F(CommandLine, HelpAndVersion) {
  struct row {
    std::vector<std::string> args;
    std::string out;
  };
  // --help before the interface word gives the top-level help even with socket after it; --he is a
  // prefix of --help; -V answers the same after an interface word.
  const std::vector<row> rows = {
      {{"-h"}, read_text("help_top.txt")},
      {{"--help", "socket"}, read_text("help_top.txt")},
      {{"socket", "-h"}, read_text("help_socket.txt")},
      {{"serial", "-h"}, read_text("help_serial.txt")}, // before the check for --port
      {{"usb", "--he"}, read_text("help_usb.txt")},
      {{"-V"}, "durid-ideraz 3.0.0\n"},
      {{"socket", "-V"}, "durid-ideraz 3.0.0\n"},
  };
  for (const auto& r : rows) {
    // Only the first argument labels the trace, so rows that share it are told apart by their
    // order.
    SCOPED_TRACE(r.args.front());
    const auto o = parse(r.args);
    EXPECT_FALSE(o.result.args);
    // Help and version stop parsing with no arguments, exit status 0 and nothing on the error
    // stream.
    EXPECT_EQ(o.result.exit_status, 0);
    EXPECT_EQ(o.out, r.out);
    EXPECT_TRUE(o.err.empty());
  }
}

TEST(CommandLineChecks, NonNegativeInt) {
  EXPECT_EQ(non_negative_int(std::string("12")), 12);
  EXPECT_EQ(non_negative_int(3.9), 3); // a number from the control file is cut to its whole part
  // A string must be a whole number, whereas a double is cut, as the line above shows.
  EXPECT_THROW(non_negative_int(std::string("1.5")), argument_error);
  try {
    // FAIL is reached only when no exception is thrown; the catch checks the message text.
    non_negative_int(std::string("-4"));
    FAIL();
  } catch (const argument_error& e) {
    EXPECT_STREQ(e.what(), "Value must be 0 or greater!");
  }
}
