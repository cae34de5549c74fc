/*
 * Builds and reads the monitor link's wire messages and serves one local client over TCP on
 * 127.0.0.1. Client commands are 16 bytes each. Open and close notices have a 20-byte header
 * followed by the path, and info notices have a 16-byte header followed by error data.
 * `handle_commands`, polled by the keyboard thread, accepts a client, flushes what is queued and
 * parses complete commands from a buffer that keeps partial ones. Senders on other threads append
 * whole messages to `_out` under `_lock` and flush without waiting. Each new client first receives
 * the latest info report.
 */
#include "operator/monitor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "stream/flags.hpp"
#include "stream/log.hpp"
#include "stream/protocol.hpp"

namespace durid {

namespace {

// The keyboard thread waits on `wait_handle` with the keys; the accept itself never waits.
constexpr int ACCEPT_WAIT_MS = 0;
// One non-blocking receive takes at most this many bytes per turn; whatever is left waits in the
// socket for the next turn.
constexpr std::size_t RECV_SIZE = 256;
// Matches the fixed 16-byte span that `monitor_command::parse` reads.
constexpr std::size_t COMMAND_SIZE = 16;

// The descriptor is set to -1 before it is closed, so a second call does nothing.
void close_quietly(int& fd) {
  if (fd >= 0) ::close(std::exchange(fd, -1));
}

// Layout: cmd at 0, a zero at 4, mode at 8, a zero at 12, the path length at 16, and the path
// bytes from 20. For example, the path "a/b" gives 23 bytes with a length field of 3.
std::vector<std::uint8_t> path_message(std::uint32_t cmd, std::uint32_t mode, const std::filesystem::path& path) {
  const std::string utf8 = path.string(); // paths are UTF-8 on the systems we build for
  std::vector<std::uint8_t> m(20 + utf8.size());
  store_u32(m.data(), cmd);
  store_u32(m.data() + 4, 0);
  store_u32(m.data() + 8, mode);
  store_u32(m.data() + 12, 0);
  store_u32(m.data() + 16, static_cast<std::uint32_t>(utf8.size()));
  std::copy(utf8.begin(), utf8.end(), m.begin() + 20);
  return m;
}

} // namespace

// Reads the three fields at offsets 0, 4 and 8; bytes 12 to 15 are ignored.
monitor_command monitor_command::parse(std::span<const std::uint8_t, 16> raw) {
  return {load_u32(raw.data()), load_u32(raw.data() + 4), load_u32(raw.data() + 8)};
}

std::vector<std::uint8_t> make_monitor_command(std::uint32_t cmd, std::uint32_t set_mask, std::uint32_t clear_mask) {
  // Zero-filled, so the unused last four bytes go out as zeros.
  std::vector<std::uint8_t> m(COMMAND_SIZE, 0);
  store_u32(m.data(), cmd);
  store_u32(m.data() + 4, set_mask);
  store_u32(m.data() + 8, clear_mask);
  return m;
}

std::vector<std::uint8_t> make_monitor_open(const std::filesystem::path& path, std::uint32_t mode) {
  return path_message(VEDAD_MON_OPEN, mode, path);
}

std::vector<std::uint8_t> make_monitor_close(const std::filesystem::path& path) {
  return path_message(VEDAD_MON_CLOSE, 0, path);
}

// Layout: code, flags, idle rate, error-data length, then the error bytes from offset 16.
std::vector<std::uint8_t> make_monitor_info(std::uint32_t flags, std::uint32_t idle_rate, std::span<const std::uint8_t> err_data) {
  std::vector<std::uint8_t> m(16 + err_data.size());
  store_u32(m.data(), VEDAD_MON_INFO);
  store_u32(m.data() + 4, flags);
  store_u32(m.data() + 8, idle_rate);
  store_u32(m.data() + 12, static_cast<std::uint32_t>(err_data.size()));
  std::copy(err_data.begin(), err_data.end(), m.begin() + 16);
  return m;
}

// Each call asks only for what the bytes so far can answer. With 10 bytes it returns 16. An OPEN
// with 18 bytes returns 20. An OPEN with 20 bytes and a length field of 5 returns 25.
std::size_t monitor_notice_size(std::span<const std::uint8_t> data) {
  if (data.size() < 16) return 16;
  const std::uint32_t cmd = load_u32(data.data());
  if (cmd == VEDAD_MON_INFO) return 16 + std::size_t{load_u32(data.data() + 12)};
  if (cmd != VEDAD_MON_OPEN && cmd != VEDAD_MON_CLOSE)
    throw std::runtime_error(fmt::format("unknown notice {} from the program", cmd));
  if (data.size() < 20) return 20;
  return 20 + std::size_t{load_u32(data.data() + 16)};
}

// No bounds checks: the caller must pass exactly one whole notice, sized with
// `monitor_notice_size`.
monitor_notice parse_monitor_notice(std::span<const std::uint8_t> data) {
  monitor_notice n;
  n.cmd = load_u32(data.data());
  if (n.cmd == VEDAD_MON_INFO) {
    n.flags = load_u32(data.data() + 4);
    n.idle_rate = load_u32(data.data() + 8);
    n.err_data.assign(data.begin() + 16, data.end());
  } else {
    n.mode = load_u32(data.data() + 8);
    n.path = decode_utf8_lossy(data.subspan(20));
  }
  return n;
}

// With port 0 there is no listening socket, so `handle_commands` returns false and the sends find
// no client.
qorMonitorInterface::qorMonitorInterface(std::uint16_t port, qorFlags* flags) : _flags(flags) {
  if (port == 0) return;
  vedad_log().info("Starting monitor server on port {}.", port);
  _listen(port);
}

qorMonitorInterface::qorMonitorInterface(any_port_t, qorFlags* flags) : _flags(flags) { _listen(0); }

// Binds to loopback only, with a backlog of 1. `getsockname` learns the real port when 0 asked the
// system to choose one.
void qorMonitorInterface::_listen(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "monitor socket");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    const int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  _port = ntohs(addr.sin_port);
  _listening_socket = fd;
}

