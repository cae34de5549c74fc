/*
 * Table-driven checks of the protocol helpers: frame_request decides from the buffered bytes
 * whether a whole request is there, more is needed or the command code is bad, and how long the
 * frame is; the UTF-8 check and the lossy decoder are tested together on the same rows.
 */
#include <gtest/gtest.h>

#include "stream/protocol.hpp"

using namespace durid;

TEST(Protocol, FramingRule) {
  const auto write = make_write_request(3, std::vector<std::uint8_t>{1, 2, 3, 4, 5});
  struct row {
    const char* what;
    bytes buffered;
    frame::kind kind;
    std::size_t size;
  };
  // Two requests back to back: framing must report only the first, 21 bytes, not the whole buffer.
  bytes two = write;
  two.insert(two.end(), write.begin(), write.end());
  // At 16 buffered bytes the size is already known (21, the 5 payload bytes after 16) while
  // need_more is still reported; at 15 it is still 0.
  const std::vector<row> rows = {
      {"empty", {}, frame::kind::need_more, 0},
      {"partial header", bytes(write.begin(), write.begin() + 15), frame::kind::need_more, 0},
      {"header without payload", bytes(write.begin(), write.begin() + 16), frame::kind::need_more, 21},
      {"whole request", write, frame::kind::request, 21},
      {"two requests: the first", two, frame::kind::request, 21},
      {"code 0", make_message(0, 0, 0), frame::kind::bad_command, 0},
      {"code 8", make_message(8, 0, 0), frame::kind::bad_command, 0},
      {"code 6 passes", make_flags_message(1, 2), frame::kind::request, 16},
      {"code 7 with payload", make_info_request(1, 2, bytes(9)), frame::kind::request, 25},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto f = frame_request(r.buffered);
    EXPECT_EQ(f.what, r.kind);
    // A bad command carries no meaningful size, so it is not checked.
    if (r.kind != frame::kind::bad_command) {
      EXPECT_EQ(f.size, r.size);
    }
  }
}

TEST(Protocol, ShutdownFlagsBytes) {
  EXPECT_EQ(make_shutdown_flags_message(),
            (bytes{6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0}));
}

TEST(Protocol, Utf8) {
  EXPECT_TRUE(is_valid_utf8("Sensor \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  struct row {
    std::string in, lossy;
  };
  const std::vector<row> rows = {
      {"ok", "ok"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                      // truncated sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
      {"\xE2\x82" "x", "\xEF\xBF\xBDx"},             // maximal prefix becomes one replacement
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    // An input counts as valid exactly when lossy decoding leaves it unchanged, so each row tests
    // both functions.
    EXPECT_EQ(is_valid_utf8(r.in), r.in == r.lossy);
    EXPECT_EQ(decode_utf8_lossy(r.in), r.lossy);
  }
}
