// Playback: the play-list step taken at the first OPEN of a playback set, the read-open, READ with
// its per-file accounting, and automatic playback sequencing.

#include <algorithm>

#include <fmt/format.h>

#include "stream/log.hpp"
#include "stream/manager.hpp"
#include "stream/paths.hpp"

namespace durid {

namespace fs = std::filesystem;

namespace {
// Longest one pass of READ's gathering loop waits for data, in seconds.
constexpr auto READ_WAIT = std::chrono::duration<double>(0.05);
// First payload allocation for a READ; larger requests grow it by doubling.
constexpr std::size_t READ_FIRST_ALLOCATION = 256 * 1024;
// Boundary recorded for a file whose first record header cannot be found.
constexpr std::uint32_t NO_BOUNDARY = 0xFFFFFFFFu;
} // namespace

// Runs at the first OPEN of a playback set. With a play list, the current step supplies the flags,
// the record directory and the labels, and a list already played out refuses. Without a list, the
// flags and `_rec_dir` stay as they are and the step index names the file.
bool vedad_manager::_prepare_playback(const std::string& name) {
  std::uint32_t set_mask = 0;
  std::uint32_t clear_mask = 0;
  if (_play_list) {
    if (_play_step_index >= _play_list->size()) {
      vedad_log().error("Open Failed. End of playlist. No more steps available for playback stream '{}'.", name);
      return false;
    }
    const play_step& step = (*_play_list)[_play_step_index];
    vedad_log().info("Playback step {}/{}{}.", _play_step_index + 1, _play_list->size(),
                     step.step.empty() ? std::string() : ": " + step.step);
    set_mask = step.setflags;
    clear_mask = step.clearflags;
    if (step.recdir && !step.recdir->empty()) {
      // A relative recdir is taken from the working directory: "out/" becomes <work_dir>/out.
      const fs::path dir = step.recdir->is_absolute() ? *step.recdir : _work_dir / *step.recdir;
      _rec_dir = without_trailing_separator(dir.lexically_normal());
    } else {
      // A step without recdir resets to the working directory, so an earlier step's directory does
      // not carry over.
      _rec_dir = _work_dir;
    }
  }
  if (set_mask != 0 || clear_mask != 0) {
    vedad_log().debug("Applying flags for playback stream '{}': set=0x{:08X}, clear=0x{:08X}.", name, set_mask, clear_mask);
    // The flags are applied before the labels are checked, so they stay applied even when this
    // OPEN is then refused.
    _flags.apply(set_mask, clear_mask);
  }
  auto labels = _create_play_label_list(name);
  if (labels.empty()) {
    // Without a list, a set after the first one reads as the end of the numbered files rather than
    // a missing first file.
    if (!_play_list && _play_step_index > 0)
      vedad_log().error("Open Failed. No more files available for playback stream '{}'.", name);
    else
      vedad_log().error("Open Failed. No files found for playback stream '{}'.", name);
    return false;
  }
  // Published under the lock because workers read the label list.
  std::lock_guard lock(_table_lock);
  _label_list = std::move(labels);
  return true;
}

std::vector<std::string> vedad_manager::_create_play_label_list(const std::string& name) const {
  // A play-list step's labels are used as given, even when empty; the caller then refuses.
  if (_play_list && _play_step_index < _play_list->size()) return (*_play_list)[_play_step_index].labels;
  // Without a list, the step index is the label: at index 2 this looks for <work_dir>/name.2.qor
  // and returns {"2"} when it exists.
  const std::string label = std::to_string(_play_step_index.load());
  std::error_code ec;
  if (fs::exists(_work_dir / (name + "." + label + ".qor"), ec)) return {label};
  return {};
}

std::optional<std::uint32_t> vedad_manager::_read_open(std::uint32_t mode, const std::string& name,
                                                      std::shared_ptr<ByteStreamBuffer> buffer) {
  // READ mode builds paths in the working directory with the plain ".qor" suffix.
  auto file_paths = _build_stream_file_paths(name, mode);
  for (const auto& path : file_paths) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      vedad_log().error("Missing file for playback stream '{}': {}", name, _format_path(path));
      return std::nullopt;
    }
  }
  // Only the set's first read stream builds the boundaries, from its own files; later streams of
  // the set reuse them.
  bool need_boundaries;
  {
    std::lock_guard lock(_table_lock);
    need_boundaries = _timestamp_boundaries.empty();
  }
  if (need_boundaries) {
    std::vector<std::uint32_t> boundaries;
    try {
      boundaries = _build_timestamp_boundaries(file_paths);
    } catch (const std::exception& e) {
      log_failure(fmt::format("Cannot open file for playback stream '{}'.", name), e);
      return std::nullopt;
    }
    std::lock_guard lock(_table_lock);
    _timestamp_boundaries = std::move(boundaries);
    _boundaries_version.fetch_add(1, std::memory_order_release);
  }

  const std::uint32_t sid = _next_stream_id();
  // A file whose size cannot be read counts as 0 bytes, that is, as already used up in
  // `_account_read`.
  auto sizes = _build_file_sizes(file_paths);
  const std::optional<fs::path> first = file_paths.empty() ? std::nullopt : std::optional(file_paths.front());
  {
    std::lock_guard lock(_table_lock);
    opened_streams[sid] = StreamInfo{name, mode, std::move(file_paths), std::move(sizes), 0};
  }
  // A failed worker start has already unfiled the stream, so the OPEN is simply refused.
  if (!_start_worker(_read_workers, &vedad_manager::_file_read_worker, sid, name, std::move(buffer))) return std::nullopt;
  if (first) {
    _notice("Playback: ", name, *first);
    if (auto monitor = _monitor_link()) monitor->send_open_msg(*first, STREAM_MODE_READ);
  }
  // Remembered so automatic playback without a play list can look for this name's next numbered
  // file.
  _last_playback_stream_name = name;
  return sid;
}

