#pragma once
// The USB link, the default one: finds the DODOR-Adevar among the attached USB devices by its
// product string, claims interface 0, keeps 32 bulk IN transfers queued, cuts what arrives into
// requests for the stream manager and sends the responses through a pool of 32 bulk OUT transfers.
// Around each connection it watches for the device leaving, reconnects (silently when the device
// stayed listed), and after a protocol mismatch waits for the device to be unplugged and plugged
// in again.
//
// Thread contract: construct, `start` and destroy on the event loop's thread. The link adds an
// event thread ("usb-poll"), where hotplug is missing a device-polling thread ("usb-monitor"), and a
// thread for the device-reset wait ("usb-reset"); none of them touches the manager.

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "links/link_settings.hpp"

namespace asio {
class io_context;
}

namespace durid {

class vedad_manager;

class vedad_server_usb {
public:
  vedad_server_usb(vedad_manager& manager, asio::io_context& loop, bool high_priority = false);
  vedad_server_usb(vedad_manager& manager, asio::io_context& loop, usb_link_settings settings);
  ~vedad_server_usb();
  vedad_server_usb(const vedad_server_usb&) = delete;
  vedad_server_usb& operator=(const vedad_server_usb&) = delete;

  // Runs connections until cancelled (the cancellation goes on to the caller) or until an error
  // escapes (after the shutdown FLAGS message and the tear-down). Never returns normally.
  asio::awaitable<void> start();

  struct state;

private:
  std::shared_ptr<state> _state;
};

// Creates the link on the running event loop with high priority off and awaits its `start`.
asio::awaitable<void> vedad_server_usb_run_supervised(vedad_manager& manager);

} // namespace durid
