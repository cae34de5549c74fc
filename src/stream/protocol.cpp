/*
 * Builds, frames and decodes the request protocol's messages. Each message is a 16-byte header of
 * four little-endian words followed by a payload. Every make_* builder fills those words and
 * passes them to make_message, which sizes one buffer for header and payload and writes the header
 * through message_header::store. frame_request decides from the buffered bytes alone whether a
 * whole request is present. The UTF-8 helpers share utf8_sequence_length; the lossy decoder uses
 * invalid_run_length to choose how many bytes one U+FFFD replaces.
 */
#include "stream/protocol.hpp"

#include <algorithm>

#include "stream/flags.hpp"

namespace durid {

// Reads the words at offsets 0, 4, 8 and 12 without checking the span's size, so the caller must
// pass at least HEADER_SIZE bytes.
message_header message_header::parse(byte_view header) {
  return {load_u32(header.data()), load_u32(header.data() + 4), load_u32(header.data() + 8),
          load_u32(header.data() + 12)};
}

void message_header::store(std::uint8_t* out) const {
  store_u32(out, cmd);
  store_u32(out + 4, word1);
  store_u32(out + 8, word2);
  store_u32(out + 12, length);
}

bytes make_message(std::uint32_t cmd, std::uint32_t word1, std::uint32_t word2, byte_view payload) {
  bytes out(HEADER_SIZE + payload.size());
  message_header{cmd, word1, word2, static_cast<std::uint32_t>(payload.size())}.store(out.data());
  // The copy is skipped for an empty payload because an empty span's data() may be null, and
  // memcpy with a null pointer is undefined even for size 0.
  if (!payload.empty()) std::memcpy(out.data() + HEADER_SIZE, payload.data(), payload.size());
  return out;
}

// The name's bytes are the payload, with no terminator; word1 is 0 and the mode goes in word2.
bytes make_open_request(std::uint32_t mode, std::string_view name) {
  return make_message(CMD_OPEN, 0, mode,
                      byte_view(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
}
bytes make_open_response(std::uint32_t sid, std::uint32_t mode) { return make_message(CMD_OPEN, sid, mode); }
bytes make_close_request(std::uint32_t sid) { return make_message(CMD_CLOSE, sid, 0); }
bytes make_write_request(std::uint32_t sid, byte_view data) { return make_message(CMD_WRITE, sid, 0, data); }
bytes make_read_request(std::uint32_t sid, std::uint32_t size) { return make_message(CMD_READ, sid, size); }
bytes make_read_response(std::uint32_t sid, bool end, byte_view data) {
  return make_message(CMD_READ, sid, end ? 1 : 0, data);
}
// A ping request and its response differ only in word2, 0 for the request and 1 for the response,
// and both carry the echo word in word1.
bytes make_ping_request(std::uint32_t echo) { return make_message(CMD_PING, echo, 0); }
bytes make_ping_response(std::uint32_t echo) { return make_message(CMD_PING, echo, 1); }
bytes make_info_request(std::uint32_t flags, std::uint32_t idle_rate, byte_view err_data) {
  return make_message(CMD_INFO, flags, idle_rate, err_data);
}
bytes make_flags_message(std::uint32_t set_mask, std::uint32_t clear_mask) {
  return make_message(CMD_FLAGS, set_mask, clear_mask);
}
bytes make_shutdown_flags_message() { return make_flags_message(0, QOR_FLAG_MASK_ALIVE); }

error_report parse_error_report(byte_view err_data) {
  std::uint8_t head[8] = {};
  // Copies at most 8 bytes into the zeroed head. With 5 bytes of data, status comes from bytes 0
  // to 3 and line is byte 4 alone.
  std::copy_n(err_data.begin(), std::min<std::size_t>(8, err_data.size()), head);
  return {load_u32(head), load_u32(head + 4), err_data.size() > 8 ? decode_utf8_lossy(err_data.subspan(8)) : std::string()};
}

frame frame_request(byte_view buffered) {
  // No size is given here because the length word has not arrived yet.
  if (buffered.size() < HEADER_SIZE) return {frame::kind::need_more};
  const std::uint32_t cmd = load_u32(buffered.data());
  // The command is checked before the length, so a bad command is reported as soon as the header
  // is there.
  if (!is_cmd_all(cmd)) return {frame::kind::bad_command};
  // Widening to size_t before the addition keeps a length of 0xFFFFFFFF from wrapping. A length
  // word of 10 gives 26; with 20 bytes buffered, the result is need_more with 26.
  const std::size_t size = HEADER_SIZE + std::size_t{load_u32(buffered.data() + 12)};
  if (buffered.size() < size) return {frame::kind::need_more, size};
  return {frame::kind::request, size};
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one (overlong forms,
// surrogates and code points above U+10FFFF are invalid).
std::size_t utf8_sequence_length(const std::uint8_t* s, std::size_t avail) {
  const std::uint8_t c = s[0];
  if (c < 0x80) return 1;
  std::size_t len;
  // A lead byte of C0, C1 or F5 and above falls to the last branch. E0 and F0 raise lo to reject
  // overlong forms, for example E0 80 80. ED lowers hi to reject surrogates, and F4 lowers hi to
  // reject code points above U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF; // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Only the second byte has a narrowed range; the bytes after it need only the 10xxxxxx
  // continuation pattern. A sequence cut short by avail gives 0.
  if (avail < 2 || s[1] < lo || s[1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (k >= avail || (s[k] & 0xC0) != 0x80) return 0;
  return len;
}

// Bytes that a decoder replaces by one U+FFFD: the maximal prefix of a valid sequence (at least 1).
std::size_t invalid_run_length(const std::uint8_t* s, std::size_t avail) {
  const std::uint8_t c = s[0];
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
  else return 1;
  // The lead byte is always consumed, so the decoder always moves on. For E2 82 41, 82 is in range
  // but 41 is not a continuation byte, so this returns 2: E2 82 becomes one U+FFFD and 41 is
  // decoded next.
  std::size_t k = 1;
  if (k < avail && s[k] >= lo && s[k] <= hi) {
    ++k;
    while (k < len && k < avail && (s[k] & 0xC0) == 0x80) ++k;
  }
  return k;
}

} // namespace

bool is_valid_utf8(std::string_view sv) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(sv.data());
  // Stops at the first invalid sequence; an empty string is valid.
  for (std::size_t i = 0; i < sv.size();) {
    const std::size_t n = utf8_sequence_length(s + i, sv.size() - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string decode_utf8_lossy(byte_view data) {
  std::string out;
  // Output can exceed the reservation, since one invalid byte becomes three bytes.
  out.reserve(data.size());
  const std::uint8_t* s = data.data();
  for (std::size_t i = 0; i < data.size();) {
    const std::size_t n = utf8_sequence_length(s + i, data.size() - i);
    if (n > 0) {
      out.append(reinterpret_cast<const char*>(s + i), n);
      i += n;
    } else {
      // U+FFFD encoded in UTF-8.
      out += "\xEF\xBF\xBD";
      i += invalid_run_length(s + i, data.size() - i);
    }
  }
  return out;
}

} // namespace durid