// One boundary per file, in the same order as the paths.
std::vector<std::uint32_t> vedad_manager::_build_timestamp_boundaries(const std::vector<fs::path>& file_paths) const {
  std::vector<std::uint32_t> boundaries;
  boundaries.reserve(file_paths.size());
  for (const auto& path : file_paths) {
    // The first record's timestamp; a header is enough, whether or not its data is all there.
    record_reader in(path);
    std::optional<std::uint32_t> first;
    if (const auto r = in.next()) first = r->timestamp;
    else if (in.tail()) first = in.tail()->timestamp;
    boundaries.push_back(first.value_or(NO_BOUNDARY));
  }
  return boundaries;
}

std::vector<std::uint64_t> vedad_manager::_build_file_sizes(const std::vector<fs::path>& file_paths) const {
  std::vector<std::uint64_t> sizes;
  sizes.reserve(file_paths.size());
  for (const auto& path : file_paths) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    sizes.push_back(ec ? 0 : size);
  }
  return sizes;
}

bytes vedad_manager::_read(std::uint32_t sid, std::uint32_t size) {
  {
    std::lock_guard lock(_table_lock);
    const auto it = opened_streams.find(sid);
    // An unknown id, or one not opened for reading, gets an answer with no data.
    if (it == opened_streams.end() || it->second.mode != STREAM_MODE_READ) return make_read_response(sid, false, {});
  }
  const auto slot = _read_workers.find(sid);
  if (slot == _read_workers.end()) return make_read_response(sid, false, {});
  ByteStreamBuffer& buf = *slot->second.buffer;

  // The payload starts at min(size, 256 KiB) bytes.
  bytes response(HEADER_SIZE + std::min<std::size_t>(size, READ_FIRST_ALLOCATION));
  std::size_t gathered = 0;
  bool end = false;
  if (size == 0) {
    // A probe: the end counts only once nothing is left unread.
    end = buf.ended();
  }
  while (gathered < size) {
    // Grows only when full: for a 1 MiB READ, 256 KiB full becomes 512 KiB, then 1 MiB.
    if (response.size() == HEADER_SIZE + gathered)
      response.resize(HEADER_SIZE + std::min<std::size_t>(size, 2 * gathered));
    const auto got = buf.read_into(std::span(response).subspan(HEADER_SIZE + gathered), READ_WAIT);
    if (got.size == 0) {
      // The end is reported only for a READ that gathered nothing; when data came first, a later
      // READ reports the end.
      end = gathered == 0 && got.ended;
      break;
    }
    // Accounted per chunk, so file changes are announced as their bytes pass.
    _account_read(sid, got.size);
    gathered += got.size;
  }
  response.resize(HEADER_SIZE + gathered);
  // Written into the first HEADER_SIZE bytes: command, id, end flag as 1 or 0, and the payload
  // length.
  message_header{CMD_READ, sid, end ? 1u : 0u, static_cast<std::uint32_t>(gathered)}.store(response.data());
  time_last_rw.store(_clock(), std::memory_order_relaxed);
  return response;
}