qorMonitorInterface::~qorMonitorInterface() { close(); }

// The lock is held only to read the listening descriptor. The poll (which never waits) and the
// accept happen outside it, so senders are not blocked.
void qorMonitorInterface::_accept_client() {
  int listening;
  {
    std::lock_guard lock(_lock);
    listening = _listening_socket;
  }
  if (listening < 0) return;
  pollfd p{listening, POLLIN, 0};
  if (::poll(&p, 1, ACCEPT_WAIT_MS) <= 0 || !(p.revents & POLLIN)) return;
  const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  // Bytes left over from an earlier client must not be parsed as this one's commands.
  _recv_buf.clear();
  vedad_log().info("Monitor client connected.");
  // A new client always hears the target's latest report first: it is queued under the same lock
  // that makes it the client, so no notice from another thread can come before it.
  std::lock_guard lock(_lock);
  _socket = fd;
  _client_dropped = false;
  _out = make_monitor_info(_last_info.flags, _last_info.idle_rate, _last_info.err_data);
  _out_sent = 0;
  _flush_locked();
}

// Returns the client socket when one is connected, otherwise the listening socket, so one poll
// wakes the keyboard thread for either incoming data or a new connection.
int qorMonitorInterface::wait_handle() {
  std::lock_guard lock(_lock);
  return _socket >= 0 ? _socket : _listening_socket;
}

bool qorMonitorInterface::handle_commands() {
  int client;
  {
    std::lock_guard lock(_lock);
    if (_listening_socket < 0) return false;
    client = _socket;
  }
  if (client < 0) {
    _accept_client(); // queues and flushes the replay itself
    std::lock_guard lock(_lock);
    client = _socket;
    if (client < 0) return false;
  } else {
    std::lock_guard lock(_lock);
    _flush_locked();
  }
  std::uint8_t chunk[RECV_SIZE];
  // EAGAIN or EINTR means nothing new has arrived; commands already buffered are still parsed
  // below.
  const ssize_t n = ::recv(client, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n > 0) {
    _recv_buf.insert(_recv_buf.end(), chunk, chunk + n);
  } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    vedad_log().info("Monitor client disconnected.");
    {
      std::lock_guard lock(_lock);
      // Drops only if the client has not already been replaced or closed meanwhile, for example by
      // `close`.
      if (_socket == client) _drop_client_locked();
    }
    _recv_buf.clear();
    return false;
  }
  std::size_t pos = 0;
  bool shutdown = false;
  // Parsing stops after a SHUTDOWN; the commands behind it and any partial command stay in the
  // buffer.
  while (!shutdown && _recv_buf.size() - pos >= COMMAND_SIZE) {
    const auto c = monitor_command::parse(std::span<const std::uint8_t, 16>(_recv_buf.data() + pos, 16));
    pos += COMMAND_SIZE;
    if (c.cmd == VEDAD_MON_FLAGS) {
      vedad_log().info("Monitor command received: VEDAD_MON_FLAGS (set=0x{:08X}, clear=0x{:08X}).", c.set_mask, c.clear_mask);
      if (_flags) _flags->apply(c.set_mask, c.clear_mask);
    } else if (c.cmd == VEDAD_MON_SHUTDOWN) {
      vedad_log().info("Monitor command received: VEDAD_MON_SHUTDOWN.");
      shutdown = true;
    } else {
      vedad_log().warn("Unknown monitor command received: {}.", c.cmd);
    }
  }
  // Keeps only the unparsed tail. For example, 40 buffered bytes yield two commands and leave 8
  // bytes for the next turn.
  _recv_buf.erase(_recv_buf.begin(), _recv_buf.begin() + static_cast<std::ptrdiff_t>(pos));
  return shutdown;
}

