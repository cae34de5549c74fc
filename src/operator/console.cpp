/*
 * Configures logging and the console spinner. `make_log_formatter` adds two custom pattern flags.
 * `setup_logger` sends log records either to a file or to a console sink. The console sink shares
 * one mutex with a spinner, so it can erase the spinner frame before each message.
 * `current_spinner` hands out the most recently installed spinner. `StatusBar` runs a thread that
 * advances that spinner while traffic is recent.
 */
#include "operator/console.hpp"

#include <iostream>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>

#include "stream/log.hpp"
#include "stream/manager.hpp"

namespace durid {

namespace fs = std::filesystem;

namespace {

// %N: the logging thread's name.
class thread_name_flag final : public spdlog::custom_flag_formatter {
public:
  void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
    const auto& name = current_thread_name();
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<thread_name_flag>(); }
};

// %*: DEBUG, INFO, WARNING or ERROR.
class level_name_flag final : public spdlog::custom_flag_formatter {
public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    // The trace level folds into DEBUG; critical, off and any other level fall to ERROR.
    switch (msg.level) {
    case spdlog::level::trace:
    case spdlog::level::debug: name = "DEBUG"; break;
    case spdlog::level::info: name = "INFO"; break;
    case spdlog::level::warn: name = "WARNING"; break;
    default: name = "ERROR"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<level_name_flag>(); }
};

std::mutex spinner_mutex;
std::shared_ptr<ConsoleSpinner> latest_spinner;

} // namespace

std::unique_ptr<spdlog::formatter> make_log_formatter(const std::string& pattern) {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<thread_name_flag>('N').add_flag<level_name_flag>('*').set_pattern(pattern);
  return f;
}

ConsoleSpinner::ConsoleSpinner(std::ostream& stream, std::shared_ptr<std::mutex> lock, bool enabled)
    : _stream(stream), _lock(std::move(lock)), _enabled(enabled) {}

void ConsoleSpinner::tick(bool active) {
  // A disabled or idle tick returns before taking the console lock.
  if (!_enabled || !active) return;
  std::lock_guard guard(*_lock);
  _tick_unlocked();
}

void ConsoleSpinner::_tick_unlocked() {
  // The spinner cycles through four frames, starting again after each clear because `_idx` is
  // reset.
  _stream << '\r' << FRAMES[_idx % 4];
  _stream.flush();
  ++_idx;
  _active = true;
}

// Callers must already hold the spinner's lock, as `sink_it_` does.
void ConsoleSpinner::clear_unlocked() {
  if (!_enabled || !_active) return;
  // Overwrites the frame with a blank and returns the cursor, so the next message starts at column
  // zero.
  _stream << "\r \r";
  _stream.flush();
  _active = false;
  _idx = 0;
}

SpinnerAwareStreamHandler::SpinnerAwareStreamHandler(std::ostream& stream, std::shared_ptr<ConsoleSpinner> spinner)
    : _stream(stream), _spinner(std::move(spinner)) {}

void SpinnerAwareStreamHandler::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  // Formatting is done before the console lock is taken, so the lock is held only for the write.
  formatter_->format(msg, formatted);
  // Sink lock first (held by base_sink), then the console lock: a frame never lands in a message.
  std::lock_guard console(_spinner->lock());
  _spinner->clear_unlocked();
  _stream.write(formatted.data(), static_cast<std::streamsize>(formatted.size()));
  _stream.flush();
}

void SpinnerAwareStreamHandler::flush_() { _stream.flush(); }

std::shared_ptr<ConsoleSpinner> setup_logger(spdlog::level::level_enum level, const std::string& formatter,
                                             const std::optional<fs::path>& log_file, std::ostream* console) {
  std::ostream& out = console ? *console : std::cout;
  // When logging goes to a file, the spinner is disabled: it would otherwise draw into the output
  // stream.
  auto spinner = std::make_shared<ConsoleSpinner>(out, std::make_shared<std::mutex>(), !log_file.has_value());
  std::shared_ptr<spdlog::sinks::sink> sink;
  if (log_file) {
    std::error_code ec;
    if (fs::exists(*log_file, ec)) {
      fs::path backup = *log_file;
      backup += ".bak";
      // Any earlier backup is removed first so the rename can take its name; errors are collected
      // in `ec`, not thrown.
      fs::remove(backup, ec);
      fs::rename(*log_file, backup, ec); // on failure the new run appends to the old file
    }
    sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file->string(), false);
  } else {
    sink = std::make_shared<SpinnerAwareStreamHandler>(out, spinner);
  }
  sink->set_formatter(make_log_formatter(formatter));
  vedad_log_sinks()->set_sinks({sink});
  vedad_log().set_level(level);
  {
    std::lock_guard guard(spinner_mutex);
    latest_spinner = spinner;
  }
  return spinner;
}

std::shared_ptr<ConsoleSpinner> current_spinner() {
  std::lock_guard guard(spinner_mutex);
  // Before `setup_logger` runs, callers get a disabled spinner on std::cout whose ticks do
  // nothing.
  if (!latest_spinner) latest_spinner = std::make_shared<ConsoleSpinner>(std::cout, std::make_shared<std::mutex>(), false);
  return latest_spinner;
}

StatusBar::StatusBar(vedad_manager& manager, std::chrono::duration<double> interval, wall_clock_fn clock)
    : _mgr(manager), _interval(interval), _clock(std::move(clock)), _thread([this] { _run(); }) {}

StatusBar::~StatusBar() { stop(); }

void StatusBar::stop() {
  // Setting the event wakes `_run` from its wait; after the join, `joinable` is false, so a second
  // call is harmless.
  _stop_event.set();
  if (_thread.joinable()) _thread.join();
}

void StatusBar::_run() {
  set_current_thread_name("status");
  while (!_stop_event.is_set()) {
    // Ticks only while the last read or write is within one interval. With an interval of 0.5 and
    // the last access at 100.0: at 100.3, 100.5 > 100.3 and it ticks; at 100.6 it does not.
    if (_mgr.time_last_rw.load(std::memory_order_relaxed) + _interval.count() > _clock())
      current_spinner()->tick(_mgr.has_open_streams());
    _stop_event.wait_for(_interval);
  }
}

} // namespace durid
