#pragma once
// What each of the three links is started with. Kept apart from the links themselves, which bring
// in Asio, so that the settling of a run's settings (and its fuzz target) needs none of it.

#include <cstdint>
#include <optional>
#include <string>

#include "links/serial_port.hpp"

namespace durid {

struct socket_link_settings {
  std::string ip;                      // address to listen on, or host to connect to
  // As configured; a value outside 0..65535 fails when the link starts, and the supervision
  // routine retries, as for any listener that cannot start.
  std::int64_t port = 5050;
  bool connect_mode = false;           // true: client mode
  std::optional<std::string> connect_message; // sent after each connect (client mode); empty sends nothing
  std::uint64_t connect_time_ms = 0;   // settling time after connecting, incoming data discarded
};

struct serial_link_settings {
  std::optional<std::string> port; // as configured; absent cannot be set up
  std::int64_t baudrate = 115200;
  serial_parity parity = serial_parity::none;
  double stop_bits = 1;
  std::optional<double> connect_timeout; // seconds; absent or 0: no limit
  // A setting that cannot be a port setting at all (text where a number belongs): the port cannot
  // be set up, as with a number it refuses.
  std::optional<std::string> invalid_setting;
};

struct usb_link_settings {
  bool high_priority = false; // real-time tuning of the event thread
  // Departure detection by libusb's hotplug callback; false uses the device-polling thread, as on
  // platforms without hotplug.
  bool hotplug = true;
};

} // namespace durid