// Example: remaining [100, 50], file 0, n = 120. File 0 takes 100 and reaches 0, the index moves
// to 1 and a change is noted, then file 1 takes 20, leaving 30. Notices are sent after the lock is
// released.
void vedad_manager::_account_read(std::uint32_t sid, std::size_t n) {
  struct file_change {
    fs::path closed;
    fs::path opened;
  };
  std::vector<file_change> changes;
  std::string name;
  {
    std::lock_guard lock(_table_lock);
    const auto it = opened_streams.find(sid);
    if (it == opened_streams.end() || !it->second.remaining_file_sizes) return;
    StreamInfo& info = it->second;
    name = info.name;
    auto& remaining = *info.remaining_file_sizes;
    std::uint64_t left = n;
    while (left > 0) {
      const std::size_t f = info.file_idx;
      if (f >= info.file_paths.size()) break;
      if (remaining[f] > 0) {
        const std::uint64_t t = std::min(left, remaining[f]);
        remaining[f] -= t;
        left -= t;
      }
      // A zero-size file is passed over at once; the last file stays current after it is used up,
      // and any bytes beyond it are not counted.
      if (remaining[f] > 0) break;
      if (f + 1 >= info.file_paths.size()) break;
      info.file_idx = f + 1;
      changes.push_back({info.file_paths[f], info.file_paths[f + 1]});
    }
  }
  for (const auto& change : changes) {
    const auto monitor = _monitor_link();
    _notice("Closed:   ", name, change.closed);
    if (monitor) monitor->send_close_msg(change.closed);
    _notice("Playback: ", name, change.opened);
    if (monitor) monitor->send_open_msg(change.opened, STREAM_MODE_READ);
  }
}

bool vedad_manager::_has_next_auto_playback_step() const {
  // A next step exists only with automatic playback on and no stream open. With a list, it means
  // steps remain; without one, the last name has a next numbered file.
  if (!_flags.auto_playback() || has_open_streams()) return false;
  if (_play_list) return _play_step_index < _play_list->size();
  if (_last_playback_stream_name) return !_create_play_label_list(*_last_playback_stream_name).empty();
  return false;
}

void vedad_manager::_request_auto_playback_if_needed(std::optional<std::uint32_t> target_flags) {
  const std::uint32_t flags = target_flags.value_or(_flags.target_flags());
  // Nothing is requested while the target reports the start bit or any stream is open.
  if (flags & QOR_FLAG_MASK_START) return;
  if (has_open_streams()) return;
  if (_has_next_auto_playback_step()) {
    _flags.request_auto_playback_start();
  } else if (_flags.auto_playback() && _last_playback_stream_name) {
    if (_flags.request_auto_playback_terminate()) {
      vedad_log().info("Playback complete - no more steps remaining.");
      _note_play_done();
    }
  }
}

vedad_manager::play_outcome vedad_manager::play_run_outcome() const {
  // A failure outranks completion.
  if (_play_failed.load()) return play_outcome::failed;
  return _play_done ? play_outcome::complete : play_outcome::running;
}

void vedad_manager::_note_play_done() {
  // Whichever of done or failed comes first is final.
  if (_play_done || _play_failed.load()) return;
  _play_done = true;
  if (_exit_when_done) vedad_log().info("Play list complete; stopping.");
}

void vedad_manager::_note_play_failure(const std::string& why) {
  // The failure is recorded whenever play is not done; it is logged and stops the program only in
  // an unattended run not already shut down, and only the first time.
  if (_play_done.load() || _play_failed.exchange(true) || !_exit_when_done || _shut_down.load()) return;
  vedad_log().error("Playback step {} failed: {}; stopping.", _play_step_index.load() + 1, why);
  _request_stop();
}

void vedad_manager::_request_stop() {
  // Acts once, and only in an unattended run; `shutdown_requested` is raised before the program's
  // own stop function is called.
  if (!_exit_when_done || _stop_requested.exchange(true)) return;
  shutdown_requested.set();
  if (_request_stop_fn) _request_stop_fn();
}

} // namespace durid
