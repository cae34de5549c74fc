/* POSIX transports for qor_target, for host-side use (tests, tools, a target simulated on a PC):
 * a TCP connection either way, and a serial device or pseudo-terminal. */
#ifndef QOR_POSIX_H
#define QOR_POSIX_H

#include <stdint.h>

#include "qor_target.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The descriptor the send and receive functions use; pass its address as `user`. */
typedef struct qor_posix_link {
  int fd;
} qor_posix_link;

/* Connects to the host listening on host:port (durid-ideraz socket): a descriptor, or -1. */
int qor_posix_tcp_connect(const char* host, uint16_t port);
/* Listens on host:port for the host to connect (durid-ideraz socket --connect); port 0 takes a
 * free one, reported in `*bound`. A listening descriptor, or -1. */
int qor_posix_tcp_listen(const char* host, uint16_t port, uint16_t* bound);
/* Waits for the host's connection: a descriptor, or -1. */
int qor_posix_tcp_accept(int listening);
/* Opens a serial device or pseudo-terminal in raw mode (durid-ideraz serial): a descriptor or -1. */
int qor_posix_serial_open(const char* path);

int qor_posix_send(void* user, const uint8_t* data, size_t len);
long qor_posix_recv(void* user, uint8_t* buf, size_t len, uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
