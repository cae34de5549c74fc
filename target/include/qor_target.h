/* qor_target: the target's side of the DURID-Ideraz protocol, for firmware.
 *
 * C99, freestanding: no heap, no operating system, nothing from the C library but memcpy, memset
 * and strlen. All state lives in a `qor_target` the caller owns; the caller supplies two
 * functions, one that sends bytes and one that receives bytes with a timeout. Requests are
 * served one at a time: a call sends its request and, where the host answers, waits for that
 * answer. FLAGS messages that the host sends in between are taken in on the way: handed to the
 * `on_flags` callback when one is set, and always kept for `qor_flags_pending`. They are never
 * taken for an answer. See docs/protocol.md for the protocol itself. */
#ifndef QOR_TARGET_H
#define QOR_TARGET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results: 0 or more is success (a stream id, a byte count); the errors are negative. */
enum {
  QOR_OK = 0,
  QOR_ERR_REFUSED = -1,  /* the host refused the request (OPEN answered with stream id 0) */
  QOR_ERR_LINK = -2,     /* the link is gone: the send or receive function reported it */
  QOR_ERR_TIMEOUT = -3,  /* no answer within the context's timeout */
  QOR_ERR_PROTOCOL = -4, /* the host sent something the protocol does not allow here */
  QOR_ERR_ARGUMENT = -5  /* a bad argument: no context, a name too long, a missing buffer */
};

enum { QOR_MODE_PLAYBACK = 0, QOR_MODE_RECORD = 1 };

/* The flag bits of the FLAGS messages and of INFO reports. */
#define QOR_FLAG_START 0x80000000u
#define QOR_FLAG_TERMINATE 0x40000000u
#define QOR_FLAG_PLAYBACK 0x20000000u
#define QOR_FLAG_ALIVE 0x10000000u
#define QOR_FLAG_RESET 0x08000000u
#define QOR_FLAG_USER(k) (1u << (k))

/* Sends all `len` bytes; returns 0, or a negative value when the link is gone. */
typedef int (*qor_send_fn)(void* user, const uint8_t* data, size_t len);
/* Receives between 1 and `len` bytes within `timeout_ms`; returns the count, 0 when nothing came
 * in time, or a negative value when the link is gone. */
typedef long (*qor_recv_fn)(void* user, uint8_t* buf, size_t len, uint32_t timeout_ms);
/* A FLAGS message: the bits the host asks to set and to clear. */
typedef void (*qor_flags_fn)(void* user, uint32_t set_mask, uint32_t clear_mask);

typedef struct qor_target {
  qor_send_fn send;
  qor_recv_fn recv;
  void* user;
  qor_flags_fn on_flags; /* may be 0: the flags are then only kept for polling */
  uint32_t timeout_ms;   /* how long to wait for an answer */
  /* Kept for `qor_flags_pending`: the masks accumulated since it was last asked. */
  uint32_t pending_set;
  uint32_t pending_clear;
  uint32_t flags_seen; /* FLAGS messages taken in, all told */
  uint32_t host_flags; /* the flag word as the host's set and clear masks have made it */
} qor_target;

/* Sets up a context. `timeout_ms` bounds each wait for an answer. */
void qor_init(qor_target* t, qor_send_fn send, qor_recv_fn recv, void* user, uint32_t timeout_ms);

/* Opens a stream for recording or playback: its id (1 or more), or an error. */
int32_t qor_open(qor_target* t, const char* name, uint32_t mode);
/* Sends record bytes to a recording stream (a whole record, or any part of the sequence). */
int qor_write(qor_target* t, uint32_t sid, const void* data, uint32_t len);
/* Reads up to `size` bytes of a playback stream into `buf`: the count, or an error. `*ended` is
 * set to 1 when the stream has ended (then the count is 0), else 0. A count of 0 without the
 * end means that nothing was ready yet. */
int32_t qor_read(qor_target* t, uint32_t sid, void* buf, uint32_t size, int* ended);
int qor_close(qor_target* t, uint32_t sid);
/* A round trip: 0 once the host has answered, so everything sent before has been taken in. */
int qor_ping(qor_target* t, uint32_t echo);
/* Reports the target's flag word and idle rate (0xFFFFFFFF: unknown), with optional error data
 * (status, line, text; see qor_error_report). */
int qor_info(qor_target* t, uint32_t flags, uint32_t idle_rate, const void* err, uint32_t err_len);
/* Builds INFO error data into `out` (at least 8 bytes plus the text): its length, or an error. */
int32_t qor_error_report(uint8_t* out, uint32_t cap, uint32_t status, uint32_t line, const char* text);
/* Takes in the FLAGS messages that arrive within `timeout_ms` (0: those already there): how many
 * were taken in, or an error. Anything but FLAGS is a protocol error here. */
int32_t qor_poll(qor_target* t, uint32_t timeout_ms);
/* The set and clear masks of the FLAGS messages taken in since the last call, and whether there
 * were any (1) or not (0). */
int qor_flags_pending(qor_target* t, uint32_t* set_mask, uint32_t* clear_mask);

#ifdef __cplusplus
}
#endif

#endif
