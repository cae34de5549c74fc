/*
 * Provides the host end of a simulated link to a target, over TCP, a serial device or a
 * pseudo-terminal. link_stream owns one descriptor and offers whole-buffer sends, exact reads and
 * readiness polls, and tcp_listener hands out such streams. target_client points a C protocol
 * library's send and receive callbacks at its stream's descriptor and turns the library's negative
 * return codes into exceptions. FLAGS notices reach a queue through a callback, and wait_flags
 * consumes that queue by count. Two free helpers build deterministic test records and split a
 * buffer back into records.
 */
#include "sim/target_client.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <pty.h>
#include <termios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "stream/record_file.hpp"

namespace durid::sim {

namespace {

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Owns a getaddrinfo result. An empty host passes null, so a passive lookup yields the wildcard
// address. On a failed lookup the constructor throws before anything is owned, and the destructor
// does not run.
struct addrinfo_list {
  addrinfo* list = nullptr;
  addrinfo_list(const std::string& host, std::uint16_t port, bool passive) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) throw std::runtime_error("cannot resolve '" + host + "': " + ::gai_strerror(rc));
  }
  ~addrinfo_list() {
    if (list) ::freeaddrinfo(list);
  }
};

} // namespace

link_stream::~link_stream() {
  if (_fd >= 0) ::close(_fd);
}

// Closes the current descriptor first and sets the source to -1, so only one object ever closes a
// given descriptor.
link_stream& link_stream::operator=(link_stream&& o) noexcept {
  if (this != &o) {
    if (_fd >= 0) ::close(_fd);
    _fd = o._fd;
    o._fd = -1;
  }
  return *this;
}

// Tries each resolved address in order and returns the first that connects, with Nagle disabled so
// short protocol messages leave at once. If no socket could be created at all, the thrown error is
// ECNREFUSED; otherwise it is the errno of the last failed connect.
link_stream link_stream::connect(const std::string& host, std::uint16_t port) {
  addrinfo_list addrs(host, port, false);
  int last_errno = ECONNREFUSED;
  for (addrinfo* a = addrs.list; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return link_stream(fd);
    }
    last_errno = errno;
    ::close(fd);
  }
  errno = last_errno;
  throw_errno("connect");
}

// Raw mode passes bytes through unchanged, with no echo or line editing. If the path is not a
// terminal, tcgetattr fails and the descriptor is used as it is.
link_stream link_stream::open_serial(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw_errno(("open " + path).c_str());
  termios t{};
  if (::tcgetattr(fd, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
  }
  return link_stream(fd);
}

// The target keeps one side of a raw pty pair, and the other side's device path is returned
// through server_path. Each error path closes target and restores errno before throwing, because
// close may overwrite it.
link_stream link_stream::open_pty(std::string& server_path, const std::string& link) {
  int target = -1, server = -1;
  termios raw{};
  ::cfmakeraw(&raw);
  if (::openpty(&target, &server, nullptr, &raw, nullptr) != 0) throw_errno("openpty");
  ::fcntl(target, F_SETFD, FD_CLOEXEC);
  char name[256] = {};
  const int rc = ::ttyname_r(server, name, sizeof name);
  // The server opens its end by path; keeping this descriptor would keep the line from hanging
  // up when the server closes it.
  ::close(server);
  if (rc != 0) {
    ::close(target);
    // ttyname_r returns its error number instead of setting errno.
    errno = rc;
    throw_errno("ttyname");
  }
  server_path = name;
  // Any existing file at link is removed first so the symlink can be created in its place.
  if (!link.empty()) {
    ::unlink(link.c_str());
    if (::symlink(name, link.c_str()) != 0) {
      const int e = errno;
      ::close(target);
      errno = e;
      throw_errno(("symlink " + link).c_str());
    }
  }
  return link_stream(target);
}

// Loops because one call may take only part of the buffer. MSG_NOSIGNAL turns a closed peer into
// an EPIPE exception instead of a signal. Serial and pty descriptors fail send with ENOTSOCK, so
// they fall back to write.
void link_stream::send(byte_view data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(_fd, data.data() + sent, data.size() - sent);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("send");
    }
    sent += static_cast<std::size_t>(n);
  }
}

