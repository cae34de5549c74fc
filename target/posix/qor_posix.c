/* POSIX transports for qor_target; see qor_posix.h. */
#define _POSIX_C_SOURCE 200809L
#include "qor_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

/* Resolves host and port and tries each address in turn, keeping the first socket that connects,
   or that binds and listens when listening is set; returns its descriptor, or -1 when resolution
   or every address fails. */
static int tcp_socket(const char* host, uint16_t port, int listening, uint16_t* bound) {
  struct addrinfo hints, *list = 0, *a;
  char service[8];
  int fd = -1;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = listening ? AI_PASSIVE : 0;
  /* A 16-bit port has at most five digits, so the decimal service string fits in 8 bytes with its
     terminator. */
  snprintf(service, sizeof service, "%u", (unsigned)port);
  if (getaddrinfo(host, service, &hints, &list) != 0) return -1;
  for (a = list; a; a = a->ai_next) {
    int one = 1;
    fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) continue;
    if (listening) {
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 1) == 0) {
        struct sockaddr_storage ss;
        socklen_t len = sizeof ss;
        /* When port 0 was asked the system picks one; getsockname reads it back, from the IPv6 or
           IPv4 address structure according to the family. */
        if (bound && getsockname(fd, (struct sockaddr*)&ss, &len) == 0)
          *bound = ntohs(ss.ss_family == AF_INET6 ? ((struct sockaddr_in6*)&ss)->sin6_port
                                                  : ((struct sockaddr_in*)&ss)->sin_port);
        break;
      }
    } else if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one); /* requests are small */
      break;
    }
    /* Resetting fd keeps -1 as the result when the address list runs out. */
    close(fd);
    fd = -1;
  }
  freeaddrinfo(list);
  /* Close-on-exec keeps the descriptor out of programs started through exec. */
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

int qor_posix_tcp_connect(const char* host, uint16_t port) { return tcp_socket(host, port, 0, 0); }

int qor_posix_tcp_listen(const char* host, uint16_t port, uint16_t* bound) { return tcp_socket(host, port, 1, bound); }

int qor_posix_tcp_accept(int listening) {
  for (;;) {
    int fd = accept(listening, 0, 0);
    if (fd >= 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fcntl(fd, F_SETFD, FD_CLOEXEC);
      return fd;
    }
    /* A signal interrupting accept makes it retry; any other failure gives -1. */
    if (errno != EINTR) return -1;
  }
}

int qor_posix_serial_open(const char* path) {
  struct termios t;
  int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (tcgetattr(fd, &t) == 0) {
    /* Raw: no echo, no line editing, no translation, 8 data bits, no flow control. */
    t.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    t.c_oflag &= ~(tcflag_t)OPOST;
    t.c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~(tcflag_t)(CSIZE | PARENB);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    /* With VMIN 1 and VTIME 0 a read waits for at least one byte; qor_posix_recv bounds that wait
       with poll before it reads. */
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

int qor_posix_send(void* user, const uint8_t* data, size_t len) {
  const int fd = ((qor_posix_link*)user)->fd;
  size_t sent = 0;
  while (sent < len) {
    /* MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; on a serial device or
       pseudo-terminal send fails with ENOTSOCK and the same bytes go through write instead. */
    ssize_t n = send(fd, data + sent, len - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = write(fd, data + sent, len - sent);
    if (n < 0 && errno == EINTR) continue;
    /* Zero bytes written, or an error other than EINTR, is reported as a lost link. */
    if (n <= 0) return -1;
    sent += (size_t)n;
  }
  return 0;
}

long qor_posix_recv(void* user, uint8_t* buf, size_t len, uint32_t timeout_ms) {
  const int fd = ((qor_posix_link*)user)->fd;
  struct pollfd p;
  int rc;
  ssize_t n;
  p.fd = fd;
  p.events = POLLIN;
  p.revents = 0;
  do {
    /* poll takes an int, so timeouts above 0x7FFFFFFF become -1, an unbounded wait. */
    rc = poll(&p, 1, timeout_ms > 0x7FFFFFFFu ? -1 : (int)timeout_ms);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  if (rc == 0) return 0;
  do {
    n = read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  /* The end of data (or EIO on a pseudo-terminal whose other end closed) is a lost link. */
  return n > 0 ? (long)n : -1;
}
