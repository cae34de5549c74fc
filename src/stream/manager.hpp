#pragma once
// The stream manager: carries out the target's requests, keeps the table of open streams, names
// the record files, runs one worker thread per open stream and owns the flag register.
//
// Thread contract: `execute_request`, `get_async_response`, `get_shutdown_flags`, `clean` and
// `shutdown` are called from one thread (the event loop's), one at a time. The read-only views
// (`time_last_rw`, `has_open_streams`, `stream_info`, `shutdown_requested`) may be used from any thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stream/byte_stream_buffer.hpp"
#include "stream/companions.hpp"
#include "stream/event_flag.hpp"
#include "stream/flags.hpp"
#include "stream/play_list.hpp"
#include "stream/protocol.hpp"
#include "stream/record_file.hpp"
#include "stream/wall_clock.hpp"

namespace durid {

// The stream table's record for one open stream.
struct StreamInfo {
  std::string name;
  std::uint32_t mode = 0;
  std::vector<std::filesystem::path> file_paths;
  std::optional<std::vector<std::uint64_t>> remaining_file_sizes; // read streams only
  std::size_t file_idx = 0;
};

struct manager_settings {
  std::filesystem::path work_dir;
  bool auto_playback = false;
  std::optional<durid::play_list> play_list;
  std::optional<std::uint16_t> mon_port;
  std::optional<std::uint64_t> write_flush_records;
  durid::status_bar_factory status_bar_factory;
  durid::monitor_factory monitor_factory;
  durid::control_input_factory control_input_factory;
  // The classes a factory left at its default makes.
  default_companions defaults;
  // An unattended run: stop in order once the play list has completed, or at its first failure.
  bool exit_when_done = false;
  // How the manager asks the program to stop (the main task's cancellation); safe from any thread.
  std::function<void()> request_stop;
  // Capacity of each stream's buffer; reserved, not committed, when the stream opens.
  std::size_t stream_buffer_size = ByteStreamBuffer::DEFAULT_MAX_SIZE;
  // Seams for what touches the world: the clock that decides timing, and the device sync.
  wall_clock_fn clock = system_wall_clock;
  file_sync_fn file_sync = fsync_or_throw;
};

class vedad_manager {
public:
  explicit vedad_manager(manager_settings settings);
  ~vedad_manager();
  vedad_manager(const vedad_manager&) = delete;
  vedad_manager& operator=(const vedad_manager&) = delete;

  // One whole request (header and payload) in, the response bytes out (possibly none).
  // `batched`: a WRITE leaves its stream's writer asleep until `wake_writers`, so that a link
  // serving many small WRITEs in a row wakes each writer once for all of them.
  enum class wake { at_once, batched };
  bytes execute_request(byte_view buf, wake w = wake::at_once);
  // Wakes the writers of the batched WRITEs since the last call; a link calls it before it waits.
  void wake_writers();
  // The same for the writers that were given a worthwhile backlog since they were last woken, for a
  // link that has more requests at hand: the others are woken when the link waits, or look again
  // themselves within 0.1 s. On two cores, waking eight writers for every receive batch of small
  // records cost more than the records.
  static constexpr std::size_t WRITER_WAKE_BACKLOG = 64 * 1024;
  void wake_backlogged_writers();
  // Writers owed a wake for batched WRITEs. Request path only.
  std::size_t writers_owed_wake() const { return _unwoken.size(); }
  // The asynchronous FLAGS message, at most once per 0.1 s.
  std::optional<bytes> get_async_response();
  bytes get_shutdown_flags() const;
  // Closes every open stream, oldest first.
  void clean();
  // Stops the companions and closes every stream; the manager serves nothing afterwards.
  void shutdown();

  event_flag shutdown_requested;
  std::atomic<double> time_last_rw;

  // How the playback run stands, for a run that ends by itself: running until the play list (or,
  // without one, automatic playback) has completed; failed once a step failed.
  enum class play_outcome { running, complete, failed };
  play_outcome play_run_outcome() const;
  // Playback steps completed so far, and how many the play list has (0 without one).
  std::size_t play_steps_completed() const { return _play_step_index; }
  std::size_t play_steps_total() const { return _play_list ? _play_list->size() : 0; }

  bool has_open_streams() const;
  std::optional<StreamInfo> stream_info(std::uint32_t sid) const;
  qorFlags& flags() { return _flags; }
  const std::filesystem::path& work_dir() const { return _work_dir; }

  // Display form of a path: relative to the working directory unless that would leave it.
  std::string _format_path(const std::filesystem::path& p) const;
  std::filesystem::path _make_qor_file_path(const std::string& name, const std::string& label, std::uint32_t mode) const;

private:
  struct worker_slot {
    std::shared_ptr<ByteStreamBuffer> buffer;
    std::thread thread;
    std::shared_ptr<event_flag> stop;
    bool dropping_logged = false;
  };

