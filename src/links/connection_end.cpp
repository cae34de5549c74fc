#include "links/connection_end.hpp"

#include "stream/manager.hpp"

namespace durid {

connection_end::~connection_end() {
  try {
    finish();
  } catch (...) {
    // Nothing left to tell it to; the steps that could run have run.
  }
}

bytes connection_end::take_flags() {
  _flags_done = true;
  return _manager.get_shutdown_flags();
}

void connection_end::finish() {
  if (_finished) return;
  _finished = true;
  if (!_flags_done) {
    _flags_done = true;
    try {
      if (_steps.send_flags) _steps.send_flags(_manager.get_shutdown_flags());
    } catch (...) {
      // The peer may be gone; the streams are closed all the same.
    }
  }
  const auto close = [this] {
    if (_steps.close) _steps.close();
  };
  if (_steps.sequence == order::close_then_clean) {
    try {
      close();
    } catch (...) {
      _manager.clean();
      throw;
    }
    _manager.clean();
  } else {
    try {
      _manager.clean();
    } catch (...) {
      close();
      throw;
    }
    close();
  }
}

} // namespace durid
