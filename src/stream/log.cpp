/*
 * Owns one process-wide logger named "vedad", which writes through a distribution sink that starts
 * with a stdout sink printing bare messages. Also formats reals, describes exceptions and names
 * threads.
 */
#include "stream/log.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <typeinfo>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace durid {

namespace {

struct channel {
  // More sinks can be added through vedad_log_sinks, and every message then reaches all of them.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::logger> logger;

  channel() {
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    out->set_pattern("%v");
    sinks->add_sink(out);
    logger = std::make_shared<spdlog::logger>("vedad", sinks);
    logger->set_level(spdlog::level::info);
    // Flushing from trace level up means each message is flushed as soon as it is logged.
    logger->flush_on(spdlog::level::trace);
    spdlog::register_logger(logger);
  }
};

channel& the_channel() {
  // A function-local static is built once, on first call, even when threads race for it.
  static channel c;
  return c;
}

// Set up at load, so that anything logged before the program's start-up has somewhere to go.
[[maybe_unused]] const bool loaded = (the_channel(), true);

thread_local std::string thread_name;

} // namespace

spdlog::logger& vedad_log() { return *the_channel().logger; }
std::shared_ptr<spdlog::sinks::dist_sink_mt> vedad_log_sinks() { return the_channel().sinks; }

std::string real_text(double d) {
  std::string t = fmt::format("{}", d);
  // Keeps a decimal mark on whole values: 3.0 formats as "3" and becomes "3.0". Text such as
  // "1e+20", "inf" or "nan" already holds one of the characters and is left as it is.
  if (t.find_first_of(".en") == std::string::npos) t += ".0";
  return t;
}

std::string describe_failure(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  // When demangling fails (nonzero status or null), the mangled name is used instead. The
  // demangled text is freed with std::free.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  return fmt::format("{}: {}", status == 0 && demangled ? demangled.get() : mangled, e.what());
}

void log_failure(std::string_view message, const std::exception& e) {
  vedad_log().error("{}\n{}", message, describe_failure(e));
}

void set_current_thread_name(std::string name) {
  // The OS keeps at most 15 characters.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  // The full name is kept for this program's own use, even though the OS copy is cut short.
  thread_name = std::move(name);
}

const std::string& current_thread_name() {
  if (thread_name.empty()) {
    // Only the main thread's kernel thread id equals the process id. Other threads get a name such
    // as "Thread-4242", which is cached on the first call.
    const bool is_main = ::syscall(SYS_gettid) == ::getpid();
    thread_name = is_main ? std::string("MainThread") : fmt::format("Thread-{}", ::syscall(SYS_gettid));
  }
  return thread_name;
}

} // namespace durid
