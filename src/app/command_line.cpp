/*
 * Turns the program's arguments into a parsed_arguments record, along with value checkers for
 * directories, log paths, counts, IP addresses and interfaces that throw argument_error. Each
 * parser is a table of option groups. Each entry pairs its names and value style with an apply
 * callback that checks the value and stores it. run_parser walks the arguments against one table.
 * parse_arguments runs the top-level table up to the first bare word, then picks the socket,
 * serial or usb table for that word, seeds that table's defaults and parses the rest into the same
 * record. format_help builds the help text from those same tables.
 */
#include "app/command_line.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <ostream>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "app/netif.hpp"
#include "app/spelling.hpp"
#include "stream/log.hpp"
#include "stream/paths.hpp"

namespace durid {

namespace fs = std::filesystem;

// ---- checks ----

std::string dir_path(const std::string& work_dir) {
  std::error_code ec;
  // Any filesystem error counts as "not a directory" and becomes the same argument_error; the path
  // comes back exactly as given, not normalised.
  if (!fs::is_directory(work_dir, ec)) throw argument_error(fmt::format("Directory '{}' does not exist!", work_dir));
  return work_dir;
}

std::string log_file_path(const std::string& log_file) {
  std::error_code ec;
  // The directory part of the path made absolute, where "absolute" has no trailing separator:
  // "" stands for the current directory and "logs/" for the directory "logs".
  const fs::path absolute = without_trailing_separator(log_file.empty() ? fs::current_path(ec)
                                                                        : fs::absolute(log_file, ec).lexically_normal());
  // For "logs/app.log" run in /home/x, this is /home/x/logs; only that directory must exist, not
  // the file. The caller gets the original string back, not the absolute one.
  const fs::path dir = absolute.parent_path();
  if (!fs::is_directory(dir, ec))
    throw argument_error(fmt::format("Directory '{}' for log file does not exist!", dir.string()));
  return log_file;
}

std::int64_t non_negative_int(const std::string& value) {
  std::int64_t v = 0;
  std::size_t used = 0;
  std::string text = value;
  // Surrounding blanks and one sign are allowed, digits otherwise, as a whole number is spelt.
  const auto first = text.find_first_not_of(" \t\n\r");
  const auto last = text.find_last_not_of(" \t\n\r");
  // An all-blank or empty value leaves text empty, so digits_only is false and the value is
  // reported as an invalid integer.
  text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  // A leading sign is allowed so that "-3" reaches the range check below and gets the "0 or
  // greater" message rather than "invalid integer"; "+42" with surrounding blanks gives 42.
  const std::size_t digits_at = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  const bool digits_only = text.size() > digits_at &&
                           std::all_of(text.begin() + static_cast<std::ptrdiff_t>(digits_at), text.end(),
                                       [](char c) { return c >= '0' && c <= '9'; });
  // std::stoll throws out_of_range for values beyond int64, such as twenty nines; that lands in
  // the same catch, so every malformed or overflowing value gets one message quoting the untrimmed
  // input.
  try {
    if (!digits_only) throw std::invalid_argument("not digits");
    v = std::stoll(text, &used, 10);
  } catch (const std::exception&) {
    throw argument_error(fmt::format("Invalid integer value: {}!", value));
  }
  // "-0" passes as 0, since only the parsed value is checked, not its sign.
  if (v < 0) throw argument_error("Value must be 0 or greater!");
  return v;
}

std::int64_t non_negative_int(double value) {
  if (!std::isfinite(value)) throw argument_error(fmt::format("Invalid integer value: {}!", value));
  // The fraction is dropped toward zero: 3.9 gives 3, and -0.5 gives 0, which is accepted. NaN and
  // infinities are refused before the cast.
  const auto v = static_cast<std::int64_t>(std::trunc(value));
  if (v < 0) throw argument_error("Value must be 0 or greater!");
  return v;
}

std::string ip_validator(const std::string& ip_str) {
  unsigned char buf[16];
  // An IPv6 address may carry a zone (fe80::1%eth0); the address part must stand on its own.
  const auto zone = ip_str.find('%');
  const std::string v6 = ip_str.substr(0, zone);
  // "fe80::1%eth0" tries "fe80::1" as IPv6 with a non-empty zone. "fe80::1%" has an empty zone and
  // fails. The string returned keeps the zone.
  const bool zone_ok = zone == std::string::npos || zone + 1 < ip_str.size();
  // IPv4 is tried on the whole string, so a zone after an IPv4 address fails both tests.
  if (::inet_pton(AF_INET, ip_str.c_str(), buf) == 1 || (zone_ok && ::inet_pton(AF_INET6, v6.c_str(), buf) == 1))
    return ip_str;
  throw argument_error(fmt::format("Invalid IP address: {}!", ip_str));
}

std::string interface_validator(const std::string& interface) {
  try {
    for (const auto& a : network_adapters()) {
      const std::string name = without_braces(a.name);
      // A match by friendly name still returns the adapter's braceless name, so the record holds
      // the name rather than what the user typed.
      if (name == interface || without_braces(a.friendly_name) == interface) return name;
    }
  } catch (const std::exception&) {
    // An enumeration that fails matches nothing.
  }
  throw argument_error(fmt::format("Invalid network interface: {}!", interface));
}

// ---- the parsers, as tables ----

namespace {

// optional_value takes a following word only if it does not start with '-'. That rule is stricter
// than the one for value.
enum class takes { nothing, value, optional_value };
enum class action { store, help, version };

struct option_def {
  std::vector<std::string> names; // shown in this order
  takes value = takes::nothing;
  std::string metavar;
  std::string help;
  bool required = false;
  action act = action::store;
  // Receives the record and the value text, which is empty for flags. It throws argument_error on
  // a bad value, and run_parser prefixes that error with the option's label. Options with a help
  // or version action have no apply; run_parser returns before calling it.
  std::function<void(parsed_arguments&, const std::string&)> apply;
};

// A titled section of one parser. Matching uses only its options; subcommands appear only in the
// help text, and the words themselves are recognised in parse_arguments.
struct group_def {
  std::string title;
  std::vector<option_def> options;
  std::vector<std::pair<std::string, std::string>> subcommands; // the interface group only
};

// suffix follows the program name in error and warning prefixes. It also names the interface in
// misplaced-option hints.
struct parser_def {
  std::string suffix; // "" or " socket", " serial", " usb"
  std::string usage;  // with {prog}
  std::vector<group_def> groups;
  std::string hint;   // with {prog}; sub-command parsers only
  bool is_top_level = false;
};

// Not derived from std::exception, so the catch blocks that take std::exception never swallow it;
// only run_parser's callers and parse_arguments catch it.
struct parse_error {
  std::string message;
};

std::string option_label(const option_def& o) {
  std::string s;
  // Joins names with '/', so {"--help", "-h"} gives "--help/-h" for error messages.
  for (const auto& n : o.names) s += (s.empty() ? "" : "/") + n;
  return s;
}

std::int64_t whole_number(const std::string& v) {
  std::size_t used = 0;
  try {
    // stoll skips leading blanks but the whole string must be used. " 12" gives 12, while "12 ",
    // "12abc" and "0x10" are refused.
    const auto n = std::stoll(v, &used, 10);
    if (used == v.size()) return n;
  } catch (const std::exception&) {
  }
  throw argument_error(fmt::format("invalid int value: '{}'", v));
}

double real_number(const std::string& v) {
  std::size_t used = 0;
  try {
    // stod also accepts hex, "inf" and "nan" as long as the whole string is consumed. Callers that
    // need plain decimal check that separately.
    const auto n = std::stod(v, &used);
    if (used == v.size()) return n;
  } catch (const std::exception&) {
  }
  throw argument_error(fmt::format("invalid float value: '{}'", v));
}

// Present in every parser, so -h and -V work both before and after an interface word.
std::vector<option_def> info_options() {
  return {
      {{"--help", "-h"}, takes::nothing, "", "Show this help message and exit", false, action::help, {}},
      {{"--version", "-V"}, takes::nothing, "", "Show program's version number and exit", false, action::version, {}},
  };
}

// Every parser carries these, so a general option can come before the interface word (top-level
// table) or after it (sub-command table). Both store into the same record, and the later one wins.
std::vector<option_def> general_options() {
  return {
      {{"--playback", "-p"}, takes::nothing, "", "Start DURID-Ideraz in playback mode (typically used in CI tests)", false,
       action::store, [](parsed_arguments& a, const std::string&) { a.auto_playback = true; }},
      {{"--exit-when-done"}, takes::nothing, "",
       "Stop once the play list has completed (exit status 0; 3 when a step failed or the run was stopped before its "
       "last step)",
       false, action::store, [](parsed_arguments& a, const std::string&) { a.exit_when_done = true; }},
      {{"--workdir"}, takes::value, "<path>",
       "Directory for QOR files (overrides *.vedad.yml setting; default: current directory)", false, action::store,
       [](parsed_arguments& a, const std::string& v) { a.work_dir = dir_path(v); }},
      {{"--mon-port", "-m"}, takes::value, "<port>", "Monitor control interface port", false, action::store,
       [](parsed_arguments& a, const std::string& v) { a.monitor_port = whole_number(v); }},
      {{"--log", "-l"}, takes::value, "<file>", "Redirect console output to a log file (typically for CI use)", false,
       action::store, [](parsed_arguments& a, const std::string& v) { a.log_file = log_file_path(v); }},
      {{"--write-flush-records"}, takes::value, "<records>",
       "Force recorded QOR data to disk after this many records (overrides *.vedad.yml setting; 0 = after every "
       "record; default: disabled)",
       false, action::store, [](parsed_arguments& a, const std::string& v) { a.write_flush_records = non_negative_int(v); }},
      {{"--verbose", "-v"}, takes::nothing, "", "Enable debug messages", false, action::store,
       [](parsed_arguments& a, const std::string&) { a.verbose = true; }},
      {{"--high-priority"}, takes::nothing, "", "Increase process priority when using USB interface (requires elevated privileges)",
       false, action::store, [](parsed_arguments& a, const std::string&) { a.high_priority = true; }},
  };
}

parser_def top_level_parser() {
  parser_def p;
  p.usage = "{prog} [-h] [-V] [{socket | serial | usb} [if-opts]] [-c vedad.yml] [general-opts]";
  p.is_top_level = true;
  p.groups.push_back({"options", info_options(), {}});
  p.groups.push_back({"interface (optional, default: usb; overrides interface specified in *.vedad.yml)",
                      {},
                      {{"socket", "Run DURID-Ideraz using socket interface"},
                       {"serial", "Run DURID-Ideraz using serial interface"},
                       {"usb", "Run DURID-Ideraz using USB interface"}}});
  p.groups.push_back({"configuration",
                      {{{"--control", "-c"}, takes::value, "<*.vedad.yml>",
                        "Configure interface, QOR file directories, and playback steps", false, action::store,
                        [](parsed_arguments& a, const std::string& v) { a.ctrl_yml = v; }}},
                      {}});
  // The interface words are not options here: the top-level parser stops at the first bare word
  // and parse_arguments decides which sub-command it is.
  p.groups.push_back({"general-opts", general_options(), {}});
  return p;
}

parser_def socket_parser() {
  parser_def p;
  p.suffix = " socket";
  p.usage = "{prog} socket [-h] [-V] [--ipaddr <IP> | --netif <Interface>] [--port <TCP Port>] [--connect [<message>]] "
            "[--connect-time <ms>] [general-opts]";
  p.hint = "For help on how to use the socket interface and its arguments, run: {prog} socket -h";
  p.groups.push_back({"options", info_options(), {}});
  p.groups.push_back(
      {"if-opts (optional)",
       {{{"--ipaddr"}, takes::value, "<IP>",
         "Server IP address; cannot be combined with 'netif',\nor host IP address in connect mode (default: 127.0.0.1 / localhost)",
         false, action::store, [](parsed_arguments& a, const std::string& v) { a.ip = ip_validator(v); }},
        {{"--netif"}, takes::value, "<Interface>",
         "Network interface (example: eth0), cannot be combined with '--ipaddr' or '--connect'", false, action::store,
         [](parsed_arguments& a, const std::string& v) { a.interface = interface_validator(v); }},
        {{"--port"}, takes::value, "<TCP Port>", "TCP port number (default: 5050)", false, action::store,
         [](parsed_arguments& a, const std::string& v) { a.port = std::to_string(whole_number(v)); }},
        {{"--connect"}, takes::optional_value, "<message>",
         "Connect to existing IP port instead of listening for incoming connections;\noptionally send <message> to "
         "establish the connection",
         false, action::store, [](parsed_arguments& a, const std::string& v) { a.connect = v; }},
        {{"--connect-time"}, takes::value, "<ms>",
         "Duration in milliseconds to discard incoming data after the connection is established (default: 50)", false,
         action::store, [](parsed_arguments& a, const std::string& v) { a.connect_time_ms = non_negative_int(v); }}},
       {}});
  p.groups.push_back({"general-opts", general_options(), {}});
  return p;
}

parser_def serial_parser() {
  parser_def p;
  p.suffix = " serial";
  p.usage = "{prog} serial [-h] [-V] --port <Serial Port> [--baudrate <Baudrate>] [--parity <Parity>] [--stopbits <Stop bits>] "
            "[--connect-timeout <Timeout>] [general-opts]";
  p.hint = "For help on how to use the serial interface and its arguments, run: {prog} serial -h";
  p.groups.push_back({"options", info_options(), {}});
  p.groups.push_back({"if-opts (required)",
                      {{{"--port"}, takes::value, "<Serial Port>", "Serial port (required)", true, action::store,
                        [](parsed_arguments& a, const std::string& v) { a.port = v; }}},
                      {}});
  p.groups.push_back(
      {"if-opts (optional)",
       {{{"--baudrate"}, takes::value, "<Baudrate>", "Baudrate (default: 115200)", false, action::store,
         [](parsed_arguments& a, const std::string& v) { a.baudrate = whole_number(v); }},
        {{"--parity"}, takes::value, "<Parity>", "Parity: none, even, odd, mark, space (default: none)", false, action::store,
         [](parsed_arguments& a, const std::string& v) {
           static const std::vector<std::string> choices = {"none", "even", "odd", "mark", "space"};
           // The match is exact and case-sensitive: "None" is refused.
           if (std::find(choices.begin(), choices.end(), v) == choices.end())
             throw argument_error(fmt::format(
                 "invalid choice: '{}' (choose from 'none', 'even', 'odd', 'mark', 'space')", v));
           a.parity = v;
         }},
        {{"--stopbits"}, takes::value, "<Stop bits>", "Stop bits: 1, 1.5, 2 (default: 1)", false, action::store,
         [](parsed_arguments& a, const std::string& v) {
           // A number spelt in plain decimal, nothing around it: "0x1" or " 2" are no stop bits.
           static const std::regex decimal(R"([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)");
           // The number is parsed first so that non-numbers get the "invalid float value" message.
           // The regex then refuses spellings that stod accepts, such as "0x1" or " 2", and the
           // value check accepts "1.50" as 1.5.
           const double d = real_number(v);
           if (!std::regex_match(v, decimal))
             throw argument_error(fmt::format("invalid choice: '{}' (choose from 1, 1.5, 2)", v));
           if (d != 1.0 && d != 1.5 && d != 2.0)
             throw argument_error(fmt::format("invalid choice: {} (choose from 1, 1.5, 2)", real_text(d)));
           a.stop_bits = d;
         }},
        {{"--connect-timeout"}, takes::value, "<Timeout>", "Serial port connection timeout in seconds (default: no timeout)",
         false, action::store, [](parsed_arguments& a, const std::string& v) { a.connect_timeout = real_number(v); }}},
       {}});
  p.groups.push_back({"general-opts", general_options(), {}});
  return p;
}

parser_def usb_parser() {
  parser_def p;
  p.suffix = " usb";
  p.usage = "{prog} usb [-h] [-V] [general-opts]";
  p.hint = "For help on how to use the USB interface and its arguments, run: {prog} usb -h";
  p.groups.push_back({"options", info_options(), {}});
  p.groups.push_back({"general-opts", general_options(), {}});
  return p;
}

std::string fill(const std::string& text, const std::string& prog) {
  std::string out = text;
  // Replaces every occurrence, searching from the start each time.
  for (std::size_t at; (at = out.find("{prog}")) != std::string::npos;) out.replace(at, 6, prog);
  return out;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  // Empty help text gives no lines; the help line renderer then prints the option form alone.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string option_form(const option_def& o) {
  std::string form;
  // For example "--mon-port, -m <port>"; flags get no metavar.
  for (const auto& n : o.names) form += (form.empty() ? "" : ", ") + n;
  if (o.value != takes::nothing) form += " " + o.metavar;
  return form;
}

constexpr std::size_t MAX_HELP_COLUMN = 41;

std::string format_help(const parser_def& p, const std::string& prog) {
  // The help column: two places after the longest option form with its indent, at most 41.
  std::size_t longest = 0;
  for (const auto& g : p.groups) {
    // In the current tables the longest form is "  --write-flush-records <records>" at 33
    // characters, which gives column 35 in every parser. The cap at 41 applies only if a longer
    // form appears.
    for (const auto& o : g.options) longest = std::max(longest, 2 + option_form(o).size());
    if (!g.subcommands.empty()) {
      longest = std::max(longest, std::string("  {socket | serial | usb}").size());
      for (const auto& [word, help] : g.subcommands) longest = std::max(longest, 4 + word.size());
    }
  }
  const std::size_t column = std::min(longest + 2, MAX_HELP_COLUMN);

  std::string out = "usage: " + fill(p.usage, prog) + "\n\n";
  if (p.is_top_level)
    out += "DURID-Ideraz: record and playback QOR data stream files over USB, socket, or serial interface.\n"
           "Configure via *.vedad.yml file or specify the interface parameters directly on the command line.\n\n";
  const auto line = [&](const std::string& indent_form, const std::string& help) {
    std::string text = indent_form;
    const auto help_lines = split_lines(help);
    if (help_lines.empty()) return text + "\n";
    // A form that leaves fewer than two spaces before the column puts its help on the next line,
    // indented to the column. A help text with "\n" continues on further lines at the same indent.
    if (indent_form.size() + 2 <= column) text += std::string(column - indent_form.size(), ' ');
    else text += "\n" + std::string(column, ' ');
    text += help_lines.front() + "\n";
    for (std::size_t i = 1; i < help_lines.size(); ++i) text += std::string(column, ' ') + help_lines[i] + "\n";
    return text;
  };
  bool first_group = true;
  for (const auto& g : p.groups) {
    // A group with neither options nor sub-commands prints no title. first_group keeps the blank
    // line between groups from appearing before the first one.
    if (g.options.empty() && g.subcommands.empty()) continue;
    if (!first_group) out += "\n";
    first_group = false;
    out += g.title + ":\n";
    if (!g.subcommands.empty()) {
      out += "  {socket | serial | usb}\n";
      for (const auto& [word, help] : g.subcommands) out += line("    " + word, help);
    }
    for (const auto& o : g.options) out += line("  " + option_form(o), o.help);
  }
  if (p.is_top_level) {
    out += fill("\n"
                "keyboard input (while running):\n"
                "  R/r  start recording      P/p  start playback\n"
                "  S/s  stop rec/play        X/x  terminate server\n"
                "  A-H  set user flags 0-7   a-h  clear user flags 0-7\n"
                "  T/t  reset target\n"
                "\n"
                "examples:\n"
                "  {prog} -c vedad.yml                     # Recommended: all config in YAML\n"
                "  {prog} -c vedad.yml --playback          # Playback mode\n"
                "  {prog} -c vedad.yml --mon-port 6060     # With VS Code QOR extension monitor\n"
                "  {prog} usb --workdir ./data             # USB interface, explicit work dir\n"
                "  {prog} socket --port 5050               # Socket interface\n"
                "  {prog} serial --port COM3 --baudrate 115200\n"
                "\n"
                "server type help:\n"
                "  {prog} socket -h\n"
                "  {prog} serial -h\n"
                "  {prog} usb -h\n",
                prog);
  }
  return out;
}

bool is_negative_number(const std::string& s) {
  // A single "-" is never a number.
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t used = 0;
  try {
    // "-5", "-1.5" and "-1e3" count as numbers, and so do "-inf" and "-nan", since stod accepts
    // them. "-5x" does not, because not all of it is used.
    std::stod(s, &used);
  } catch (const std::exception&) {
    return false;
  }
  return used == s.size();
}

// An argument that stands for an option rather than a value.
bool looks_like_option(const std::string& s) { return s.size() > 1 && s[0] == '-' && !is_negative_number(s); }

// word_index is meaningful only for stopped_at_word; it is the position of the bare word in args.
struct outcome {
  enum class kind { done, stopped_at_word, help, version } what = kind::done;
  std::size_t word_index = 0;
};

// Parses args[from, to) with one parser. The top-level parser stops at the first word that is not
// an option or an option's value; sub-command parsers pass over such words.
// What is ignored is still named: a typo must not run something else without a word.
std::string ignored_option(const std::vector<const option_def*>& options, const std::string& name, std::size_t index) {
  std::vector<std::string> known;
  for (const auto* o : options)
    for (const auto& n : o->names)
      if (n.rfind("--", 0) == 0) known.push_back(n);
  // The argument number is one-based: an unknown first argument is "argument 1".
  std::string text = fmt::format("ignoring unknown option '{}' (argument {})", name, index + 1);
  if (const auto near = closest_name(name, known)) text += fmt::format("; did you mean {}?", *near);
  return text;
}

// An interface option given before its interface word.
std::string misplaced_option(const std::string& name) {
  std::string forms;
  // Only the socket and serial tables are searched, and only their if-opts groups. "--port" is in
  // both, so the hint reads "socket --port or serial --port"; "--baudrate" gives "serial
  // --baudrate".
  for (const auto& sub : {socket_parser(), serial_parser()})
    for (const auto& g : sub.groups)
      for (const auto& o : g.options)
        if (std::find(o.names.begin(), o.names.end(), name) != o.names.end() && g.title.rfind("if-opts", 0) == 0)
          forms += fmt::format("{}{} {}", forms.empty() ? "" : " or", sub.suffix, name);
  return forms.empty() ? "" : fmt::format("; it is an interface option, given after the interface word:{}", forms);
}

outcome run_parser(const parser_def& p, const std::vector<std::string>& args, std::size_t from, parsed_arguments& into,
                   std::vector<std::string>& warnings) {
  // The pointers point into p's group vectors, so p must outlive the call and stay unchanged
  // during it.
  std::vector<const option_def*> options;
  for (const auto& g : p.groups)
    for (const auto& o : g.options) options.push_back(&o);
  std::vector<const option_def*> seen;

  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    const option_def* match = nullptr;
    std::optional<std::string> inline_value;
    // Long form: "--name=value" splits at the first '='. "--" alone is too short for this branch
    // and falls to the short-option test, where it matches nothing and is warned about.
    if (a.size() > 2 && a.rfind("--", 0) == 0) {
      const auto eq = a.find('=');
      const std::string name = a.substr(0, eq);
      if (eq != std::string::npos) inline_value = a.substr(eq + 1);
      std::vector<const option_def*> prefixed;
      for (const auto* o : options) {
        for (const auto& n : o->names) {
          if (n == name) match = o;
          else if (n.rfind("--", 0) == 0 && n.rfind(name, 0) == 0) prefixed.push_back(o);
        }
      }
      if (!match && prefixed.size() == 1) match = prefixed.front();
      if (!match && prefixed.size() > 1) {
        std::string names;
        for (const auto* o : prefixed) names += (names.empty() ? "" : ", ") + o->names.front();
        throw parse_error{fmt::format("ambiguous option: {} could match {}", name, names)};
      }
      // The argument is skipped with a warning instead of failing. At top level the warning also
      // says where the option belongs if it is an interface option.
      if (!match) { // unknown: ignored
        warnings.push_back(ignored_option(options, name, i) + (p.is_top_level ? misplaced_option(name) : ""));
        continue;
      }
    } else if (looks_like_option(a)) {
      for (const auto* o : options)
        for (const auto& n : o->names)
          if (n.size() == 2 && n[0] == '-' && n[1] != '-' && a.rfind(n, 0) == 0) match = o;
      // "-vV" starts like -v, but -v takes no value, so the argument is refused and warned about
      // rather than read as two flags.
      if (match && a.size() > 2 && match->value == takes::nothing) match = nullptr; // bundled flags are not taken
      if (!match) {
        warnings.push_back(ignored_option(options, a, i));
        continue;
      }
      if (a.size() > 2) inline_value = a.substr(2);
    } else {
      // The top-level parser hands the word to parse_arguments. Values are consumed through ++i
      // below, so "-c socket.yml" never stops here.
      if (p.is_top_level) return {outcome::kind::stopped_at_word, i};
      warnings.push_back(fmt::format("ignoring stray word '{}' (argument {})", a, i + 1));
      continue;
    }

    // Help and version end the parse at once. Options before them are already applied, options
    // after them are never read, and the required check below is skipped, so "serial -h" works
    // without --port.
    if (match->act == action::help) return {outcome::kind::help, 0};
    if (match->act == action::version) return {outcome::kind::version, 0};
    std::string value;
    if (match->value == takes::value) {
      if (inline_value) value = *inline_value;
      else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) value = args[++i];
      else throw parse_error{fmt::format("argument {}: expected one argument", option_label(*match))};
    } else if (match->value == takes::optional_value) {
      if (inline_value) value = *inline_value;
      else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) value = args[++i];
    } else if (inline_value) {
      // A flag given "--flag=x" is an error, not a warning, because an explicit value clearly did
      // not go where the user meant.
      throw parse_error{fmt::format("argument {}: ignored explicit argument '{}'", option_label(*match), *inline_value)};
    }
    try {
      // Each apply assigns to the record, so an option given twice keeps its last value.
      match->apply(into, value);
    } catch (const argument_error& e) {
      throw parse_error{fmt::format("argument {}: {}", option_label(*match), e.what())};
    }
    seen.push_back(match);
  }
  std::string missing;
  // Required means seen at least once in this parser's range; repeats are harmless.
  for (const auto* o : options)
    if (o->required && std::find(seen.begin(), seen.end(), o) == seen.end())
      missing += (missing.empty() ? "" : ", ") + option_label(*o);
  if (!missing.empty()) throw parse_error{"the following arguments are required: " + missing};
  return {};
}

