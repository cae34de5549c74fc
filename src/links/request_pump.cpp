/*
 * Holds a connection's incoming bytes in one block whose held part runs from _begin to _end, and
 * runs the whole requests found there. A link reads into writable, reports the count with commit,
 * then calls serve_next until it needs more bytes. The pump counts the work it serves so that
 * turn_due can give the loop a turn, and before_wait wakes every writer.
 */
#include "links/request_pump.hpp"

#include <algorithm>
#include <cstring>

#include "stream/log.hpp"
#include "stream/manager.hpp"

namespace durid {

receive_buffer::receive_buffer(std::size_t reserve) {
  if (reserve != 0) _reallocate(reserve);
}

void receive_buffer::_reallocate(std::size_t capacity) {
  // Not zeroed: every byte is written by a read before it is looked at.
  auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  if (held() != 0) std::memcpy(fresh.get(), _data.get() + _begin, held());
  _end = held();
  _begin = 0;
  _data = std::move(fresh);
  _capacity = capacity;
}

std::span<std::uint8_t> receive_buffer::writable(std::size_t need) {
  // An empty buffer starts again at offset 0, so a buffer that has been drained neither grows nor
  // moves bytes.
  if (_begin == _end) _begin = _end = 0;
  if (_capacity - _end < need) {
    // There is room once the held bytes slide to the front, so they are moved instead of copied
    // into a new block. For example, with 256 KiB capacity, 200 KiB consumed and 10 KiB held, a
    // need of 100 KiB fits after the move.
    if (_capacity - held() >= need) {
      std::memmove(_data.get(), _data.get() + _begin, held());
      _end = held();
      _begin = 0;
    } else {
      // The new size is at least double the old one, so a large request costs few copies. For
      // example, with capacity 0 and a need of 16384, the new size is 16384.
      _reallocate(std::max(held() + need, 2 * _capacity));
    }
  }
  return {_data.get() + _end, _capacity - _end};
}

void receive_buffer::append(byte_view data) {
  if (data.empty()) return;
  std::memcpy(writable(data.size()).data(), data.data(), data.size());
  commit(data.size());
}

void receive_buffer::shrink_if_outsized() {
  // The buffer shrinks only when it is over four times the usual size and holds at most half of
  // it. For example, a 2 MiB block holding 100 KiB goes back to 256 KiB.
  if (_capacity <= 4 * USUAL || held() > USUAL / 2) return;
  _reallocate(USUAL);
}

request_pump::step request_pump::serve_next(receive_buffer& rx) {
  const frame f = frame_request(rx.view());
  switch (f.what) {
  case frame::kind::need_more:
    // More may be at hand already: only a writer with a backlog is worth waking yet.
    _manager.wake_backlogged_writers();
    // The need is never less than a header, so the link reads at least that much before it tries
    // again.
    return {step::kind::need_more, std::max(f.size, HEADER_SIZE), {}};
  case frame::kind::bad_command:
    _manager.wake_writers();
    vedad_log().error("{}", PROTOCOL_MISMATCH_MESSAGE);
    return {step::kind::mismatch, 0, {}};
  case frame::kind::request: break;
  }
  // The request runs while its bytes are still held and is taken out only afterwards, so the view
  // passed in stays valid for the whole call.
  bytes response = _manager.execute_request(rx.view().first(f.size), vedad_manager::wake::batched);
  rx.consume(f.size);
  ++_served_requests;
  _served_bytes += f.size + response.size();
  return {step::kind::served, 0, std::move(response)};
}

void request_pump::before_wait() { _manager.wake_writers(); }

bool request_pump::turn_due() {
  if (_served_requests < FAIR_TURN_REQUESTS && _served_bytes < FAIR_TURN_BYTES) return false;
  _manager.wake_backlogged_writers();
  waited();
  return true;
}

} // namespace durid
