#pragma once
// Console output: the set-up of the "vedad" log channel (console or log file, bare or verbose
// format), the activity spinner that shares the console with the log, and the status thread that
// turns the spinner while the target moves data.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <spdlog/common.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "stream/companions.hpp"
#include "stream/event_flag.hpp"
#include "stream/wall_clock.hpp"

namespace durid {

class vedad_manager;

inline constexpr const char* BARE_FORMAT = "%v";
// Time with milliseconds after a comma, thread name, DEBUG/INFO/WARNING/ERROR.
inline constexpr const char* VERBOSE_FORMAT = "%Y-%m-%d %H:%M:%S,%e [%N] %*: %v";

// A formatter for one of the formats above (or any spdlog pattern), with the thread-name (%N)
// and level-name (%*) flags of this program.
std::unique_ptr<spdlog::formatter> make_log_formatter(const std::string& pattern);

// The one-character activity indicator. Thread contract: any thread; frames and erasing happen
// under the console lock, which the console sink shares.
class ConsoleSpinner {
public:
  static constexpr char FRAMES[4] = {'|', '/', '-', '\\'};

  ConsoleSpinner(std::ostream& stream, std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>(),
                 bool enabled = true);

  std::mutex& lock() { return *_lock; }
  bool enabled() const { return _enabled; }
  void tick(bool active = true);
  void _tick_unlocked();
  void clear_unlocked();

private:
  std::ostream& _stream;
  std::shared_ptr<std::mutex> _lock;
  const bool _enabled;
  unsigned _idx = 0;
  bool _active = false;
};

// The console sink: erases the spinner's frame, then writes the message, all under the console lock.
class SpinnerAwareStreamHandler final : public spdlog::sinks::base_sink<std::mutex> {
public:
  SpinnerAwareStreamHandler(std::ostream& stream, std::shared_ptr<ConsoleSpinner> spinner);

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

private:
  std::ostream& _stream;
  std::shared_ptr<ConsoleSpinner> _spinner;
};

// Sets the channel up anew: its level, its formatter and its one sink, a log file (the previous
// one kept as "<file>.bak") or the console. Gives back the new spinner, which becomes the one the
// status thread drives. Throws when the log file cannot be opened.
std::shared_ptr<ConsoleSpinner> setup_logger(spdlog::level::level_enum level = spdlog::level::info,
                                             const std::string& formatter = BARE_FORMAT,
                                             const std::optional<std::filesystem::path>& log_file = std::nullopt,
                                             std::ostream* console = nullptr);

// The spinner of the latest set-up (a disabled one before any).
std::shared_ptr<ConsoleSpinner> current_spinner();

// The status thread: every interval, turns the current spinner while WRITE or READ requests were
// served within the last interval and a stream is open.
class StatusBar final : public status_companion {
public:
  explicit StatusBar(vedad_manager& manager, std::chrono::duration<double> interval = std::chrono::duration<double>(0.3),
                     wall_clock_fn clock = system_wall_clock);
  ~StatusBar() override;
  void stop() override;

private:
  void _run();

  vedad_manager& _mgr;
  const std::chrono::duration<double> _interval;
  const wall_clock_fn _clock;
  event_flag _stop_event;
  std::thread _thread;
};

} // namespace durid
