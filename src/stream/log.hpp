#pragma once
// The one process-wide log channel, "vedad", and the thread names its formatter prints.
// At load the channel shows info and above as the bare message on standard output; the program's
// start-up replaces the sinks through `vedad_log_sinks()`, tests add capturing sinks there.

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

namespace durid {

spdlog::logger& vedad_log();
std::shared_ptr<spdlog::sinks::dist_sink_mt> vedad_log_sinks();

// The failure's type and message, for the lines after an error message.
// A real number as the system writes it: at least one digit after the point (5 shows as 5.0).
std::string real_text(double d);

std::string describe_failure(const std::exception& e);
// Logs `message` at error level with the failure on the lines after it.
void log_failure(std::string_view message, const std::exception& e);

// Names the calling thread for the log ("MainThread" for the main thread) and for the OS.
void set_current_thread_name(std::string name);
const std::string& current_thread_name();

} // namespace durid
