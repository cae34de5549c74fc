// The worker threads: a writer per recording stream, a reader per playback stream.

#include <cstring>

#include <fmt/format.h>

#include "stream/log.hpp"
#include "stream/manager.hpp"

namespace durid {

namespace fs = std::filesystem;

namespace {

constexpr auto WRITER_READ_WAIT = std::chrono::duration<double>(0.1);
constexpr auto PLAYBACK_LISTS_POLL = std::chrono::milliseconds(100);
constexpr std::size_t RECORD_HEADER_SIZE = 8;
// Whole records are gathered in user space and reach the file in writes of about this size.
constexpr std::size_t WRITE_BATCH = 1 << 20;
constexpr std::size_t READ_CHUNK = 128 * 1024;

// The writer's assembly area: [0, committed) holds whole records not yet in the file,
// [committed, filled) the bytes of records still arriving.
class assembly_buffer {
public:
  assembly_buffer() : _bytes(WRITE_BATCH + WRITE_BATCH / 4) {}

  std::size_t pending() const { return _filled - _committed; }
  const std::uint8_t* next() const { return _bytes.data() + _committed; }
  std::size_t committed() const { return _committed; }
  void commit(std::size_t n) { _committed += n; }
  void drop_pending() { _filled = _committed; }

  // Room for at least `need` more bytes after what is held; returns the free span.
  std::span<std::uint8_t> room(std::size_t need, record_output& out) {
    if (_bytes.size() - _filled < need) {
      write_out(out);
      if (_bytes.size() - _filled < need) _bytes.resize(_filled + need);
    }
    return std::span(_bytes).subspan(_filled);
  }
  void filled(std::size_t n) { _filled += n; }

  // Hands the whole records to the file and keeps the partial one at the front.
  void write_out(record_output& out) {
    if (_committed == 0) return;
    out.write_all(std::span(_bytes).first(_committed));
    std::memmove(_bytes.data(), _bytes.data() + _committed, _filled - _committed);
    _filled -= _committed;
    _committed = 0;
  }

private:
  std::vector<std::uint8_t> _bytes;
  std::size_t _committed = 0;
  std::size_t _filled = 0;
};

} // namespace

bool vedad_manager::_wait_for_playback_lists(ByteStreamBuffer& buf, const event_flag& stop_evt) const {
  for (;;) {
    {
      std::lock_guard lock(_table_lock);
      if (!_label_list.empty() && !_timestamp_boundaries.empty()) return true;
    }
    if (stop_evt.is_set() || buf.eof()) return false;
    stop_evt.wait_for(PLAYBACK_LISTS_POLL);
  }
}

void vedad_manager::_backup_existing(const fs::path& path) const {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  fs::path backup = path;
  backup += ".bak";
  if (fs::exists(fs::symlink_status(backup, ec)) && !fs::remove(backup, ec))
    vedad_log().warn("Could not delete backup file '{}.bak'.", _format_path(path));
  fs::rename(path, backup, ec);
  if (ec) vedad_log().warn("Could not create backup for existing file '{}'", _format_path(path));
}

void vedad_manager::_file_write_worker(std::uint32_t sid, std::string name, std::shared_ptr<ByteStreamBuffer> buf,
                                       std::shared_ptr<event_flag> stop_evt) {
  set_current_thread_name(fmt::format("writer-{}", sid));
  try {
    if (_playback_mode.load() && !_wait_for_playback_lists(*buf, *stop_evt)) {
      buf->cancel_writes();
      return;
    }
    const auto info = stream_info(sid);
    if (!info) {
      buf->cancel_writes();
      return;
    }
    const auto& paths = info->file_paths;

    std::vector<std::uint32_t> boundaries;
    std::uint64_t boundaries_seen = ~std::uint64_t{0};
    const auto boundary_at = [&](std::size_t i, std::uint32_t timestamp) {
      // The lists may be filled while this writer runs; take them anew when they change.
      const auto version = _boundaries_version.load(std::memory_order_acquire);
      if (version != boundaries_seen) {
        std::lock_guard lock(_table_lock);
        boundaries = _timestamp_boundaries;
        boundaries_seen = version;
      }
      return i + 1 < boundaries.size() && timestamp == boundaries[i + 1];
    };

    assembly_buffer a;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (stop_evt->is_set()) break;
      const fs::path& path = paths[i];
      _backup_existing(path);
      record_output out(path);
      std::uint64_t records_since_flush = 0;
      if (i > 0) {
        _notice("Record:   ", name, path);
        if (auto monitor = _monitor_link()) monitor->send_open_msg(path, STREAM_MODE_WRITE);
        std::lock_guard lock(_table_lock);
        if (auto it = opened_streams.find(sid); it != opened_streams.end()) it->second.file_idx = i;
      }

      bool at_boundary = false;
      for (;;) {
        // Take every whole record held; stop at a boundary or a record still arriving.
        std::size_t missing = 0;
        while (a.pending() >= RECORD_HEADER_SIZE) {
          const std::uint32_t timestamp = load_u32(a.next());
          const std::size_t record_size = RECORD_HEADER_SIZE + load_u32(a.next() + 4);
          if (boundary_at(i, timestamp)) {
            at_boundary = true;
            break;
          }
          if (a.pending() < record_size) {
            missing = record_size - a.pending();
            break;
          }
          a.commit(record_size);
          ++records_since_flush;
          if (_write_flush_records && records_since_flush >= *_write_flush_records) {
            a.write_out(out);
            out.sync(_file_sync);
            records_since_flush = 0;
          }
        }
        if (at_boundary) break;
        if (a.committed() >= WRITE_BATCH) a.write_out(out);
        if (missing == 0) missing = RECORD_HEADER_SIZE - a.pending();

        const auto got = buf->read_into(a.room(missing, out), WRITER_READ_WAIT);
        if (got.size > 0) {
          a.filled(got.size);
          continue;
        }
        if (got.ended || stop_evt->is_set()) {
          a.drop_pending(); // a partial record is never written
          break;
        }
        // Idle: let what is held reach the file.
        a.write_out(out);
      }

      a.write_out(out);
      if (_write_flush_records) out.sync(_file_sync);
      out.close();
      if (!at_boundary) break;
      if (i + 1 < paths.size()) {
        _notice("Closed:   ", name, path);
        if (auto monitor = _monitor_link()) monitor->send_close_msg(path);
      }
    }
  } catch (const std::exception& e) {
    log_failure(fmt::format("Writer {} error.", sid), e);
  }
  // Nothing drains the buffer any more: later writes must not wait for room.
  buf->cancel_writes();
}

void vedad_manager::_file_read_worker(std::uint32_t sid, [[maybe_unused]] std::string name,
                                      std::shared_ptr<ByteStreamBuffer> buf, std::shared_ptr<event_flag> stop_evt) {
  set_current_thread_name(fmt::format("reader-{}", sid));
  try {
    const auto info = stream_info(sid);
    std::vector<std::uint8_t> chunk(READ_CHUNK);
    for (const auto& path : info ? info->file_paths : std::vector<fs::path>{}) {
      if (stop_evt->is_set()) break;
      record_input in(path);
      bool file_done = false;
      while (!file_done && !stop_evt->is_set()) {
        const std::size_t n = in.read_some(chunk);
        if (n == 0) file_done = true;
        else if (!buf->write(std::span(chunk).first(n))) break; // closed while waiting for room
      }
    }
  } catch (const std::exception& e) {
    log_failure(fmt::format("Reader {} error.", sid), e);
  }
  buf->set_eof();
}

} // namespace durid
