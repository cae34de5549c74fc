#pragma once
// The socket link: carries the request protocol between the target and the stream manager over
// TCP, as a server (any number of connections sharing the manager) or as a client that connects
// out and connects again after each connection ends.
//
// Thread contract: everything runs on the event loop's thread; the coroutines run on the
// executor they are awaited from.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "links/link_settings.hpp"

namespace durid {

class vedad_manager;

class async_vedad_server_socket {
public:
  async_vedad_server_socket(socket_link_settings settings, vedad_manager& manager);
  ~async_vedad_server_socket();
  async_vedad_server_socket(const async_vedad_server_socket&) = delete;
  async_vedad_server_socket& operator=(const async_vedad_server_socket&) = delete;

  // Runs until the main task is cancelled (the cancellation goes on to the caller) or interrupted
  // (returns normally). Socket failures of the listener escape as errors.
  asio::awaitable<void> start();

  // Closes the listener, if one is open; for the supervision routine after a failure.
  void close_listener();

  struct state;

private:
  std::shared_ptr<state> _state;
};

// Runs the link under supervision: a fresh link after every ordinary failure, 1 s later.
asio::awaitable<void> vedad_server_socket_run_supervised(socket_link_settings settings, vedad_manager& manager);

} // namespace durid
