#pragma once
// The serial link: carries the request protocol over a serial port, synchronously on the calling
// (main) thread, which it blocks for as long as it runs. It stops on the manager's shutdown event,
// or at once on the interrupt (`keyboard_interrupt`), after its final path.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "links/serial_port.hpp"

namespace durid {

class vedad_manager;

// Ends the program with an exit status, from inside a link (the serial port cannot be set up or
// opened in time). Start-up still shuts the manager down, then exits with `status`.
class program_exit : public std::exception {
public:
  explicit program_exit(int status) : status(status) {}
  const char* what() const noexcept override { return "program exit"; }
  int status;
};

enum class serial_platform { linux_like, windows, macos };
serial_platform this_platform();
// The device a configured port name opens. Windows: "COM" in front unless the name holds "COM";
// macOS: "/dev/tty" in front; Linux: a name starting with "/" as it is, any other under "/dev/".
std::string serial_port_name(const std::string& configured, serial_platform platform);

struct serial_link_settings {
  std::optional<std::string> port; // as configured; absent cannot be set up
  std::int64_t baudrate = 115200;
  serial_parity parity = serial_parity::none;
  double stop_bits = 1;
  std::optional<double> connect_timeout; // seconds; absent or 0: no limit
  // A setting that cannot be a port setting at all (text where a number belongs): the port cannot
  // be set up, as with a number it refuses.
  std::optional<std::string> invalid_setting;
};

class vedad_server_serial {
public:
  vedad_server_serial(serial_link_settings settings, vedad_manager& manager);
  ~vedad_server_serial();
  vedad_server_serial(const vedad_server_serial&) = delete;
  vedad_server_serial& operator=(const vedad_server_serial&) = delete;

  // Opens the port (waiting for it) and serves one connection to its end. Returns at once when
  // the shutdown event comes first. Throws program_exit, keyboard_interrupt, or an ordinary error
  // that ended the connection (after its final path).
  void start();
  // Closes the port, ignoring errors.
  void close() noexcept;

private:
  bool _open();
  std::size_t _read(std::span<std::uint8_t> out);
  void _write(std::span<const std::uint8_t> data);

  serial_link_settings _settings;
  vedad_manager& _manager;
  std::optional<serial_port> _ser;
};

// Runs the link under supervision until the manager's shutdown event is set: a new connection
// after each one ends, 1 s later after an ordinary error. Lets program_exit and the interrupt through.
void vedad_server_serial_run_supervised(const serial_link_settings& settings, vedad_manager& manager);

} // namespace durid
