#pragma once
// The target's side of the request protocol, as the simulator and the tests speak it: a blocking
// TCP connection and the request/response calls on top of it. FLAGS messages that arrive between
// responses are collected, not lost.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qor_posix.h"
#include "stream/protocol.hpp"

namespace durid::sim {

// A connected byte stream to the server: a TCP socket, or a serial device (a real port, or the
// target's end of a pseudo-terminal). Blocking reads and writes; throws std::system_error on failures.
class link_stream {
public:
  link_stream() = default;
  explicit link_stream(int fd) : _fd(fd) {}
  ~link_stream();
  link_stream(link_stream&& o) noexcept : _fd(o._fd) { o._fd = -1; }
  link_stream& operator=(link_stream&& o) noexcept;

  static link_stream connect(const std::string& host, std::uint16_t port);
  // A serial device by path, in raw mode.
  static link_stream open_serial(const std::string& path);
  // A new pseudo-terminal: the target's end. The server's end is the returned path (its name
  // under /dev/pts); it is also linked at `link` when that is not empty.
  static link_stream open_pty(std::string& server_path, const std::string& link = "");

  void send(byte_view data);
  // Reads exactly out.size() bytes; false on an orderly end of data before the first byte.
  bool recv_exact(std::span<std::uint8_t> out);
  // True when bytes (or the end of data) can be read within `timeout_ms`.
  bool readable(int timeout_ms) const;
  void shutdown_send();
  int fd() const { return _fd; }

private:
  int _fd = -1;
};

// A listening socket that accepts the server's connection in its client mode.
class tcp_listener {
public:
  tcp_listener(const std::string& host, std::uint16_t port);
  ~tcp_listener();
  tcp_listener(const tcp_listener&) = delete;
  tcp_listener& operator=(const tcp_listener&) = delete;
  std::uint16_t port() const { return _port; }
  link_stream accept();
  // True when a connection is waiting to be accepted within `timeout_ms`.
  bool pending(int timeout_ms) const;

private:
  int _fd = -1;
  std::uint16_t _port = 0;
};

struct server_message {
  message_header header;
  bytes payload;
};

// The target's requests go through the C library that firmware links (target/), over the
// stream's descriptor: the simulator, the tests and the benchmarks exercise that library.
class target_client {
public:
  explicit target_client(link_stream stream);
  target_client(target_client&& other) noexcept;
  target_client& operator=(target_client&& other) noexcept;
  target_client(const target_client&) = delete;

  // Requests that answer: each waits for its own response.
  std::uint32_t open(const std::string& name, std::uint32_t mode); // 0 when refused
  struct read_result {
    bool end;
    bytes data;
  };
  read_result read(std::uint32_t sid, std::uint32_t size);
  std::uint32_t ping(std::uint32_t echo); // the echo word answered
  // Requests without a response.
  void write(std::uint32_t sid, byte_view data);
  void close(std::uint32_t sid);
  void info(std::uint32_t flags, std::uint32_t idle_rate, byte_view err_data = {});
  void send_raw(byte_view data) { _stream.send(data); }

  // The next message from the server; nothing when the server closed the connection.
  std::optional<server_message> next_message();
  // Takes in the FLAGS messages that have arrived, without waiting.
  void poll_flags();
  // Waits until a FLAGS message has arrived (one collected earlier counts); false at end of data.
  bool wait_flags(int timeout_ms);
  const std::vector<server_message>& flags() const { return _flags; }
  link_stream& stream() { return _stream; }

private:
  void _bind(); // points the library's context at this object's stream and flags
  static void _on_flags(void* user, std::uint32_t set_mask, std::uint32_t clear_mask);
  [[noreturn]] void _fail(int code, const char* what) const;

  link_stream _stream;
  std::vector<server_message> _flags;
  std::size_t _flags_seen = 0;
  struct binding {
    qor_posix_link link;   // first: the POSIX transport reads it through `user`
    target_client* owner;
  } _binding{};
  qor_target _lib{};
};

// Record contents for a pattern number: the i-th record of a stream, timestamp first, deterministic.
bytes make_sim_record(std::uint64_t pattern, std::uint32_t stream, std::uint32_t index, std::uint32_t size);

// Splits record-file bytes into records; false when the bytes are not whole records.
bool split_records(byte_view data, std::vector<byte_view>& records);

} // namespace durid::sim
