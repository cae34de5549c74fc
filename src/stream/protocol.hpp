#pragma once
// The request protocol between the DODOR-Adevar and the server: command codes, message layouts and
// the framing rule that every link applies. Nothing else in the program knows these layouts.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace durid {

inline constexpr std::uint32_t CMD_OPEN = 1;
inline constexpr std::uint32_t CMD_CLOSE = 2;
inline constexpr std::uint32_t CMD_WRITE = 3;
inline constexpr std::uint32_t CMD_READ = 4;
inline constexpr std::uint32_t CMD_PING = 5;
inline constexpr std::uint32_t CMD_FLAGS = 6;
inline constexpr std::uint32_t CMD_INFO = 7;

// Stream commands sharing one request layout, and every code a link accepts.
constexpr bool is_cmd_sync(std::uint32_t cmd) { return cmd >= CMD_OPEN && cmd <= CMD_PING; }
constexpr bool is_cmd_all(std::uint32_t cmd) { return cmd >= CMD_OPEN && cmd <= CMD_INFO; }

inline constexpr std::size_t HEADER_SIZE = 16;
inline constexpr std::uint32_t STREAM_MODE_WRITE = 1;
inline constexpr std::uint32_t STREAM_MODE_READ = 0;

inline constexpr std::string_view PROTOCOL_MISMATCH_MESSAGE =
    "=== FATAL ERROR === : Data integrity error - protocol mismatch. Restart the DODOR-Adevar.";

using bytes = std::vector<std::uint8_t>;
using byte_view = std::span<const std::uint8_t>;

inline std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void store_u32(std::uint8_t* p, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

// One 16-byte message header: four little-endian words.
struct message_header {
  std::uint32_t cmd = 0;
  std::uint32_t word1 = 0;  // stream id, echo word or flag word
  std::uint32_t word2 = 0;  // mode, size, end flag, idle rate or clear mask
  std::uint32_t length = 0; // payload length

  static message_header parse(byte_view header);
  void store(std::uint8_t* out) const;
};

// Builds header + payload.
bytes make_message(std::uint32_t cmd, std::uint32_t word1, std::uint32_t word2, byte_view payload = {});
bytes make_open_request(std::uint32_t mode, std::string_view name);
bytes make_open_response(std::uint32_t sid, std::uint32_t mode);
bytes make_close_request(std::uint32_t sid);
bytes make_write_request(std::uint32_t sid, byte_view data);
bytes make_read_request(std::uint32_t sid, std::uint32_t size);
bytes make_read_response(std::uint32_t sid, bool end, byte_view data);
bytes make_ping_request(std::uint32_t echo);
bytes make_ping_response(std::uint32_t echo);
bytes make_info_request(std::uint32_t flags, std::uint32_t idle_rate, byte_view err_data = {});
bytes make_flags_message(std::uint32_t set_mask, std::uint32_t clear_mask);
// The message a link sends when it ends: clears the alive bit.
bytes make_shutdown_flags_message();

// The framing rule, shared by every link: given the bytes buffered so far, say whether they begin
// with a bad command, are still short of a whole request, or hold one whole request of `size` bytes.
struct frame {
  enum class kind { bad_command, need_more, request };
  kind what;
  std::size_t size = 0; // header + payload, for `request`
};
frame frame_request(byte_view buffered);

// The error data of an INFO request: a status (0: a failed assertion, else an error check's
// status), a line, then the file name or message. Short data counts its missing bytes as zero.
struct error_report {
  std::uint32_t status = 0;
  std::uint32_t line = 0;
  std::string text; // decoded leniently: invalid UTF-8 becomes U+FFFD
};
error_report parse_error_report(byte_view err_data);

// UTF-8 helpers: one strict check and one lossy decoder (invalid sequences become U+FFFD).
bool is_valid_utf8(std::string_view s);
std::string decode_utf8_lossy(byte_view data);
inline std::string decode_utf8_lossy(std::string_view s) {
  return decode_utf8_lossy(byte_view(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

} // namespace durid