// Returns false only when the data ends cleanly before the first byte; an end partway through
// throws. An empty span returns true without reading.
bool link_stream::recv_exact(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(_fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A pseudo-terminal whose other end has closed reports EIO: the end of data there.
      if (errno == EIO && got == 0) return false;
      throw_errno("recv");
    }
    if (n == 0) {
      if (got == 0) return false;
      throw std::system_error(ECONNRESET, std::generic_category(), "connection ended inside a message");
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// True when poll reports any event, which includes hang-up and errors as well as data. A zero
// timeout checks without waiting, and a negative one waits indefinitely.
bool link_stream::readable(int timeout_ms) const {
  pollfd p{_fd, POLLIN, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) throw_errno("poll");
    return rc > 0;
  }
}

void link_stream::shutdown_send() { ::shutdown(_fd, SHUT_WR); } // sockets only

// SO_REUSEADDR allows rebinding a port still held by old connections. With port 0 the kernel picks
// a free port, and getsockname reads back the one assigned, so _port holds the real number.
tcp_listener::tcp_listener(const std::string& host, std::uint16_t port) {
  addrinfo_list addrs(host, port, true);
  for (addrinfo* a = addrs.list; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 4) == 0) {
      sockaddr_storage bound{};
      socklen_t len = sizeof bound;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
      _port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
      _fd = fd;
      return;
    }
    ::close(fd);
  }
  throw_errno("listen");
}

tcp_listener::~tcp_listener() {
  if (_fd >= 0) ::close(_fd);
}

link_stream tcp_listener::accept() {
  for (;;) {
    const int fd = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return link_stream(fd);
    }
    if (errno != EINTR) throw_errno("accept");
  }
}

