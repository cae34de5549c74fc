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

namespace durid::sim {

namespace {

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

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

link_stream& link_stream::operator=(link_stream&& o) noexcept {
  if (this != &o) {
    if (_fd >= 0) ::close(_fd);
    _fd = o._fd;
    o._fd = -1;
  }
  return *this;
}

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
    errno = rc;
    throw_errno("ttyname");
  }
  server_path = name;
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

bool tcp_listener::pending(int timeout_ms) const {
  pollfd p{_fd, POLLIN, 0};
  int rc;
  while ((rc = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  return rc > 0;
}

std::optional<server_message> target_client::next_message() {
  std::uint8_t header[HEADER_SIZE];
  if (!_stream.recv_exact(header)) return std::nullopt;
  server_message m{message_header::parse(header), {}};
  m.payload.resize(m.header.length);
  if (!m.payload.empty() && !_stream.recv_exact(m.payload))
    throw std::system_error(ECONNRESET, std::generic_category(), "connection ended inside a message");
  return m;
}

server_message target_client::expect(std::uint32_t cmd) {
  for (;;) {
    auto m = next_message();
    if (!m) throw std::runtime_error("the server closed the connection while a response was due");
    if (m->header.cmd == CMD_FLAGS) {
      _flags.push_back(std::move(*m));
      continue;
    }
    if (m->header.cmd != cmd)
      throw std::runtime_error("unexpected response: command " + std::to_string(m->header.cmd) + " where " +
                               std::to_string(cmd) + " was due");
    return std::move(*m);
  }
}

void target_client::poll_flags() {
  while (_stream.readable(0)) {
    auto m = next_message();
    if (!m) return;
    if (m->header.cmd != CMD_FLAGS)
      throw std::runtime_error("unexpected message from the server: command " + std::to_string(m->header.cmd));
    _flags.push_back(std::move(*m));
  }
}

bool target_client::wait_flags(int timeout_ms) {
  if (_flags.size() > _flags_seen) {
    _flags_seen = _flags.size();
    return true;
  }
  if (!_stream.readable(timeout_ms)) return false;
  auto m = next_message();
  if (!m) return false;
  if (m->header.cmd != CMD_FLAGS)
    throw std::runtime_error("unexpected message from the server: command " + std::to_string(m->header.cmd));
  _flags.push_back(std::move(*m));
  _flags_seen = _flags.size();
  return true;
}

std::uint32_t target_client::open(const std::string& name, std::uint32_t mode) {
  _stream.send(make_open_request(mode, name));
  const auto r = expect(CMD_OPEN);
  if (r.header.word2 != mode) throw std::runtime_error("OPEN response carries the wrong mode");
  return r.header.word1;
}

target_client::read_result target_client::read(std::uint32_t sid, std::uint32_t size) {
  _stream.send(make_read_request(sid, size));
  auto r = expect(CMD_READ);
  if (r.header.word1 != sid) throw std::runtime_error("READ response for the wrong stream");
  if (r.payload.size() > size) throw std::runtime_error("READ response larger than asked for");
  return {r.header.word2 == 1, std::move(r.payload)};
}

std::uint32_t target_client::ping(std::uint32_t echo) {
  _stream.send(make_ping_request(echo));
  const auto r = expect(CMD_PING);
  if (r.header.word2 != 1) throw std::runtime_error("PING response without its 1");
  return r.header.word1;
}

void target_client::write(std::uint32_t sid, byte_view data) { _stream.send(make_write_request(sid, data)); }
void target_client::close(std::uint32_t sid) { _stream.send(make_close_request(sid)); }
void target_client::info(std::uint32_t flags, std::uint32_t idle_rate, byte_view err_data) {
  _stream.send(make_info_request(flags, idle_rate, err_data));
}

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
    std::memcpy(r.data() + i, &z, std::min<std::size_t>(8, r.size() - i));
  }
  return r;
}

bool split_records(byte_view data, std::vector<byte_view>& records) {
  records.clear();
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < 8) return false;
    const std::size_t size = 8 + std::size_t{load_u32(data.data() + pos + 4)};
    if (data.size() - pos < size) return false;
    records.push_back(data.subspan(pos, size));
    pos += size;
  }
  return true;
}

} // namespace durid::sim
