// The worker threads: a writer per recording stream, a reader per playback stream.

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "stream/log.hpp"
#include "stream/manager.hpp"
#include "stream/record_splitter.hpp"

namespace durid {

namespace fs = std::filesystem;

namespace {

constexpr auto PLAYBACK_LISTS_POLL = std::chrono::milliseconds(100);
constexpr std::size_t READ_CHUNK = 128 * 1024;
// How far a played stream's reader runs ahead of the READs: enough to keep the file and the link
// busy at once (see bench_socket_link), not the whole buffer, which would hold up to its capacity
// of every played file in memory.
constexpr std::size_t PLAYBACK_READ_AHEAD = 8 << 20;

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

    record_splitter records(*buf, *stop_evt,
                            {_write_flush_records, _file_sync,
                             {[this] { return _boundaries_version.load(std::memory_order_acquire); },
                              [this] {
                                std::lock_guard lock(_table_lock);
                                return _timestamp_boundaries;
                              }}});
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (stop_evt->is_set()) break;
      const fs::path& path = paths[i];
      _backup_existing(path);
      record_output out(path);
      if (i > 0) {
        _notice("Record:   ", name, path);
        if (auto monitor = _monitor_link()) monitor->send_open_msg(path, STREAM_MODE_WRITE);
        std::lock_guard lock(_table_lock);
        if (auto it = opened_streams.find(sid); it != opened_streams.end()) it->second.file_idx = i;
      }
      const bool at_boundary = records.write_file(i, out);
      out.close();
      if (!at_boundary) break;
      if (i + 1 < paths.size()) {
        _notice("Closed:   ", name, path);
        if (auto monitor = _monitor_link()) monitor->send_close_msg(path);
      }
    }
  } catch (const std::exception& e) {
    // Release the request path before saying so: once the line is out, WRITEs are dropped.
    buf->cancel_writes();
    log_failure(fmt::format("Writer {} error.", sid), e);
    if (_playback_mode) _note_play_failure(fmt::format("writer {} failed", sid));
  }
  // Nothing drains the buffer any more: later writes must not wait for room.
  buf->cancel_writes();
}

void vedad_manager::_file_read_worker(std::uint32_t sid, [[maybe_unused]] std::string name,
                                      std::shared_ptr<ByteStreamBuffer> buf, std::shared_ptr<event_flag> stop_evt) {
  set_current_thread_name(fmt::format("reader-{}", sid));
  try {
    // Taken before this thread delivers a byte, so the sizes are still those measured at OPEN.
    const auto info = stream_info(sid);
    const auto& paths = info ? info->file_paths : std::vector<fs::path>{};
    bool closed = false;
    for (std::size_t i = 0; i < paths.size() && !closed && !stop_evt->is_set(); ++i) {
      const fs::path& path = paths[i];
      // Each file plays as it was at OPEN: READ reports its file changes by those sizes, and a
      // file cut short must not let the next file's bytes run on into a half record.
      const std::uint64_t size = info->remaining_file_sizes ? (*info->remaining_file_sizes)[i] : 0;
      record_input in(path);
      // The file is read straight into the stream buffer's free room, a chunk at a time.
      for (std::uint64_t got = 0; got < size && !stop_evt->is_set();) {
        const auto room = buf->writable(static_cast<std::size_t>(std::min<std::uint64_t>(READ_CHUNK, size - got)),
                                        PLAYBACK_READ_AHEAD);
        if (room.empty()) { // closed while waiting for room
          closed = true;
          break;
        }
        std::size_t n = 0;
        try {
          n = in.read_some(room);
        } catch (...) {
          buf->commit(0);
          throw;
        }
        buf->commit(n);
        got += n;
        if (n == 0)
          throw std::runtime_error(fmt::format("'{}' ended after {} of its {} bytes: it was cut short while playing",
                                               path.string(), got, size));
      }
    }
  } catch (const std::exception& e) {
    log_failure(fmt::format("Reader {} error.", sid), e);
    _note_play_failure(fmt::format("reader {} failed", sid));
  }
  buf->set_eof();
}

} // namespace durid