// Unlike readable, this returns false on a poll error instead of throwing.
bool tcp_listener::pending(int timeout_ms) const {
  pollfd p{_fd, POLLIN, 0};
  int rc;
  while ((rc = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  return rc > 0;
}

// Reads the fixed header and then exactly header.length payload bytes. A zero length skips the
// second read. nullopt means only a clean end before any header.
std::optional<server_message> target_client::next_message() {
  std::uint8_t header[HEADER_SIZE];
  if (!_stream.recv_exact(header)) return std::nullopt;
  server_message m{message_header::parse(header), {}};
  m.payload.resize(m.header.length);
  if (!m.payload.empty() && !_stream.recv_exact(m.payload))
    throw std::system_error(ECONNRESET, std::generic_category(), "connection ended inside a message");
  return m;
}

target_client::target_client(link_stream stream) : _stream(std::move(stream)) { _bind(); }

target_client::target_client(target_client&& other) noexcept
    : _stream(std::move(other._stream)), _flags(std::move(other._flags)), _flags_seen(other._flags_seen) {
  _bind();
}

target_client& target_client::operator=(target_client&& other) noexcept {
  _stream = std::move(other._stream);
  _flags = std::move(other._flags);
  _flags_seen = other._flags_seen;
  _bind();
  return *this;
}

// The library keeps a pointer to _binding, and _binding stores this and the descriptor, so this
// must rerun after every construction or move.
void target_client::_bind() {
  _binding.link.fd = _stream.fd();
  _binding.owner = this;
  qor_init(&_lib, qor_posix_send, qor_posix_recv, &_binding, 0xFFFFFFFFu); // waits as long as it takes
  _lib.on_flags = _on_flags;
}

// Queues each notice as a message built from CMD_FLAGS and the two masks with an empty payload,
// keeping arrival order.
void target_client::_on_flags(void* user, std::uint32_t set_mask, std::uint32_t clear_mask) {
  auto* self = static_cast<binding*>(user)->owner;
  self->_flags.push_back({message_header{CMD_FLAGS, set_mask, clear_mask, 0}, {}});
}

void target_client::_fail(int code, const char* what) const {
  switch (code) {
  case QOR_ERR_LINK: throw std::runtime_error(std::string(what) + ": the server closed the connection while a response was due");
  case QOR_ERR_TIMEOUT: throw std::runtime_error(std::string(what) + ": no response in time");
  case QOR_ERR_PROTOCOL: throw std::runtime_error(std::string(what) + ": unexpected response from the server");
  default: throw std::runtime_error(std::string(what) + ": failed with " + std::to_string(code));
  }
}

// Polls without waiting. A closed link is ignored here, and any other negative code throws.
void target_client::poll_flags() {
  const auto rc = qor_poll(&_lib, 0);
  if (rc == QOR_ERR_PROTOCOL) throw std::runtime_error("unexpected message from the server: not a FLAGS message");
  if (rc < 0 && rc != QOR_ERR_LINK) _fail(rc, "poll");
}

// FLAGS may already have been queued during an earlier command. For example, with 3 queued and
// _flags_seen at 2, this returns true at once and sets the count to 3; the next call polls. A
// negative timeout is clamped to 0.
bool target_client::wait_flags(int timeout_ms) {
  if (_flags.size() > _flags_seen) {
    _flags_seen = _flags.size();
    return true;
  }
  const auto rc = qor_poll(&_lib, static_cast<std::uint32_t>(std::max(timeout_ms, 0)));
  if (rc == QOR_ERR_PROTOCOL) throw std::runtime_error("unexpected message from the server: not a FLAGS message");
  // A timeout and a closed link both give false.
  if (rc <= 0) return false;
  _flags_seen = _flags.size();
  return true;
}

std::uint32_t target_client::open(const std::string& name, std::uint32_t mode) {
  const auto rc = qor_open(&_lib, name.c_str(), mode);
  // A refusal is reported as 0 rather than thrown.
  if (rc == QOR_ERR_REFUSED) return 0;
  if (rc < 0) _fail(rc, "OPEN");
  return static_cast<std::uint32_t>(rc);
}

// The buffer is sized to the request, then shrunk to the count the library reports.
target_client::read_result target_client::read(std::uint32_t sid, std::uint32_t size) {
  read_result r{false, bytes(size)};
  int ended = 0;
  const auto n = qor_read(&_lib, sid, r.data.data(), size, &ended);
  if (n < 0) _fail(n, "READ");
  r.data.resize(static_cast<std::size_t>(n));
  r.end = ended != 0;
  return r;
}

std::uint32_t target_client::ping(std::uint32_t echo) {
  const auto rc = qor_ping(&_lib, echo); // checks the echo word itself
  if (rc < 0) _fail(rc, "PING");
  // Returns the caller's word, since the library has already checked the echo.
  return echo;
}

void target_client::write(std::uint32_t sid, byte_view data) {
  if (const auto rc = qor_write(&_lib, sid, data.data(), static_cast<std::uint32_t>(data.size())); rc < 0) _fail(rc, "WRITE");
}

void target_client::close(std::uint32_t sid) {
  if (const auto rc = qor_close(&_lib, sid); rc < 0) _fail(rc, "CLOSE");
}

void target_client::info(std::uint32_t flags, std::uint32_t idle_rate, byte_view err_data) {
  if (const auto rc = qor_info(&_lib, flags, idle_rate, err_data.data(), static_cast<std::uint32_t>(err_data.size())); rc < 0)
    _fail(rc, "INFO");
}

// Lays out a 4-byte index, a 4-byte size and then size payload bytes. The same arguments always
// give the same bytes, so a reader can regenerate a record and compare. The stream is shifted 40
// bits so that it stays clear of the 32-bit index.
bytes make_sim_record(std::uint64_t pattern, std::uint32_t stream, std::uint32_t index, std::uint32_t size) {
  bytes r(8 + std::size_t{size});
  // One clock for all streams, as on a target: the i-th record of every stream carries tick i.
  store_u32(r.data(), index);
  store_u32(r.data() + 4, size);
  // A cheap generator (splitmix64) over the record's coordinates.
  std::uint64_t x = pattern ^ (std::uint64_t{stream} << 40) ^ index;
  for (std::size_t i = 8; i < r.size(); i += 8) {
    x += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The last chunk may be partial. With size 5, r holds 13 bytes, the loop runs once at i = 8,
    // and 5 bytes are copied.
    std::memcpy(r.data() + i, &z, std::min<std::size_t>(8, r.size() - i));
  }
  return r;
}

// Returns false when trailing bytes do not form a whole header or record; records then holds the
// complete ones before them. The views point into data. Empty input gives true with no records.
bool split_records(byte_view data, std::vector<byte_view>& records) {
  records.clear();
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < RECORD_HEADER_SIZE) return false;
    const std::size_t size = RECORD_HEADER_SIZE + std::size_t{parse_record_header(data.subspan(pos)).size};
    if (data.size() - pos < size) return false;
    records.push_back(data.subspan(pos, size));
    pos += size;
  }
  return true;
}

} // namespace durid::sim
