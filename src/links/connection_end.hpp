#pragma once
// The end of one connection: the shutdown FLAGS, then the streams' clean-up and the link's close,
// in the order the link keeps. It runs once, whichever way the connection ends: `finish` on the
// usual path, the destructor on any other (an exception let through, a coroutine frame destroyed
// while it waited).

#include <functional>

#include "stream/protocol.hpp"

namespace durid {

class vedad_manager;

class connection_end {
public:
  enum class order { clean_then_close, close_then_clean };
  struct steps {
    // Sends the FLAGS at once; a failure is ignored (the peer may be gone).
    std::function<void(byte_view)> send_flags;
    std::function<void()> close;
    order sequence = order::clean_then_close;
  };

  connection_end(vedad_manager& manager, steps s) : _manager(manager), _steps(std::move(s)) {}
  ~connection_end();
  connection_end(const connection_end&) = delete;
  connection_end& operator=(const connection_end&) = delete;

  // For a link that sends the FLAGS itself, with a wait the guard cannot make: the message, which
  // the guard then does not send again.
  bytes take_flags();
  // The remaining steps. A failure of the clean-up or the close goes on to the caller (the
  // destructor swallows it); each step runs at most once either way.
  void finish();

private:
  vedad_manager& _manager;
  steps _steps;
  bool _flags_done = false;
  bool _finished = false;
};

} // namespace durid
