/* The target's side of the protocol; see qor_target.h. */
#include "qor_target.h"

#include <string.h>

/* Command codes go in the first header word; each answer carries the code of the request it
   answers. */
enum { CMD_OPEN = 1, CMD_CLOSE = 2, CMD_WRITE = 3, CMD_READ = 4, CMD_PING = 5, CMD_FLAGS = 6, CMD_INFO = 7 };
/* Every message starts with a 16-byte header of four little-endian words: command, two arguments,
   payload length. */
enum { HEADER = 16 };

/* Little-endian: 0x01020304 is stored as 04 03 02 01. */
static void put_u32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

static uint32_t get_u32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static int send_all(qor_target* t, const uint8_t* data, size_t len) {
  if (len == 0) return QOR_OK;
  return t->send(t->user, data, len) < 0 ? QOR_ERR_LINK : QOR_OK;
}

/* Header and payload go out as two sends, the payload only when len is above 0, so payload may be
   null for an empty message. */
static int send_message(qor_target* t, uint32_t cmd, uint32_t w1, uint32_t w2, const void* payload, uint32_t len) {
  uint8_t h[HEADER];
  int rc;
  put_u32(h, cmd);
  put_u32(h + 4, w1);
  put_u32(h + 8, w2);
  put_u32(h + 12, len);
  rc = send_all(t, h, HEADER);
  if (rc == QOR_OK && len > 0) rc = send_all(t, (const uint8_t*)payload, len);
  return rc;
}

/* Exactly `len` bytes, each wait bounded by the timeout. */
static int recv_exact(qor_target* t, uint8_t* buf, size_t len, uint32_t timeout_ms) {
  size_t got = 0;
  while (got < len) {
    /* recv may deliver fewer bytes than asked, so the loop continues; each call gets the full
       timeout, so a trickle of bytes can take longer than timeout_ms in all. */
    long n = t->recv(t->user, buf + got, len - got, timeout_ms);
    if (n < 0) return QOR_ERR_LINK;
    if (n == 0) return QOR_ERR_TIMEOUT;
    got += (size_t)n;
  }
  return QOR_OK;
}

/* Reads and drops `len` payload bytes. */
static int skip(qor_target* t, uint32_t len) {
  uint8_t scrap[32];
  while (len > 0) {
    /* Drained in chunks of at most 32 bytes: a 70-byte payload is read as 32, 32 and 6. */
    uint32_t n = len < sizeof scrap ? len : (uint32_t)sizeof scrap;
    int rc = recv_exact(t, scrap, n, t->timeout_ms);
    if (rc != QOR_OK) return rc;
    len -= n;
  }
  return QOR_OK;
}

static void take_flags(qor_target* t, uint32_t set_mask, uint32_t clear_mask) {
  /* The latest request for a bit wins, as on the host. */
  t->pending_set = (t->pending_set & ~clear_mask) | set_mask;
  /* Example: pending_set holds 0x1 and a FLAGS message clears 0x1, so pending_set becomes 0 and
     pending_clear becomes 0x1. */
  t->pending_clear = (t->pending_clear & ~set_mask) | clear_mask;
  /* qor_flags_pending never resets host_flags, so it keeps the whole flag word. */
  t->host_flags = (t->host_flags & ~clear_mask) | set_mask;
  ++t->flags_seen;
  if (t->on_flags) t->on_flags(t->user, set_mask, clear_mask);
}

/* Waits for the answer `cmd`, taking in FLAGS on the way; its header is left in `h`. */
static int await_answer(qor_target* t, uint32_t cmd, uint8_t* h) {
  for (;;) {
    int rc = recv_exact(t, h, HEADER, t->timeout_ms);
    uint32_t got_cmd;
    if (rc != QOR_OK) return rc;
    got_cmd = get_u32(h);
    if (got_cmd == CMD_FLAGS) {
      take_flags(t, get_u32(h + 4), get_u32(h + 8));
      /* The payload of a FLAGS message is dropped so that the next header read starts on a message
         boundary. */
      rc = skip(t, get_u32(h + 12));
      if (rc != QOR_OK) return rc;
      continue;
    }
    /* Any other command ends the wait with its payload still unread. */
    if (got_cmd != cmd) return QOR_ERR_PROTOCOL;
    return QOR_OK;
  }
}

void qor_init(qor_target* t, qor_send_fn send, qor_recv_fn recv, void* user, uint32_t timeout_ms) {
  if (!t) return;
  memset(t, 0, sizeof *t);
  t->send = send;
  t->recv = recv;
  t->user = user;
  t->timeout_ms = timeout_ms;
}

int32_t qor_open(qor_target* t, const char* name, uint32_t mode) {
  uint8_t h[HEADER];
  size_t len;
  int rc;
  uint32_t sid;
  if (!t || !name || (mode != QOR_MODE_RECORD && mode != QOR_MODE_PLAYBACK)) return QOR_ERR_ARGUMENT;
  len = strlen(name);
  if (len == 0 || len > 0xFFFFu) return QOR_ERR_ARGUMENT;
  rc = send_message(t, CMD_OPEN, 0, mode, name, (uint32_t)len);
  if (rc == QOR_OK) rc = await_answer(t, CMD_OPEN, h);
  if (rc != QOR_OK) return rc;
  /* A valid answer echoes the mode and has no payload; its first argument is the stream id. */
  if (get_u32(h + 12) != 0 || get_u32(h + 8) != mode) return QOR_ERR_PROTOCOL;
  sid = get_u32(h + 4);
  if (sid == 0) return QOR_ERR_REFUSED;
  /* An id above 0x7FFFFFFF could not come back as a positive int32_t. */
  if (sid > 0x7FFFFFFFu) return QOR_ERR_PROTOCOL;
  return (int32_t)sid;
}

