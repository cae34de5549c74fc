#pragma once
// The manager's three operator companions, as the manager sees them, and the factories that make
// them. A factory is left at its default (the program's standard class), disabled (no companion),
// or supplied (any callable, e.g. a test's recording double).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <utility>

namespace durid {

class vedad_manager;
class qorFlags;
class event_flag;

// The status thread: reads the manager's activity, stopped at shutdown.
class status_companion {
public:
  virtual ~status_companion() = default;
  virtual void stop() = 0;
};

// The monitor link. Called from the request path and from writer threads; serialises its sends.
class monitor_companion {
public:
  virtual ~monitor_companion() = default;
  virtual void send_open_msg(const std::filesystem::path& path, std::uint32_t mode) = 0;
  virtual void send_close_msg(const std::filesystem::path& path) = 0;
  virtual void send_info_msg(std::uint32_t flags, std::uint32_t idle_rate, std::span<const std::uint8_t> err_data) = 0;
  virtual void close() = 0;
  // Polled by the keyboard thread: accepts a client, carries out the commands that have arrived;
  // true when one of them asked the program to shut down.
  virtual bool handle_commands() { return false; }
  // A descriptor that becomes readable when `handle_commands` has work (a client to take, or its
  // commands), for the keyboard thread to wait on together with the keys; -1 when there is none.
  virtual int wait_handle() { return -1; }
};

// The keyboard thread: stopped at shutdown, then waited for at most a bounded time.
class control_input_companion {
public:
  virtual ~control_input_companion() = default;
  virtual void stop() = 0;
  // True when the thread has ended within `timeout`.
  virtual bool wait_stopped(std::chrono::duration<double> timeout) = 0;
};

template <class Companion, class... Args>
class companion_factory {
public:
  using maker = std::function<std::unique_ptr<Companion>(Args...)>;

  companion_factory() = default;  // the default class
  template <class F>
    requires std::is_invocable_r_v<std::unique_ptr<Companion>, F&, Args...>
  companion_factory(F make) : _kind(kind::supplied), _make(std::move(make)) {}
  static companion_factory disabled() {
    companion_factory f;
    f._kind = kind::disabled;
    return f;
  }

  bool is_disabled() const { return _kind == kind::disabled; }

  // Makes the companion: the supplied callable, else `standard` (the default class; may be empty
  // where the program has not linked one in), or nothing when disabled.
  std::unique_ptr<Companion> make(const maker& standard, Args... args) const {
    if (_kind == kind::disabled) return nullptr;
    const maker& m = _kind == kind::supplied ? _make : standard;
    return m ? m(std::forward<Args>(args)...) : nullptr;
  }

private:
  enum class kind { standard, disabled, supplied };
  kind _kind = kind::standard;
  maker _make;
};

using status_bar_factory = companion_factory<status_companion, vedad_manager&>;
using monitor_factory = companion_factory<monitor_companion, std::uint16_t, qorFlags&>;
using control_input_factory =
    companion_factory<control_input_companion, qorFlags&, monitor_companion*, event_flag&>;

// The default classes, which live above the stream service; the program fills these in.
struct default_companions {
  status_bar_factory::maker status_bar;
  monitor_factory::maker monitor;
  control_input_factory::maker control_input;
};

} // namespace durid
