#pragma once
// What every link does with the bytes its target sends: keep them until they make a whole
// request, cut the requests out one at a time and run them, and give the event loop a turn after
// a bounded amount of work.

#include <cstddef>
#include <memory>
#include <span>

#include "stream/protocol.hpp"

namespace durid {

class vedad_manager;

// A connection's receive buffer. Bytes are only taken out once a whole request is there, so a time
// limit or a short read never loses any. Memory follows what has arrived and goes back to the usual
// size after an outsized request.
class receive_buffer {
public:
  static constexpr std::size_t USUAL = 256 * 1024;

  // `reserve` bytes of room up front (a socket reads into all the room there is).
  explicit receive_buffer(std::size_t reserve = 0);

  std::size_t held() const { return _end - _begin; }
  byte_view view() const { return {_data.get() + _begin, held()}; }
  // Room for at least `need` more bytes after what is held: all the room there is, to read into
  // without a copy. `commit` then says how much of it arrived.
  std::span<std::uint8_t> writable(std::size_t need);
  void commit(std::size_t n) { _end += n; }
  void append(byte_view data);
  void consume(std::size_t n) { _begin += n; }
  void clear() { _begin = _end = 0; }
  // After an outsized request the memory goes back to the usual size, keeping what is held.
  void shrink_if_outsized();

private:
  void _reallocate(std::size_t capacity);

  std::unique_ptr<std::uint8_t[]> _data;
  std::size_t _capacity = 0;
  std::size_t _begin = 0;
  std::size_t _end = 0;
};

// Cuts requests out of a receive buffer and runs them, and keeps the fair-turn count: requests
// that keep arriving are served without suspending, for speed, and after a bounded amount of such
// work the loop gets a turn, so that other connections, timers and Ctrl+C are not held up by one
// busy peer.
class request_pump {
public:
  static constexpr std::size_t FAIR_TURN_REQUESTS = 2048;
  static constexpr std::size_t FAIR_TURN_BYTES = 4 << 20;

  explicit request_pump(vedad_manager& manager) : _manager(manager) {}

  struct step {
    enum class kind { served, need_more, mismatch } what;
    std::size_t need = 0; // need_more: bytes the whole request takes (a header when not yet known)
    bytes response;       // served: what goes back (may be empty)
  };
  // Runs the next whole request held in `rx` and takes it out. A protocol mismatch is logged here;
  // the bytes stay where they are for the link to drop.
  step serve_next(receive_buffer& rx);

  // True once a bounded amount of work was served since the last turn; counting starts anew.
  bool turn_due();
  // The link waited for bytes, which gave the loop its turn.
  void waited() { _served_requests = _served_bytes = 0; }
  // The link is about to wait for bytes that have not arrived: every writer takes what its stream
  // holds (a busy link wakes only the writers with a backlog).
  void before_wait();

private:
  vedad_manager& _manager;
  std::size_t _served_requests = 0;
  std::size_t _served_bytes = 0;
};

} // namespace durid