int qor_write(qor_target* t, uint32_t sid, const void* data, uint32_t len) {
  if (!t || (len > 0 && !data)) return QOR_ERR_ARGUMENT;
  /* No answer is awaited, so whether the host took in the write is not seen here; a later qor_ping
     shows it. */
  return send_message(t, CMD_WRITE, sid, 0, data, len);
}

int32_t qor_read(qor_target* t, uint32_t sid, void* buf, uint32_t size, int* ended) {
  uint8_t h[HEADER];
  uint32_t len;
  int rc;
  if (!t || (size > 0 && !buf) || size > 0x7FFFFFFFu) return QOR_ERR_ARGUMENT;
  if (ended) *ended = 0;
  rc = send_message(t, CMD_READ, sid, size, 0, 0);
  if (rc == QOR_OK) rc = await_answer(t, CMD_READ, h);
  if (rc != QOR_OK) return rc;
  len = get_u32(h + 12);
  /* A wrong stream id, or more bytes than were asked for, makes the payload be drained first, so
     the next message starts where expected. */
  if (get_u32(h + 4) != sid || len > size) {
    (void)skip(t, len); /* keep the link in step before reporting */
    return QOR_ERR_PROTOCOL;
  }
  rc = recv_exact(t, (uint8_t*)buf, len, t->timeout_ms);
  if (rc != QOR_OK) return rc;
  /* The end is reported only for a second word of 1 together with no bytes. */
  if (ended) *ended = get_u32(h + 8) == 1 && len == 0;
  return (int32_t)len;
}

int qor_close(qor_target* t, uint32_t sid) {
  if (!t) return QOR_ERR_ARGUMENT;
  return send_message(t, CMD_CLOSE, sid, 0, 0, 0);
}

int qor_ping(qor_target* t, uint32_t echo) {
  uint8_t h[HEADER];
  int rc;
  if (!t) return QOR_ERR_ARGUMENT;
  rc = send_message(t, CMD_PING, echo, 0, 0, 0);
  if (rc == QOR_OK) rc = await_answer(t, CMD_PING, h);
  if (rc != QOR_OK) return rc;
  if (get_u32(h + 4) != echo || get_u32(h + 8) != 1 || get_u32(h + 12) != 0) return QOR_ERR_PROTOCOL;
  return QOR_OK;
}

int qor_info(qor_target* t, uint32_t flags, uint32_t idle_rate, const void* err, uint32_t err_len) {
  if (!t || (err_len > 0 && !err)) return QOR_ERR_ARGUMENT;
  return send_message(t, CMD_INFO, flags, idle_rate, err, err_len);
}

int32_t qor_error_report(uint8_t* out, uint32_t cap, uint32_t status, uint32_t line, const char* text) {
  size_t len = text ? strlen(text) : 0;
  /* len <= cap is tested before cap - len, so the subtraction cannot wrap; with cap 20, a
     13-character text is refused and a 12-character one gives 20. */
  if (!out || len > cap || cap - len < 8 || len > 0x7FFFFFF0u) return QOR_ERR_ARGUMENT;
  put_u32(out, status);
  put_u32(out + 4, line);
  if (len > 0) memcpy(out + 8, text, len);
  return (int32_t)(8 + len);
}

int32_t qor_poll(qor_target* t, uint32_t timeout_ms) {
  int32_t taken = 0;
  uint8_t h[HEADER];
  if (!t) return QOR_ERR_ARGUMENT;
  for (;;) {
    /* Only the first byte waits timeout_ms; once a message has been taken in the wait is 0, so
       only messages that have already arrived are added. */
    long n = t->recv(t->user, h, 1, taken == 0 ? timeout_ms : 0);
    int rc;
    if (n < 0) return QOR_ERR_LINK;
    if (n == 0) return taken;
    /* A message has begun: the rest of it must follow. */
    rc = recv_exact(t, h + 1, HEADER - 1, t->timeout_ms);
    if (rc != QOR_OK) return rc;
    if (get_u32(h) != CMD_FLAGS) return QOR_ERR_PROTOCOL;
    take_flags(t, get_u32(h + 4), get_u32(h + 8));
    rc = skip(t, get_u32(h + 12));
    if (rc != QOR_OK) return rc;
    ++taken;
  }
}

int qor_flags_pending(qor_target* t, uint32_t* set_mask, uint32_t* clear_mask) {
  int any;
  if (!t) return QOR_ERR_ARGUMENT;
  /* any is computed before the masks are cleared, so each FLAGS message is reported by at most one
     call. */
  any = t->pending_set != 0 || t->pending_clear != 0;
  if (set_mask) *set_mask = t->pending_set;
  if (clear_mask) *clear_mask = t->pending_clear;
  t->pending_set = t->pending_clear = 0;
  return any;
}
