#pragma once
// The command line: an optional interface sub-command (socket, serial, usb) with its options, the
// control-file option and general options on either side of the sub-command word. Long options
// may be abbreviated to any unambiguous beginning; an exact name always wins.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace durid {

inline constexpr const char* VEDAD_SERVER_VERSION = "3.0.0";

struct parsed_arguments {
  std::optional<std::string> server_type; // "socket", "serial" or "usb"
  std::optional<std::string> ctrl_yml;
  // socket
  std::optional<std::string> ip;
  std::optional<std::string> interface;
  std::optional<std::string> port; // socket: a whole number in decimal; serial: the port name
  std::optional<std::string> connect;
  std::optional<std::int64_t> connect_time_ms;
  // serial
  std::optional<std::int64_t> baudrate;
  std::optional<std::string> parity;
  std::optional<double> stop_bits;
  std::optional<double> connect_timeout;
  // general
  std::optional<bool> auto_playback;
  std::optional<bool> exit_when_done;
  std::optional<std::string> work_dir;
  std::optional<std::int64_t> monitor_port;
  std::optional<std::string> log_file;
  std::optional<std::int64_t> write_flush_records;
  bool verbose = false;
  bool high_priority = false;
};

// A value that fails its check; the text is the check's own.
class argument_error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The checks, shared with the control file.
std::string dir_path(const std::string& work_dir);
std::string log_file_path(const std::string& log_file);
std::int64_t non_negative_int(const std::string& value);
std::int64_t non_negative_int(double value);
std::string ip_validator(const std::string& ip_str);
std::string interface_validator(const std::string& interface);

struct parse_result {
  std::optional<parsed_arguments> args; // absent when the program is to end
  int exit_status = 0;                  // 0 after help or version, 2 after an error
};

// Parses `args` (without the program name). Help and version go to `out`, errors to `err`.
parse_result parse_arguments(const std::vector<std::string>& args, const std::string& prog, std::ostream& out,
                             std::ostream& err);

} // namespace durid