// Resets `_client_dropped` so that the next accepted client starts with an empty queue.
void qorMonitorInterface::_drop_client_locked() {
  close_quietly(_socket);
  _client_dropped = false;
  _out.clear();
  _out_sent = 0;
}

void qorMonitorInterface::_flush_locked() {
  // Loops until everything is sent, the socket would block, or the connection fails. EINTR retries
  // the send.
  while (_socket >= 0 && !_client_dropped && _out_sent < _out.size()) {
    const ssize_t n = ::send(_socket, _out.data() + _out_sent, _out.size() - _out_sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      _out_sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break; // the client takes the rest later
    } else {
      // A broken connection: what is queued cannot be delivered. The next receive notices the end.
      _out.clear();
      _out_sent = 0;
      return;
    }
  }
  // Once fully delivered, the queue restarts empty so its buffer does not grow without end.
  if (_out_sent == _out.size()) {
    _out.clear();
    _out_sent = 0;
  }
}

void qorMonitorInterface::_send(std::vector<std::uint8_t> message) {
  std::lock_guard lock(_lock);
  if (_socket < 0 || _client_dropped) return;
  // Whole messages are queued and the queue is flushed as far as the client takes it, so the
  // client never sees a cut message, and no sender ever waits for it.
  // The limit is on what the client has left unread, not on the new message: a client that reads
  // gets any single message whole, however large (an INFO report's error data has no bound).
  if (_out.size() - _out_sent > MONITOR_QUEUE_LIMIT) {
    vedad_log().warn("Monitor client is not reading; disconnecting it.");
    ::shutdown(_socket, SHUT_RDWR);
    _client_dropped = true;
    _out.clear();
    _out_sent = 0;
    return;
  }
  // Drops the sent prefix once it is at least half the queue. For example, with 100 queued bytes
  // of which 60 are sent, 40 remain before the new message is appended.
  if (_out_sent > 0 && _out_sent >= _out.size() / 2) {
    _out.erase(_out.begin(), _out.begin() + static_cast<std::ptrdiff_t>(_out_sent));
    _out_sent = 0;
  }
  _out.insert(_out.end(), message.begin(), message.end());
  _flush_locked();
}

void qorMonitorInterface::send_open_msg(const std::filesystem::path& path, std::uint32_t mode) {
  _send(make_monitor_open(path, mode));
}

void qorMonitorInterface::send_close_msg(const std::filesystem::path& path) { _send(make_monitor_close(path)); }

// `_last_info` is stored first, so a client accepted later is replayed this report even if it
// missed the send.
void qorMonitorInterface::send_info_msg(std::uint32_t flags, std::uint32_t idle_rate, std::span<const std::uint8_t> err_data) {
  {
    std::lock_guard lock(_lock);
    _last_info.flags = flags;
    _last_info.idle_rate = idle_rate;
    _last_info.err_data.assign(err_data.begin(), err_data.end());
  }
  _send(make_monitor_info(flags, idle_rate, err_data));
}

// After this, `handle_commands` returns false at once, because the listening socket is -1.
void qorMonitorInterface::close() {
  std::lock_guard lock(_lock);
  _drop_client_locked();
  close_quietly(_listening_socket);
}

} // namespace durid
