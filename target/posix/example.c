/* An example target on a PC: records ten records into the stream "Example" over TCP.
 *   durid-ideraz socket --port 5050 &
 *   qor-target-example 127.0.0.1 5050 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qor_posix.h"

/* Prints each FLAGS message as it is taken in; qor_target calls this while it waits for an answer. */
static void on_flags(void* user, uint32_t set_mask, uint32_t clear_mask) {
  (void)user;
  printf("FLAGS: set 0x%08X, clear 0x%08X\n", (unsigned)set_mask, (unsigned)clear_mask);
}

int main(int argc, char** argv) {
  qor_posix_link link;
  qor_target t;
  int32_t sid;
  uint32_t i;
  const char* host = argc > 1 ? argv[1] : "127.0.0.1";
  const uint16_t port = (uint16_t)(argc > 2 ? atoi(argv[2]) : 5050);
  link.fd = qor_posix_tcp_connect(host, port);
  if (link.fd < 0) {
    fprintf(stderr, "cannot connect to %s:%u\n", host, (unsigned)port);
    return 1;
  }
  qor_init(&t, qor_posix_send, qor_posix_recv, &link, 5000);
  t.on_flags = on_flags;
  sid = qor_open(&t, "Example", QOR_MODE_RECORD);
  if (sid < 0) {
    fprintf(stderr, "OPEN failed: %d\n", (int)sid);
    return 1;
  }
  /* Each record is an 8-byte header (a little-endian timestamp word and a length word of 16)
     followed by 16 data bytes. memset fills all 24 bytes with i, then the header bytes are
     overwritten, so for i = 3 the record is 03 00 00 00 10 00 00 00 followed by sixteen 03 bytes. */
  for (i = 0; i < 10; ++i) {
    uint8_t record[8 + 16];
    memset(record, (int)i, sizeof record);
    record[0] = (uint8_t)i; /* timestamp i, little-endian */
    record[1] = record[2] = record[3] = 0;
    record[4] = 16; /* 16 data bytes */
    record[5] = record[6] = record[7] = 0;
    if (qor_write(&t, (uint32_t)sid, record, sizeof record) != QOR_OK) return 1;
  }
  /* qor_close only sends, so the ping's round trip is what shows the host has taken in every write
     and the close before success is printed. */
  if (qor_close(&t, (uint32_t)sid) != QOR_OK || qor_ping(&t, 1) != QOR_OK) return 1;
  printf("recorded 10 records into stream %d\n", (int)sid);
  close(link.fd);
  return 0;
}
