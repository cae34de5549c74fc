#pragma once
// Record files on disk, opened for writing or reading; closed when dropped.
// Failures throw std::system_error naming the file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace durid {

// How a file is forced to its storage device; a seam so tests can count syncs.
using file_sync_fn = std::function<void(int fd)>;
void fsync_or_throw(int fd);

class record_output {
public:
  explicit record_output(const std::filesystem::path& path);
  ~record_output();
  record_output(const record_output&) = delete;
  record_output& operator=(const record_output&) = delete;

  void write_all(std::span<const std::uint8_t> data);
  void sync(const file_sync_fn& sync_fn);
  // Closes now and reports a failure, unlike the destructor.
  void close();

private:
  std::filesystem::path _path;
  int _fd = -1;
};

// A record file opened for reading.
class record_input {
public:
  explicit record_input(const std::filesystem::path& path);
  ~record_input();
  record_input(const record_input&) = delete;
  record_input& operator=(const record_input&) = delete;

  // Reads up to out.size() bytes; 0 at the end of the file.
  std::size_t read_some(std::span<std::uint8_t> out);
  // Reads as much of out.size() as the file holds.
  std::size_t read_full(std::span<std::uint8_t> out);
  // Moves the read position `n` bytes on without reading them.
  void skip(std::uint64_t n);

private:
  std::filesystem::path _path;
  int _fd = -1;
};

// A record's 8-byte header: a u32 timestamp and a u32 data size, both little-endian.
inline constexpr std::size_t RECORD_HEADER_SIZE = 8;
struct record_header {
  std::uint32_t timestamp = 0;
  std::uint32_t size = 0; // data bytes that follow
};
// `header` holds at least RECORD_HEADER_SIZE bytes.
record_header parse_record_header(std::span<const std::uint8_t> header);

// The record-file format, read: a sequence of records, each a u32 timestamp, a u32 data size and
// that many data bytes, all little-endian. Streams through the file with a fixed-size buffer, so
// memory does not depend on the file's or a record's size: a record's data comes in pieces.
class record_reader {
public:
  static constexpr std::size_t HEADER_SIZE = RECORD_HEADER_SIZE;

  struct record {
    std::uint64_t index = 0;
    std::uint64_t offset = 0; // of the record's header in the file
    std::uint32_t timestamp = 0;
    std::uint32_t size = 0;   // data bytes announced by the header
  };
  // What follows the last whole record, when the file does not end with one.
  struct partial_tail {
    std::uint64_t offset = 0;
    std::uint64_t present = 0;        // bytes of the record that are there
    std::optional<std::uint32_t> timestamp; // from its header, when the header is whole
    std::optional<std::uint32_t> size;      // its announced data size, likewise
  };

  explicit record_reader(const std::filesystem::path& path); // throws std::system_error
  // The next whole record's header; nothing at the end of the file, or before a partial tail.
  // Its data is then read with `data` (in pieces) or skipped by the next call.
  std::optional<record> next();
  // Up to out.size() bytes of the current record's data not read yet.
  std::size_t data(std::span<std::uint8_t> out);
  // After `next` gave nothing: the partial tail, if there is one.
  const std::optional<partial_tail>& tail() const { return _tail; }

private:
  // Reads through a buffer of its own, so that small records cost no system call each.
  std::size_t read_bytes(std::span<std::uint8_t> out);
  void skip_bytes(std::uint64_t n);

  record_input _in;
  std::vector<std::uint8_t> _buf;
  std::size_t _bpos = 0;
  std::size_t _bend = 0;
  std::size_t _refill;           // how much a refill reads: less once records outgrow the buffer
  std::uint64_t _file_size = 0;
  std::uint64_t _pos = 0;        // file offset of the next unread byte
  std::uint64_t _data_left = 0;  // of the current record
  std::uint64_t _index = 0;
  std::optional<partial_tail> _tail;
};

} // namespace durid
