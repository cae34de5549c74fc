#pragma once
// The monitor link: one local client (an IDE extension, or vedad-monitor) on 127.0.0.1 follows the
// record files that open and close and the target's status reports, and can set or clear flags
// and end the program. No thread of its own: the keyboard thread polls it.
// Thread contract: `handle_commands` on the keyboard thread; the sends from any thread; `close`
// once, after the keyboard thread has stopped.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <vector>

#include "stream/companions.hpp"

namespace durid {

class qorFlags;

inline constexpr std::uint32_t VEDAD_MON_OPEN = 1;
inline constexpr std::uint32_t VEDAD_MON_CLOSE = 2;
inline constexpr std::uint32_t VEDAD_MON_FLAGS = 6;
inline constexpr std::uint32_t VEDAD_MON_INFO = 7;
inline constexpr std::uint32_t VEDAD_MON_SHUTDOWN = 8;

// Bytes a client has left unread that are kept for it; a message that finds more than this
// queued drops the client instead.
inline constexpr std::size_t MONITOR_QUEUE_LIMIT = 4u << 20;

// One client command (always 16 bytes), decoded.
struct monitor_command {
  std::uint32_t cmd = 0;
  std::uint32_t set_mask = 0;
  std::uint32_t clear_mask = 0;
  static monitor_command parse(std::span<const std::uint8_t, 16> raw);
};

// A client command, as it goes on the wire.
std::vector<std::uint8_t> make_monitor_command(std::uint32_t cmd, std::uint32_t set_mask = 0, std::uint32_t clear_mask = 0);

// The notices, as they go on the wire.
std::vector<std::uint8_t> make_monitor_open(const std::filesystem::path& path, std::uint32_t mode);
std::vector<std::uint8_t> make_monitor_close(const std::filesystem::path& path);
std::vector<std::uint8_t> make_monitor_info(std::uint32_t flags, std::uint32_t idle_rate, std::span<const std::uint8_t> err_data);

// A notice as a client reads it.
struct monitor_notice {
  std::uint32_t cmd = 0;                 // VEDAD_MON_OPEN, VEDAD_MON_CLOSE or VEDAD_MON_INFO
  std::string path;                      // open and close; decoded leniently
  std::uint32_t mode = 0;                // open
  std::uint32_t flags = 0;               // info
  std::uint32_t idle_rate = 0;           // info
  std::vector<std::uint8_t> err_data;    // info
};
// The bytes the notice at the start of `data` takes, as far as `data` tells: first a header, then
// (open and close) the path's length field, then all of it; a reader asks for that much more until
// the figure stops growing. Throws std::runtime_error for a notice code nobody sends.
std::size_t monitor_notice_size(std::span<const std::uint8_t> data);
// The notice `data` holds, whole: `monitor_notice_size(data) == data.size()`.
monitor_notice parse_monitor_notice(std::span<const std::uint8_t> data);

class qorMonitorInterface final : public monitor_companion {
public:
  // Listens on 127.0.0.1:port (none for port 0). Throws std::system_error when it cannot.
  qorMonitorInterface(std::uint16_t port, qorFlags* flags = nullptr);
  // Listens on a port of the system's choosing (for tests: no free port to guess and race for).
  struct any_port_t {};
  static constexpr any_port_t any_port{};
  qorMonitorInterface(any_port_t, qorFlags* flags = nullptr);
  // The port it listens on; 0 for none.
  std::uint16_t port() const { return _port; }
  ~qorMonitorInterface() override;
  qorMonitorInterface(const qorMonitorInterface&) = delete;
  qorMonitorInterface& operator=(const qorMonitorInterface&) = delete;

  bool handle_commands() override;
  int wait_handle() override;
  void send_open_msg(const std::filesystem::path& path, std::uint32_t mode) override;
  void send_close_msg(const std::filesystem::path& path) override;
  void send_info_msg(std::uint32_t flags, std::uint32_t idle_rate, std::span<const std::uint8_t> err_data) override;
  void close() override;

private:
  void _accept_client();
  void _send(std::vector<std::uint8_t> message);
  // Under the lock: hands queued bytes to the client as far as it takes them, without waiting.
  void _flush_locked();
  void _drop_client_locked();

  void _listen(std::uint16_t port);

  std::uint16_t _port = 0;
  qorFlags* const _flags;
  std::mutex _lock;
  std::vector<std::uint8_t> _recv_buf; // keyboard thread only
  struct {
    std::uint32_t flags = 0;
    std::uint32_t idle_rate = 0;
    std::vector<std::uint8_t> err_data;
  } _last_info;
  int _listening_socket = -1;
  int _socket = -1;
  // A client dropped by a sender is only shut down there: the keyboard thread, which may be
  // receiving on it, closes it when it sees the end, so its descriptor is never reused meanwhile.
  bool _client_dropped = false;
  std::vector<std::uint8_t> _out; // queued for the client: whole messages only, never cut
  std::size_t _out_sent = 0;
};

} // namespace durid
