#pragma once
// A serial port on POSIX terminal attributes: 8 data bits, no flow control, raw mode, reads that
// return at once with what has arrived and writes that return once every byte is handed over.
// Thread contract: one thread at a time.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace durid {

enum class serial_parity { none, even, odd, mark, space };

// A setting the port cannot take (a baud rate that is no rate, stop bits other than 1, 1.5, 2).
class serial_setup_error : public std::invalid_argument {
public:
  using std::invalid_argument::invalid_argument;
};

enum class serial_platform { linux_like, windows, macos };
serial_platform this_platform();
// The device a configured port name opens. Windows: "COM" in front unless the name holds "COM";
// macOS: "/dev/tty" in front; Linux: a name starting with "/" as it is, any other under "/dev/".
std::string serial_port_name(const std::string& configured, serial_platform platform);

class serial_port {
public:
  // Checks the settings; opens nothing. Throws serial_setup_error.
  serial_port(std::string path, std::int64_t baudrate, serial_parity parity, double stop_bits);
  ~serial_port();
  serial_port(const serial_port&) = delete;
  serial_port& operator=(const serial_port&) = delete;

  // Opens the device and applies the settings; throws std::system_error when either fails.
  void open();
  bool is_open() const { return _fd >= 0; }
  void close() noexcept;

  // Takes up to out.size() bytes that have arrived, without waiting; 0 when none have. Throws
  // std::system_error on a failure, a device gone included.
  std::size_t read_some(std::span<std::uint8_t> out);
  // Hands every byte over, waiting for room as needed. Throws std::system_error.
  void write_all(std::span<const std::uint8_t> data);

  const std::string& path() const { return _path; }

private:
  std::string _path;
  std::uint32_t _baudrate;
  serial_parity _parity;
  bool _two_stop_bits;
  int _fd = -1;
};

// Sets a baud rate that has no standard speed constant (Linux termios2); false where unsupported.
bool set_custom_baudrate(int fd, std::uint32_t baudrate);

} // namespace durid
