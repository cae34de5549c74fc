/*
 * Drives a POSIX serial device through a raw, non-blocking descriptor. The constructor only checks
 * and stores the settings, and open puts the device in raw 8-bit mode with the chosen parity, stop
 * bits and speed. read_some and write_all then move bytes. read_some never waits and returns 0
 * when nothing is ready, while write_all waits in short polls so that the interrupt can break in.
 * serial_port_name turns a configured name into a device path for each platform.
 */
#include "links/serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "stream/interrupt.hpp"

namespace durid {

namespace {

// This must run while errno still holds the code of the failed call; the message names the path.
[[noreturn]] void throw_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// The standard speed constant for a rate, or 0 when it has none.
speed_t standard_speed(std::uint32_t rate) {
  struct entry {
    std::uint32_t rate;
    speed_t speed;
  };
  static constexpr entry table[] = {
      {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
      {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
      {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
      {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
      {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
  };
  // This is a linear search of thirty entries. A rate not listed, such as 250000, gives 0 and is
  // set later through set_custom_baudrate.
  for (const auto& e : table)
    if (e.rate == rate) return e.speed;
  return 0;
}

} // namespace

serial_port::serial_port(std::string path, std::int64_t baudrate, serial_parity parity, double stop_bits)
    : _path(std::move(path)), _parity(parity) {
  if (_path.empty()) throw serial_setup_error("no serial port configured");
  // The upper bound keeps the value within a signed 32-bit range, so the cast below loses nothing.
  if (baudrate <= 0 || baudrate > 0x7FFFFFFF) throw serial_setup_error(fmt::format("invalid baud rate: {}", baudrate));
  if (stop_bits != 1.0 && stop_bits != 1.5 && stop_bits != 2.0)
    throw serial_setup_error(fmt::format("invalid stop bits: {}", stop_bits));
  _baudrate = static_cast<std::uint32_t>(baudrate);
  _two_stop_bits = stop_bits != 1.0; // POSIX has no 1.5: the nearest is 2
}

serial_port::~serial_port() { close(); }

void serial_port::open() {
  // Opening again first drops any descriptor already held.
  close();
  // O_NONBLOCK makes reads return at once, and O_NOCTTY keeps the device from becoming the
  // controlling terminal.
  const int fd = ::open(_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw_errno("cannot open '" + _path + "'");
  try {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) throw_errno("cannot read the settings of '" + _path + "'");
    ::cfmakeraw(&t);
    // Clearing all the size, parity, stop and flow bits first lets the switch below set exactly
    // the chosen parity.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    switch (_parity) {
    case serial_parity::none: break;
    case serial_parity::even: t.c_cflag |= PARENB; break;
    case serial_parity::odd: t.c_cflag |= PARENB | PARODD; break;
    case serial_parity::mark: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case serial_parity::space: t.c_cflag |= PARENB | CMSPAR; break;
    }
    if (_two_stop_bits) t.c_cflag |= CSTOPB;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With VMIN and VTIME at 0, a read returns whatever is there without waiting.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    const speed_t speed = standard_speed(_baudrate);
    if (speed != 0 && (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0))
      throw_errno(fmt::format("cannot set {} baud on '{}'", _baudrate, _path));
    if (::tcsetattr(fd, TCSANOW, &t) != 0) throw_errno("cannot apply the settings of '" + _path + "'");
    // The custom rate is applied after tcsetattr, because tcsetattr would otherwise write the
    // speed held in t back over it.
    if (speed == 0 && !set_custom_baudrate(fd, _baudrate))
      throw_errno(fmt::format("cannot set {} baud on '{}'", _baudrate, _path));
    // Modem lines up, as a terminal program leaves them; devices without them (a pseudo-terminal)
    // refuse, which is fine.
    const int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, TIOCMBIS, &lines);
    // Whatever arrived before the port was ours belongs to no request.
    ::tcflush(fd, TCIFLUSH);
  } catch (...) {
    ::close(fd);
    // Any failure after the descriptor is opened closes it before the error goes on, so _fd is set
    // only for a fully set-up port.
    throw;
  }
  _fd = fd;
}

void serial_port::close() noexcept {
  // exchange sets _fd to -1 before closing, so a second close does nothing.
  if (_fd >= 0) ::close(std::exchange(_fd, -1));
}

std::size_t serial_port::read_some(std::span<std::uint8_t> out) {
  if (_fd < 0) throw std::system_error(EBADF, std::generic_category(), "serial port not open");
  pollfd p{_fd, POLLIN, 0};
  int ready;
  // A zero timeout polls without waiting, and a poll cut short by a signal is retried.
  while ((ready = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  if (ready < 0) throw_errno("cannot poll '" + _path + "'");
  if (ready == 0) return 0;
  const ssize_t n = ::read(_fd, out.data(), out.size());
  if (n > 0) return static_cast<std::size_t>(n);
  // Readable yet nothing there, or a read cut short by a signal, counts as nothing read.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  if (n < 0) throw_errno("cannot read '" + _path + "'");
  // Ready, yet nothing to read: the device has gone (a hang-up).
  throw std::system_error(EIO, std::generic_category(), "device '" + _path + "' disconnected");
}

void serial_port::write_all(std::span<const std::uint8_t> data) {
  if (_fd < 0) throw std::system_error(EBADF, std::generic_category(), "serial port not open");
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(_fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // Writes block, as described; only the interrupt or a termination request breaks the wait.
      pollfd p{_fd, POLLOUT, 0};
      // The poll waits at most 100 ms for room, so the interrupt check below runs at least that
      // often while the device is full.
      if (::poll(&p, 1, 100) < 0 && errno != EINTR) throw_errno("cannot poll '" + _path + "'");
      if (must_stop_now()) throw keyboard_interrupt();
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL))
        throw std::system_error(EIO, std::generic_category(), "device '" + _path + "' disconnected");
      continue;
    }
    throw_errno("cannot write '" + _path + "'");
  }
}

serial_platform this_platform() {
#if defined(_WIN32)
  return serial_platform::windows;
#elif defined(__APPLE__)
  return serial_platform::macos;
#else
  return serial_platform::linux_like;
#endif
}

std::string serial_port_name(const std::string& configured, serial_platform platform) {
  switch (platform) {
  case serial_platform::macos: return "/dev/tty" + configured;
  // For example, 5 becomes COM5, while COM5 stays as given.
  case serial_platform::windows: return configured.find("COM") != std::string::npos ? configured : "COM" + configured;
  case serial_platform::linux_like: break;
  }
  // For example, ttyUSB0 becomes /dev/ttyUSB0, and an absolute path stays as given.
  return !configured.empty() && configured.front() == '/' ? configured : "/dev/" + configured;
}

} // namespace durid
