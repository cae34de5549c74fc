// The Linux call for a baud rate without a standard speed constant. Kept apart because the kernel's
// termios2 header and the C library's <termios.h> cannot be included together.

#include <cstdint>

#ifdef __linux__
#include <asm/termbits.h>
#include <sys/ioctl.h>
#endif

namespace durid {

bool set_custom_baudrate(int fd, std::uint32_t baudrate) {
#ifdef __linux__
  struct termios2 t {};
  if (::ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
  t.c_cflag |= BOTHER;
  t.c_ispeed = baudrate;
  t.c_ospeed = baudrate;
  return ::ioctl(fd, TCSETS2, &t) == 0;
#else
  (void)fd;
  (void)baudrate;
  return false;
#endif
}

} // namespace durid
