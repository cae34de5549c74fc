/*
 * Carries out the target's requests: `execute_request` parses the header and hands OPEN, CLOSE,
 * WRITE, READ, PING and INFO to their handlers, with playback-only steps living beside them. An
 * OPEN checks the name, reserves a buffer, files a `StreamInfo` under `_table_lock` and starts one
 * worker thread that shares the buffer and a stop flag; CLOSE stops and joins that worker and
 * unfiles the stream. When the last open stream of a set closes, the label and boundary lists are
 * cleared, so the next set's first OPEN chooses them afresh. The constructor starts the status
 * bar, monitor and control input in that order. `shutdown` stops them in reverse order and then
 * closes the remaining streams through `clean`.
 */
#include "stream/manager.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

#include <time.h>

#include <fmt/format.h>
#include <fmt/std.h>

#include "stream/log.hpp"
#include "stream/paths.hpp"

namespace durid {

namespace fs = std::filesystem;

namespace {

// Minimum spacing, in seconds of `_clock`, between two asynchronous FLAGS messages; calls closer
// together than this get nothing.
constexpr double ASYNC_FLAGS_INTERVAL = 0.1;
// How long `shutdown` waits for the control input to report it has stopped before it goes on to
// the monitor.
constexpr auto CONTROL_INPUT_STOP_WAIT = std::chrono::duration<double>(2.0);

// An empty path becomes "." so later joins always have a base; "logs/./" normalises to "logs/" and
// then loses its separator to become "logs".
fs::path normalise(const fs::path& p) {
  return without_trailing_separator(p.empty() ? fs::path(".") : p.lexically_normal());
}

// Characters a stream name may not hold: they would change the record file's path or break it.
bool is_forbidden_name_char(unsigned char c) {
  // Only bytes 0x00 to 0x0F and DEL are refused here; bytes 0x80 and above pass, so the multi-byte
  // sequences of a valid UTF-8 name stay allowed.
  if (c <= 0x0F || c == 0x7F) return true;
  return std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos;
}

// Release paths swallow what goes wrong there.
template <class F>
void quietly(F&& f) {
  // Catches every exception type, so a companion that throws while stopping cannot skip the
  // cleanup steps after it.
  try {
    f();
  } catch (...) {
  }
}

} // namespace

namespace {

// Seconds since the epoch on the coarse real-time clock, as `read_clock` (clock_gettime) reports it.
template <class Reading>
double coarse_seconds(int (*read_clock)(clockid_t, Reading*)) {
  Reading now{};
  read_clock(CLOCK_REALTIME_COARSE, &now);
  // Example: tv_sec 1000 and tv_nsec 250000000 give 1000.25 seconds.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

} // namespace

double system_wall_clock() {
  // Read on every WRITE and READ and for every FLAGS decision, which need tenths of a second: the
  // coarse clock costs a few nanoseconds where the precise one costs tens, a good part of what
  // a small record costs on the request path.
  return coarse_seconds(::clock_gettime);
}

// `time_last_rw` is declared before `_clock` and so is initialised first; that is why it reads
// `s.clock` and not the member. An empty play list is kept as no list at all, so
// `play_steps_total` reports 0.
vedad_manager::vedad_manager(manager_settings s)
    : time_last_rw(s.clock()),
      _clock(std::move(s.clock)),
      _file_sync(std::move(s.file_sync)),
      _work_dir(normalise(s.work_dir)),
      _rec_dir(_work_dir),
      _play_list(s.play_list && !s.play_list->empty() ? std::move(s.play_list) : std::nullopt),
      _mon_port(s.mon_port),
      _write_flush_records(s.write_flush_records),
      _stream_buffer_size(s.stream_buffer_size),
      _flags(s.auto_playback),
      _exit_when_done(s.exit_when_done),
      _request_stop_fn(std::move(s.request_stop)) {
  // The status bar starts outside the try block, but the catch still stops it when a later
  // companion fails to start.
  _status = s.status_bar_factory.make(s.defaults.status_bar, *this);
  try {
    // The monitor starts only for a given, nonzero port; otherwise `_monitor` stays null.
    if (_mon_port && *_mon_port != 0)
      _monitor = s.monitor_factory.make(s.defaults.monitor, *_mon_port, _flags);
    if (!s.control_input_factory.is_disabled()) {
      vedad_log().info("VEDAD command input: R=Record, P=playback, S/s=stop, T/t=reset, X/x=exit, "
                       "A-H=set flags 0-7, a-h=clear flags 0-7.");
      // The control input gets the flag register, a raw pointer to the monitor (null without one)
      // and `shutdown_requested`.
      _ctrl_input = s.control_input_factory.make(s.defaults.control_input, _flags, _monitor.get(), shutdown_requested);
    }
  } catch (...) {
    // The companions already running must not outlive a manager that never came to be.
    if (_monitor) quietly([&] { _monitor->close(); });
    if (_status) quietly([&] { _status->stop(); });
    // Rethrown so construction fails; the destructor never runs for a half-built object, which is
    // why the cleanup above is done by hand.
    throw;
  }
  // The first FLAGS message therefore comes no sooner than 0.1 s after construction.
  _last_async_time = _clock();
}

vedad_manager::~vedad_manager() {
  // Destroying a joinable `std::thread` terminates the program, so any workers still running are
  // joined through `shutdown` here; an explicit earlier `shutdown` is not repeated.
  if (!_shut_down) shutdown();
}

bytes vedad_manager::execute_request(byte_view buf, wake w) {
  // A buffer shorter than a header cannot be parsed; the request gets an empty response.
  if (buf.size() < HEADER_SIZE) {
    vedad_log().error("{}", PROTOCOL_MISMATCH_MESSAGE);
    return {};
  }
  const auto h = message_header::parse(buf);
  // The payload is clipped to the bytes actually present: a header length of 100 with only 40
  // bytes after the header gives a 40-byte payload.
  const byte_view payload = buf.subspan(HEADER_SIZE, std::min<std::size_t>(h.length, buf.size() - HEADER_SIZE));
  switch (h.cmd) {
  case CMD_OPEN: {
    // Trailing NULs are stripped, so "cam\0\0" becomes "cam"; a NUL inside the name stays and is
    // later refused as a forbidden character.
    std::string name(reinterpret_cast<const char*>(payload.data()), payload.size());
    while (!name.empty() && name.back() == '\0') name.pop_back();
    auto response = _open(h.word2, name);
    // `_open` builds every refusal with stream id 0, and that id is read back here. A refused OPEN
    // during playback counts as a failed step.
    if (_playback_mode && load_u32(response.data() + 4) == 0)
      _note_play_failure(fmt::format("the OPEN of stream '{}' was refused", name));
    return response;
  }
  // `word1` carries the stream id; `word2` carries the mode for OPEN, the size for READ and the
  // idle rate for INFO.
  case CMD_CLOSE: return _close(h.word1);
  case CMD_WRITE: return _write(h.word1, payload, w);
  case CMD_READ: return _read(h.word1, h.word2);
  case CMD_PING: return _pingServer(h.word1);
  case CMD_INFO: return _info(h.word1, h.word2, payload);
  default:
    vedad_log().error("{}", PROTOCOL_MISMATCH_MESSAGE);
    return {};
  }
}

// Example: with work dir /data, /data/rec/a.0.qor shows as "rec/a.0.qor", while /tmp/x shows as
// "/tmp/x" because its relative form would start with "..". An empty relative path (different
// roots) also falls back to the absolute form.
std::string vedad_manager::_format_path(const fs::path& p) const {
  std::error_code ec;
  const fs::path abs = fs::absolute(p, ec).lexically_normal();
  const fs::path base = fs::absolute(_work_dir, ec).lexically_normal();
  const fs::path rel = abs.lexically_relative(base);
  if (!rel.empty() && *rel.begin() != "..") return rel.string();
  return abs.string();
}

// Example: name "cam", label "3". Outside playback a recording goes to <rec_dir>/cam.3.qor; during
// playback it goes to cam.3.p.qor, apart from the cam.3.qor being played from the working
// directory.
fs::path vedad_manager::_make_qor_file_path(const std::string& name, const std::string& label, std::uint32_t mode) const {
  const bool recording = mode == STREAM_MODE_WRITE;
  const char* suffix = recording && _playback_mode.load() ? ".p.qor" : ".qor";
  return (recording ? _rec_dir : _work_dir) / (name + "." + label + suffix);
}

// One path per label, in label order; callers take the first as the stream's first file.
std::vector<fs::path> vedad_manager::_build_stream_file_paths(const std::string& name, std::uint32_t mode) const {
  std::vector<fs::path> paths;
  paths.reserve(_label_list.size());
  for (const auto& label : _label_list) paths.push_back(_make_qor_file_path(name, label, mode));
  return paths;
}

// Pre-increment makes ids start at 1, leaving 0 to mark a refusal in OPEN responses.
std::uint32_t vedad_manager::_next_stream_id() {
  std::lock_guard lock(_manager_lock);
  return ++_stream_id;
}

// A failed reservation is logged here and returned as null; `_open` then refuses without having
// filed anything.
std::shared_ptr<ByteStreamBuffer> vedad_manager::_reserve_buffer(const std::string& name) const {
  try {
    return std::make_shared<ByteStreamBuffer>(_stream_buffer_size);
  } catch (const std::exception& e) {
    log_failure(fmt::format("Cannot open stream '{}': its buffer cannot be reserved.", name), e);
    return nullptr;
  }
}

// `std::thread` copies its arguments, so the worker holds its own references to the buffer and
// stop flag. These stay valid after `_close` extracts the slot.
bool vedad_manager::_start_worker(std::map<std::uint32_t, worker_slot>& workers, worker_body body, std::uint32_t sid,
                                  const std::string& name, std::shared_ptr<ByteStreamBuffer> buffer) {
  worker_slot slot;
  slot.buffer = std::move(buffer);
  slot.stop = std::make_shared<event_flag>();
  try {
    // A failed thread start removes the already filed stream; the buffer goes with the local slot.
    slot.thread = std::thread(body, this, sid, name, slot.buffer, slot.stop);
  } catch (const std::exception& e) {
    log_failure(fmt::format("Cannot open stream '{}': its worker thread cannot be started.", name), e);
    std::lock_guard lock(_table_lock);
    opened_streams.erase(sid);
    return false;
  }
  // Stored only once the thread runs, so no map entry is ever left without a thread.
  workers.emplace(sid, std::move(slot));
  return true;
}

// The copy is taken under the lock, so the caller's monitor stays alive even if `shutdown` moves
// it out at the same time.
std::shared_ptr<monitor_companion> vedad_manager::_monitor_link() const {
  std::lock_guard lock(_table_lock);
  return _monitor;
}

void vedad_manager::_notice(std::string_view prefix, const std::string& name, const fs::path& path) const {
  vedad_log().info("{}{} ({})", prefix, name, _format_path(path));
}

bool vedad_manager::has_open_streams() const {
  std::lock_guard lock(_table_lock);
  return !opened_streams.empty();
}

std::optional<StreamInfo> vedad_manager::stream_info(std::uint32_t sid) const {
  std::lock_guard lock(_table_lock);
  const auto it = opened_streams.find(sid);
  if (it == opened_streams.end()) return std::nullopt;
  return it->second;
}

// Checks run in order: valid UTF-8, non-empty name without forbidden characters, name not already
// open, then a buffer reserved. Only after that are the mode, labels and files settled.
bytes vedad_manager::_open(std::uint32_t mode, const std::string& name) {
  const bytes refused = make_open_response(0, mode);
  if (!is_valid_utf8(name)) {
    vedad_log().info("Invalid stream name: {}.", decode_utf8_lossy(name));
    return refused;
  }
  // Example: "a/b" is refused because '/' would put the record file in a subdirectory.
  if (name.empty() || std::any_of(name.begin(), name.end(), [](char c) { return is_forbidden_name_char(static_cast<unsigned char>(c)); })) {
    vedad_log().info("Invalid stream name: {}.", name);
    return refused;
  }
  bool table_empty;
  {
    std::lock_guard lock(_table_lock);
    // Names are unique across all open streams, whatever their modes.
    const bool clash = std::any_of(opened_streams.begin(), opened_streams.end(),
                                   [&](const auto& entry) { return entry.second.name == name; });
    if (clash) {
      vedad_log().info("Stream '{}' is already opened, cannot open again.", name);
      return refused;
    }
    table_empty = opened_streams.empty();
  }
  // Reserved before anything is filed, so a refusal leaves no half-opened stream behind.
  auto buffer = _reserve_buffer(name);
  if (!buffer) return refused;
  // Playback mode is read from the flags only when no stream is open, so one set keeps one mode
  // until its last stream closes.
  if (table_empty) _playback_mode = _flags.playback_mode();

  // The first OPEN of a playback set (no labels yet) picks the step and labels; later OPENs of the
  // set reuse them.
  if (_playback_mode && _label_list.empty()) {
    if (!_prepare_playback(name)) return refused;
  } else if (!_playback_mode && mode == STREAM_MODE_READ) {
    vedad_log().info("Cannot open stream '{}' for playback. Playback mode is not enabled.", name);
    return refused;
  }

  // Every mode other than WRITE takes the read path.
  if (mode != STREAM_MODE_WRITE) {
    const auto sid = _read_open(mode, name, std::move(buffer));
    return sid ? make_open_response(*sid, mode) : refused;
  }

  // The first write stream of a recording set picks one label for the whole set. Example: if
  // cam.0.qor and cam.1.qor exist, the index is 2. Later sets in the same run take the previous
  // index plus one without probing the disk.
  if (_label_list.empty() && !_playback_mode) {
    std::uint64_t index = 0;
    if (_rec_index) {
      index = *_rec_index + 1;
    } else {
      std::error_code ec;
      while (fs::exists(_make_qor_file_path(name, std::to_string(index), STREAM_MODE_WRITE), ec)) ++index;
    }
    _rec_index = index;
    std::lock_guard lock(_table_lock);
    _label_list.push_back(std::to_string(index));
  }
  auto file_paths = _build_stream_file_paths(name, STREAM_MODE_WRITE);
  // Every path is built in the same directory, so the first file's parent stands for all of them.
  const fs::path dir = file_paths.front().parent_path();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    vedad_log().error("Recording directory does not exist for stream '{}': {}", name, _format_path(dir));
    return refused;
  }
  const std::uint32_t sid = _next_stream_id();
  const fs::path first = file_paths.front();
  {
    std::lock_guard lock(_table_lock);
    // Filed before the worker starts, so the worker finds its entry; `_start_worker` unfiles it
    // again on failure.
    opened_streams[sid] = StreamInfo{name, mode, std::move(file_paths), std::nullopt, 0};
  }
  // Logged before the writer starts, so that its backup warnings follow the line they belong to.
  _notice("Record:   ", name, first);
  if (!_start_worker(_write_workers, &vedad_manager::_file_write_worker, sid, name, std::move(buffer))) return refused;
  if (auto monitor = _monitor_link()) monitor->send_open_msg(first, STREAM_MODE_WRITE);
  return make_open_response(sid, mode);
}

// Stops the stream's worker, unfiles it, and when it was the set's last stream ends the set.
bytes vedad_manager::_close(std::uint32_t sid) {
  std::string name;
  {
    std::lock_guard lock(_table_lock);
    const auto it = opened_streams.find(sid);
    if (it == opened_streams.end()) {
      vedad_log().info("Cannot close stream {}: not open.", sid);
      return {};
    }
    name = it->second.name;
  }

  // Reports the file the stream is on now; for a read stream that is the index `_account_read` has
  // advanced to.
  const auto closed_notice = [&] {
    const auto info = stream_info(sid);
    if (info && info->file_idx < info->file_paths.size()) {
      const fs::path& path = info->file_paths[info->file_idx];
      _notice("Closed:   ", name, path);
      if (auto monitor = _monitor_link()) monitor->send_close_msg(path);
    }
  };

  // For a writer, the end mark comes first and `join` waits until the writer has returned after
  // it. The stop flag is raised only afterwards.
  if (auto node = _write_workers.extract(sid)) {
    worker_slot& slot = node.mapped();
    slot.buffer->set_eof();
    if (slot.thread.joinable()) slot.thread.join();
    slot.stop->set();
    closed_notice();
  } else if (auto rnode = _read_workers.extract(sid)) {
    worker_slot& slot = rnode.mapped();
    slot.stop->set();
    // A reader waiting for room would otherwise wait for ever; what it holds is dropped.
    slot.buffer->cancel_writes();
    if (slot.thread.joinable()) slot.thread.join();
    closed_notice();
  }

  // True when this close emptied the table, that is, ended the set.
  bool set_ended;
  {
    std::lock_guard lock(_table_lock);
    opened_streams.erase(sid);
    set_ended = opened_streams.empty();
  }
  if (set_ended) {
    // The step index advances once per completed playback set.
    if (_playback_mode) ++_play_step_index;
    // Without automatic playback the target plays the steps: the last set's end is the run's end.
    if (_playback_mode && _play_list && !_flags.auto_playback() && _play_step_index >= _play_list->size())
      _note_play_done();
    {
      std::lock_guard lock(_table_lock);
      // Cleared so the next set's first OPEN chooses new labels and boundaries; the version bump
      // lets workers notice that the boundary list changed.
      _label_list.clear();
      _timestamp_boundaries.clear();
      _boundaries_version.fetch_add(1, std::memory_order_release);
    }
    // May start the next automatic playback step or end the run.
    _request_auto_playback_if_needed();
  }
  return {};
}

bytes vedad_manager::_write(std::uint32_t sid, byte_view data, wake w) {
  const auto it = _write_workers.find(sid);
  if (it == _write_workers.end()) {
    vedad_log().info("Not opened for write: {}.", sid);
    return {};
  }
  worker_slot& slot = it->second;
  bool stored = false;
  // In batched mode, a buffer is queued for a later wake only when this write made a wake pending,
  // so each buffer appears once. The clock is read once per batch in `_wake_writers`.
  if (w == wake::batched) {
    bool now_pending = false;
    stored = slot.buffer->write_quiet(data, now_pending);
    if (now_pending) _unwoken.push_back(slot.buffer);
    _written_unstamped = true;
  } else {
    stored = slot.buffer->write(data);
    time_last_rw.store(_clock(), std::memory_order_relaxed);
  }
  // Logged once per stream; later refused writes are dropped silently.
  if (!stored && !slot.dropping_logged) {
    slot.dropping_logged = true;
    const auto info = stream_info(sid);
    vedad_log().error("Writer {} stopped; dropping data for stream '{}'.", sid, info ? info->name : std::string());
  }
  return {};
}

void vedad_manager::wake_writers() { _wake_writers(0); }

void vedad_manager::wake_backlogged_writers() { _wake_writers(WRITER_WAKE_BACKLOG); }

void vedad_manager::_wake_writers(std::size_t at_least) {
  // A buffer leaves the list only when its `wake` returns true; the others stay owed until a later
  // call. A threshold of 0 is used by `wake_writers`, 64 KiB by `wake_backlogged_writers`.
  std::erase_if(_unwoken, [&](const auto& buffer) { return buffer->wake(at_least); });
  // Once per batch: reading the clock per small WRITE costs as much as storing it.
  if (_written_unstamped) {
    _written_unstamped = false;
    time_last_rw.store(_clock(), std::memory_order_relaxed);
  }
}

bytes vedad_manager::_pingServer(std::uint32_t sid) {
  vedad_log().info("Ping received.");
  return make_ping_response(sid);
}

bytes vedad_manager::_info(std::uint32_t flags, std::uint32_t idle_rate, byte_view err_data) {
  _flags.update_from_target(flags);
  // The target's own flags are passed along, so the auto-playback decision sees this report rather
  // than the stored one.
  _request_auto_playback_if_needed(flags);
  if (flags != _info_flags) {
    vedad_log().info("qorFlags = 0x{:08X}.", flags);
    _info_flags = flags;
  }
  // An idle rate of zero is ignored entirely; 0xFFFFFFFF is remembered but not printed.
  if (idle_rate != 0 && idle_rate != _info_IdleRate) {
    if (idle_rate != 0xFFFFFFFFu) vedad_log().info("{}% idle.", idle_rate);
    _info_IdleRate = idle_rate;
  }
  if (!err_data.empty()) {
    const auto e = parse_error_report(err_data);
    // Status 0 marks an assertion report; any other status marks an error check.
    if (e.status == 0)
      vedad_log().info("Error:    QOR_ASSERT failed: {}: {}", e.text, e.line);
    else
      vedad_log().info("Error:    QOR_ERROR_CHECK {}: {}: {}", e.status, e.text, e.line);
  }
  if (auto monitor = _monitor_link()) monitor->send_info_msg(flags, idle_rate, err_data);
  return {};
}

// Example: last sent at 10.00. At 10.05 nothing is sent; at 10.12 a message goes out and 10.12 is
// stored. If the clock is set back to 9.0, now is below last, so a message goes out at once and
// 9.0 is stored.
std::optional<bytes> vedad_manager::get_async_response() {
  const double now = _clock();
  // A wall clock set back must not silence the keep-alive until it catches up again.
  if (now - _last_async_time < ASYNC_FLAGS_INTERVAL && now >= _last_async_time) return std::nullopt;
  _last_async_time = now;
  auto message = _get_async_flags();
  // The run is over once the FLAGS message after its end (with the target's terminate request,
  // in automatic playback) is on its way.
  if (_play_done) _request_stop();
  return message;
}

bytes vedad_manager::_get_async_flags() {
  const std::uint32_t set_mask = _flags.consume_set();
  const std::uint32_t clear_mask = _flags.consume_clear();
  return make_flags_message(set_mask, clear_mask);
}

bytes vedad_manager::get_shutdown_flags() const { return make_shutdown_flags_message(); }

// Ids are copied under the lock and closed afterwards, since `_close` takes the lock itself. The
// map is ordered by id, and ids only grow, which gives oldest first.
void vedad_manager::clean() {
  std::vector<std::uint32_t> ids;
  {
    std::lock_guard lock(_table_lock);
    for (const auto& entry : opened_streams) ids.push_back(entry.first);
  }
  // A step cut off by the connection's end did not complete, although its set ends here.
  if (!ids.empty() && _playback_mode) _note_play_failure("the connection ended while it played");
  // The last of these closes ends the set, with the step accounting `_close` does.
  for (const auto sid : ids) _close(sid);
  // The target may go before another FLAGS message could be sent: the run is over all the same.
  if (_play_done) _request_stop();
}

// The flag is raised first, for anything waiting on it. The control input goes before the monitor
// because it holds a raw pointer to it, then the status bar stops, and only then are the streams
// closed.
void vedad_manager::shutdown() {
  _shut_down = true;
  shutdown_requested.set();
  if (_ctrl_input) {
    quietly([&] {
      _ctrl_input->stop();
      _ctrl_input->wait_stopped(CONTROL_INPUT_STOP_WAIT);
    });
    _ctrl_input.reset();
  }
  std::shared_ptr<monitor_companion> monitor;
  {
    std::lock_guard lock(_table_lock);
    // Moved out under the lock, so `_monitor_link` returns null from here on; closing happens
    // outside the lock.
    monitor = std::move(_monitor);
  }
  if (monitor) quietly([&] { monitor->close(); });
  monitor.reset();
  if (_status) {
    quietly([&] { _status->stop(); });
    _status.reset();
  }
  clean();
}

} // namespace durid
