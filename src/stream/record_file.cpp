/*
 * Reads and writes record files through POSIX file descriptors. record_output creates or empties a
 * file and writes it fully. record_input opens only regular files. record_reader walks the
 * timestamp-and-size record format over a record_input through a 64 KiB buffer of its own. A
 * caller calls next for a record's header, reads its data in pieces with data, and the next call
 * to next seeks past whatever was left. The file size is measured once when the reader is built;
 * the reader compares its own position with that size to find a partial tail, after which next
 * returns nothing.
 */
#include "stream/record_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "stream/protocol.hpp"

namespace durid {

namespace {
// Reads errno when called, so it is called straight after the failing system call.
[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}
} // namespace

void fsync_or_throw(int fd) {
  if (::fsync(fd) != 0) throw_errno("fsync");
}

record_output::record_output(const std::filesystem::path& path) : _path(path) {
  // O_TRUNC empties an existing file; 0644 is the mode of a new one.
  _fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (_fd < 0) throw_errno("cannot create '" + path.string() + "'");
}

record_output::~record_output() {
  if (_fd >= 0) ::close(_fd);
}

void record_output::write_all(std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop advances by what was written; an
    // interrupted call is retried.
    const ssize_t n = ::write(_fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write '" + _path.string() + "'");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void record_output::sync(const file_sync_fn& sync_fn) {
  // An empty sync function falls back to fsync.
  if (sync_fn) sync_fn(_fd);
  else fsync_or_throw(_fd);
}

void record_output::close() {
  const int fd = _fd;
  // _fd is cleared before close, so the destructor never closes the descriptor again, even when
  // close fails and throws.
  _fd = -1;
  if (fd >= 0 && ::close(fd) != 0) throw_errno("cannot close '" + _path.string() + "'");
}

record_input::record_input(const std::filesystem::path& path) : _path(path) {
  // Without blocking: a FIFO in the played set would otherwise hold the request path until
  // something opened its other end. Only a regular file is a record file.
  _fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (_fd < 0) throw_errno("cannot open '" + path.string() + "'");
  struct stat st {};
  // A failed fstat keeps its errno; a file that is not regular gets EINVAL.
  const int err = ::fstat(_fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (err != 0) {
    ::close(_fd);
    // The descriptor is closed here because a constructor that throws never runs the destructor.
    _fd = -1;
    throw std::system_error(err, std::generic_category(), "cannot open '" + path.string() + "' as a record file");
  }
  ::fcntl(_fd, F_SETFL, ::fcntl(_fd, F_GETFL) & ~O_NONBLOCK);
}

record_input::~record_input() {
  if (_fd >= 0) ::close(_fd);
}

std::size_t record_input::read_some(std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(_fd, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_errno("cannot read '" + _path.string() + "'");
  }
}

std::size_t record_input::read_full(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const std::size_t n = read_some(out.subspan(got));
    // A short count therefore means the end of the file was reached.
    if (n == 0) break;
    got += n;
  }
  return got;
}

void record_input::skip(std::uint64_t n) {
  // Seeking past the end does not fail; later reads then return 0.
  if (n > 0 && ::lseek(_fd, static_cast<off_t>(n), SEEK_CUR) < 0) throw_errno("cannot seek in '" + _path.string() + "'");
}

namespace {
constexpr std::size_t READER_BUFFER = 64 * 1024;
constexpr std::size_t SMALL_REFILL = 4096;
} // namespace

std::size_t record_reader::read_bytes(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    if (_bpos == _bend) {
      // When the buffer is empty and the rest of the request is at least a buffer's worth, the
      // data is read straight into the caller's span and the loop ends however much came back.
      if (out.size() - got >= _buf.size()) {
        // A large piece goes straight to the caller.
        const std::size_t n = _in.read_full(out.subspan(got));
        got += n;
        break;
      }
      _bpos = 0;
      // Reads only _refill bytes, which is 4096 once records have outgrown the buffer.
      _bend = _in.read_full(std::span(_buf).first(_refill));
      if (_bend == 0) break;
    }
    const std::size_t n = std::min(out.size() - got, _bend - _bpos);
    std::copy_n(_buf.data() + _bpos, n, out.data() + got);
    _bpos += n;
    got += n;
  }
  // _pos counts bytes handed to the caller, not bytes buffered, so it stays the offset of the next
  // unread byte.
  _pos += got;
  return got;
}

void record_reader::skip_bytes(std::uint64_t n) {
  const std::size_t from_buffer = static_cast<std::size_t>(std::min<std::uint64_t>(n, _bend - _bpos));
  _bpos += from_buffer;
  if (n > from_buffer) {
    // Records larger than the buffer: data that is skipped is seeked over, not read, and a
    // refill then needs to hold little more than the next header.
    _in.skip(n - from_buffer);
    // From here on every refill stays small for the rest of the file.
    _refill = SMALL_REFILL;
  }
  _pos += n;
}

record_reader::record_reader(const std::filesystem::path& path) : _in(path), _buf(READER_BUFFER), _refill(READER_BUFFER) {
  std::error_code ec;
  // Measured once: bytes appended later are never seen by next.
  _file_size = std::filesystem::file_size(path, ec);
  if (ec) throw std::system_error(ec, "cannot size '" + path.string() + "'");
}

record_header parse_record_header(std::span<const std::uint8_t> header) {
  return {load_u32(header.data()), load_u32(header.data() + 4)};
}

std::optional<record_reader::record> record_reader::next() {
  // Skip what the caller left of the previous record's data; next() has checked that it is there.
  skip_bytes(_data_left);
  _data_left = 0;
  if (_tail || _pos >= _file_size) return std::nullopt;
  // Inside the class, HEADER_SIZE is record_reader's own 8, not the protocol's 16.
  std::uint8_t header[HEADER_SIZE];
  const std::uint64_t at = _pos;
  const std::size_t got = read_bytes(header);
  if (got < HEADER_SIZE) {
    // Fewer than 8 bytes remain, so the tail has no timestamp or size.
    _tail = partial_tail{at, got, std::nullopt, std::nullopt};
    return std::nullopt;
  }
  const record_header h = parse_record_header(header);
  record r{_index, at, h.timestamp, h.size};
  // For a 100-byte file with a header at offset 80 announcing 20 bytes, _pos is 88 and only 12
  // bytes remain, so the tail is offset 80, present 20.
  if (_file_size - _pos < r.size) {
    _tail = partial_tail{at, _file_size - at, r.timestamp, r.size};
    return std::nullopt;
  }
  // _index counts whole records only; _data_left lets the next call skip unread data.
  _data_left = r.size;
  ++_index;
  return r;
}

std::size_t record_reader::data(std::span<std::uint8_t> out) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), _data_left));
  // Gives 0 when the record's data is used up or out is empty.
  if (want == 0) return 0;
  const std::size_t n = read_bytes(out.first(want));
  _data_left -= n;
  if (n < want) _data_left = 0; // the file shrank under us: nothing more to give
  return n;
}

} // namespace durid
