#pragma once
// The serial link: carries the request protocol over a serial port, synchronously on the calling
// (main) thread, which it blocks for as long as it runs. It stops on the manager's shutdown event,
// or at once on the interrupt (`keyboard_interrupt`), after its final path.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "links/link_error.hpp"
#include "links/link_settings.hpp"
#include "links/serial_port.hpp"

namespace durid {

class vedad_manager;

class vedad_server_serial {
public:
  vedad_server_serial(serial_link_settings settings, vedad_manager& manager);
  ~vedad_server_serial();
  vedad_server_serial(const vedad_server_serial&) = delete;
  vedad_server_serial& operator=(const vedad_server_serial&) = delete;

  // Opens the port (waiting for it) and serves one connection to its end. Returns at once when
  // the shutdown event comes first. Throws link_unavailable, keyboard_interrupt, or an ordinary error
  // that ended the connection (after its final path).
  void start();
  // Closes the port, ignoring errors.
  void close() noexcept;

private:
  bool _open();
  std::size_t _read(std::span<std::uint8_t> out);
  void _write(std::span<const std::uint8_t> data);

  serial_link_settings _settings;
  vedad_manager& _manager;
  std::optional<serial_port> _ser;
};

// Runs the link under supervision until the manager's shutdown event is set: a new connection
// after each one ends, 1 s later after an ordinary error. Lets link_unavailable and the interrupt through.
void vedad_server_serial_run_supervised(const serial_link_settings& settings, vedad_manager& manager);

} // namespace durid