  bytes _open(std::uint32_t mode, const std::string& name);
  bytes _close(std::uint32_t sid);
  bytes _write(std::uint32_t sid, byte_view data, wake w);
  bytes _read(std::uint32_t sid, std::uint32_t size);
  bytes _pingServer(std::uint32_t sid);
  bytes _info(std::uint32_t flags, std::uint32_t idle_rate, byte_view err_data);
  bytes _get_async_flags();

  std::vector<std::filesystem::path> _build_stream_file_paths(const std::string& name, std::uint32_t mode) const;
  std::uint32_t _next_stream_id();
  // The buffer for a stream about to open; nothing (and an error line) when it cannot be reserved.
  std::shared_ptr<ByteStreamBuffer> _reserve_buffer(const std::string& name) const;
  using worker_body = void (vedad_manager::*)(std::uint32_t, std::string, std::shared_ptr<ByteStreamBuffer>,
                                              std::shared_ptr<event_flag>);
  // Starts a filed stream's worker; on failure takes the stream out of the table again.
  bool _start_worker(std::map<std::uint32_t, worker_slot>& workers, worker_body body, std::uint32_t sid,
                     const std::string& name, std::shared_ptr<ByteStreamBuffer> buffer);
  void _notice(std::string_view prefix, const std::string& name, const std::filesystem::path& path) const;
  std::shared_ptr<monitor_companion> _monitor_link() const;
  void _account_read(std::uint32_t sid, std::size_t n);

  // Playback.
  bool _prepare_playback(const std::string& name);
  std::optional<std::uint32_t> _read_open(std::uint32_t mode, const std::string& name,
                                          std::shared_ptr<ByteStreamBuffer> buffer);
  std::vector<std::string> _create_play_label_list(const std::string& name) const;
  // Throws when a file cannot be opened or read.
  std::vector<std::uint32_t> _build_timestamp_boundaries(const std::vector<std::filesystem::path>& file_paths) const;
  std::vector<std::uint64_t> _build_file_sizes(const std::vector<std::filesystem::path>& file_paths) const;
  bool _has_next_auto_playback_step() const;
  // The end of an unattended run: noted, and the program asked to stop (any thread).
  void _note_play_done();
  void _note_play_failure(const std::string& why);
  void _request_stop();
  void _request_auto_playback_if_needed(std::optional<std::uint32_t> target_flags = std::nullopt);

  // Worker thread bodies.
  void _file_write_worker(std::uint32_t sid, std::string name, std::shared_ptr<ByteStreamBuffer> buf,
                          std::shared_ptr<event_flag> stop_evt);
  void _file_read_worker(std::uint32_t sid, std::string name, std::shared_ptr<ByteStreamBuffer> buf,
                         std::shared_ptr<event_flag> stop_evt);
  bool _wait_for_playback_lists(ByteStreamBuffer& buf, const event_flag& stop_evt) const;
  void _backup_existing(const std::filesystem::path& path) const;

  const wall_clock_fn _clock;
  const file_sync_fn _file_sync;

  std::uint32_t _stream_id = 0;
  std::mutex _manager_lock;

  // Guards the stream table, the label list, the boundary list and the monitor pointer, which
  // worker threads read while the request path changes them.
  mutable std::mutex _table_lock;
  std::map<std::uint32_t, StreamInfo> opened_streams;
  std::vector<std::string> _label_list;
  std::vector<std::uint32_t> _timestamp_boundaries;
  std::atomic<std::uint64_t> _boundaries_version{0};
  std::shared_ptr<monitor_companion> _monitor;

  // Request path only.
  std::map<std::uint32_t, worker_slot> _write_workers;
  std::vector<std::shared_ptr<ByteStreamBuffer>> _unwoken; // written by batched WRITEs, not yet woken
  bool _written_unstamped = false;                           // batched WRITEs since `time_last_rw` was set
  void _wake_writers(std::size_t at_least);
  std::map<std::uint32_t, worker_slot> _read_workers;
  const std::filesystem::path _work_dir;
  std::filesystem::path _rec_dir;
  std::optional<std::uint64_t> _rec_index;
  std::atomic<bool> _playback_mode{false};
  const std::optional<durid::play_list> _play_list;
  std::atomic<std::size_t> _play_step_index{0}; // request path changes it; workers read it
  std::optional<std::string> _last_playback_stream_name;
  const std::optional<std::uint16_t> _mon_port;
  const std::optional<std::uint64_t> _write_flush_records;
  const std::size_t _stream_buffer_size;
  qorFlags _flags;
  std::uint32_t _info_flags = 0;
  std::uint32_t _info_IdleRate = 0;
  double _last_async_time = 0;
  std::atomic<bool> _shut_down{false};

  // Unattended runs.
  const bool _exit_when_done;
  const std::function<void()> _request_stop_fn;
  std::atomic<bool> _play_done{false};
  std::atomic<bool> _play_failed{false};
  std::atomic<bool> _stop_requested{false};

  std::unique_ptr<status_companion> _status;
  std::unique_ptr<control_input_companion> _ctrl_input;
};

} // namespace durid