// Writes the usage line, then "prog suffix: error: message", then the hint. The top-level parser
// has no hint.
void report_error(const parser_def& p, const std::string& prog, const std::string& message, std::ostream& err) {
  err << "usage: " << fill(p.usage, prog) << "\n";
  err << prog << p.suffix << ": error: " << message << "\n";
  if (!p.hint.empty()) err << "\n" << fill(p.hint, prog) << "\n";
  err.flush();
}

} // namespace

// Exit status 2 means an argument error; 0 means help, version or success. A record is returned
// only on success.
parse_result parse_arguments(const std::vector<std::string>& args, const std::string& prog, std::ostream& out,
                             std::ostream& err) {
  const parser_def top = top_level_parser();
  parsed_arguments record;
  outcome top_outcome;
  std::vector<std::string> top_warnings, sub_warnings;
  // Said before anything else the parse prints, whatever its outcome.
  const auto warn = [&](const parser_def& p, std::vector<std::string>& warnings) {
    for (const auto& w : warnings) err << prog << p.suffix << ": warning: " << w << "\n";
    if (!warnings.empty()) err.flush();
    // Clearing the list makes a second call a no-op, so the call in the catch below repeats
    // nothing already printed after a successful sub-parse.
    warnings.clear();
  };
  try {
    top_outcome = run_parser(top, args, 0, record, top_warnings);
  } catch (const parse_error& e) {
    warn(top, top_warnings);
    report_error(top, prog, e.message, err);
    // An error in the top-level arguments is reported with the top-level usage and no hint.
    return {std::nullopt, 2};
  }
  warn(top, top_warnings);
  if (top_outcome.what == outcome::kind::help) {
    out << format_help(top, prog);
    return {std::nullopt, 0};
  }
  if (top_outcome.what == outcome::kind::version) {
    out << prog << " " << VEDAD_SERVER_VERSION << "\n";
    return {std::nullopt, 0};
  }
  if (top_outcome.what != outcome::kind::stopped_at_word) {
    // With no interface word, a control file is left to choose the interface; only without one
    // does the default become usb.
    if (!record.ctrl_yml) record.server_type = "usb";
    return {record, 0};
  }

  const std::string word = args[top_outcome.word_index];
  parser_def sub;
  if (word == "socket") sub = socket_parser();
  else if (word == "serial") sub = serial_parser();
  else if (word == "usb") sub = usb_parser();
  else {
    // Any bare word other than the three interface names is an error at top level. This includes a
    // stray word before the interface word.
    report_error(top, prog,
                 fmt::format("argument {{socket | serial | usb}}: invalid choice: '{}' (choose from 'socket', 'serial', 'usb')", word),
                 err);
    return {std::nullopt, 2};
  }
  record.server_type = word;
  // Defaults are set before the sub-command parse so that options given after the word overwrite
  // them. Options set at top level before the word are kept in the record.
  if (word == "socket") {
    record.port = "5050";
    record.connect_time_ms = 50;
  } else if (word == "serial") {
    record.baudrate = 115200;
    record.parity = "none";
    record.stop_bits = 1.0;
  }
  // The sub-command's arguments are those after the first occurrence of its word.
  const auto first = static_cast<std::size_t>(std::find(args.begin(), args.end(), word) - args.begin());
  try {
    const auto sub_outcome = run_parser(sub, args, first + 1, record, sub_warnings);
    warn(sub, sub_warnings);
    if (sub_outcome.what == outcome::kind::help) {
      out << format_help(sub, prog);
      return {std::nullopt, 0};
    }
    if (sub_outcome.what == outcome::kind::version) {
      out << prog << " " << VEDAD_SERVER_VERSION << "\n";
      return {std::nullopt, 0};
    }
    if (word == "socket") {
      // These cross-checks sit inside the try, so they are reported with the socket usage and
      // hint, exactly like parse errors.
      if (record.ip && record.interface) throw parse_error{"options --ipaddr and --netif are mutually exclusive."};
      if (record.connect && record.interface) throw parse_error{"option --connect cannot be combined with --netif."};
    }
  } catch (const parse_error& e) {
    warn(sub, sub_warnings);
    report_error(sub, prog, e.message, err);
    return {std::nullopt, 2};
  }
  return {record, 0};
}

} // namespace durid
