#include "stream/record_splitter.hpp"

#include <algorithm>

namespace durid {

namespace {

constexpr auto WRITER_READ_WAIT = std::chrono::duration<double>(0.1);
// How far one pass looks into the held bytes before it hands them to the file.
constexpr std::size_t WRITE_BATCH = 8 << 20;
constexpr std::size_t PARTIAL_STEP = 1 << 20;
constexpr std::size_t PARTIAL_KEEP = 8 << 20;

} // namespace

record_splitter::record_splitter(ByteStreamBuffer& buf, const event_flag& stop, settings s)
    : _buf(buf), _stop(stop), _settings(std::move(s)) {}

bool record_splitter::write_file(std::size_t i, record_output& out) {
  _since_sync = 0;
  outcome o = outcome::more;
  while (o == outcome::more) o = _partial.empty() ? _from_buffer(i, out) : _from_partial(i, out);
  if (_settings.flush_every) out.sync(_settings.file_sync);
  return o == outcome::boundary;
}

bool record_splitter::_boundary_at(std::size_t i, std::uint32_t timestamp) {
  // The lists may be filled while the stream records; take them anew when they change.
  if (const auto version = _settings.boundaries.version(); version != _boundaries_seen) {
    _boundaries = _settings.boundaries.take();
    _boundaries_seen = version;
  }
  return i + 1 < _boundaries.size() && timestamp == _boundaries[i + 1];
}

void record_splitter::_sync(record_output& out) {
  out.sync(_settings.file_sync);
  _since_sync = 0;
}

// A record that was not all there (split over WRITEs, or over the end of the ring), assembled here.
record_splitter::outcome record_splitter::_from_partial(std::size_t i, record_output& out) {
  std::size_t need = RECORD_HEADER_SIZE - std::min(_partial.size(), RECORD_HEADER_SIZE);
  if (need == 0) {
    const record_header header = parse_record_header(_partial);
    if (_boundary_at(i, header.timestamp)) return outcome::boundary;
    need = RECORD_HEADER_SIZE + header.size - _partial.size();
  }
  if (need == 0) {
    out.write_all(_partial);
    _partial.clear();
    // An outsized record's room is given back rather than kept for the rest of the stream.
    if (_partial.capacity() > PARTIAL_KEEP) bytes().swap(_partial);
    if (_counted()) _sync(out);
    return outcome::more;
  }
  // The record's size is only announced: hold what has arrived, growing a step at a time.
  const std::size_t held = _partial.size();
  _partial.resize(held + std::min(need, PARTIAL_STEP));
  const auto got = _buf.read_into(std::span(_partial).subspan(held), WRITER_READ_WAIT);
  _partial.resize(held + got.size);
  if (got.size == 0 && (got.ended || _stop.is_set())) {
    _partial.clear(); // a partial record is never written
    return outcome::ended;
  }
  return outcome::more;
}

// Whole records go to the file straight from the stream buffer, in batches.
record_splitter::outcome record_splitter::_from_buffer(std::size_t i, record_output& out) {
  std::span<const std::uint8_t> view;
  const auto got = _buf.peek(view, WRITER_READ_WAIT);
  if (got.size == 0) {
    if (got.ended || _stop.is_set()) return outcome::ended;
    _buf.give_back_idle_room(); // the stream went quiet for a wait
    return outcome::more;
  }
  std::size_t pos = 0;
  bool at_boundary = false, sync_due = false, whole = true;
  while (pos < WRITE_BATCH) {
    if (view.size() - pos < RECORD_HEADER_SIZE) {
      whole = pos == view.size();
      break;
    }
    const record_header header = parse_record_header(view.subspan(pos));
    if (_boundary_at(i, header.timestamp)) {
      at_boundary = true;
      break;
    }
    const std::size_t record_size = RECORD_HEADER_SIZE + std::size_t{header.size};
    if (view.size() - pos < record_size) {
      whole = false;
      break;
    }
    pos += record_size;
    if (_counted()) {
      sync_due = true;
      break;
    }
  }
  if (pos > 0) {
    out.write_all(view.first(pos));
    _buf.consume(pos);
  }
  if (sync_due) {
    _sync(out);
  } else if (at_boundary) {
    return outcome::boundary;
  } else if (!whole) {
    _partial.assign(view.begin() + static_cast<std::ptrdiff_t>(pos), view.end());
    _buf.consume(_partial.size());
  }
  return outcome::more;
}

} // namespace durid
