#pragma once
// Record files on disk, opened for writing or reading; closed when dropped.
// Failures throw std::system_error naming the file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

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

private:
  std::filesystem::path _path;
  int _fd = -1;
};

} // namespace durid
