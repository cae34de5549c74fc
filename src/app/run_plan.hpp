#pragma once
// A run settled before anything starts: the command line and the control file turned into the
// interface, the working directory and the stream manager's settings, with what the settling has
// to say, in order. Reads the file system (directories that must exist, record files a play list
// names) but starts, opens and logs nothing.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <yaml-cpp/node/node.h>

#include "app/command_line.hpp"
#include "app/control_file.hpp"

namespace durid {

struct run_plan {
  interface_settings link;
  std::filesystem::path work_dir;
  std::optional<std::filesystem::path> ctrl_path;
  bool auto_playback = false;
  std::optional<play_list> plays;
  std::optional<std::uint16_t> mon_port;
  std::optional<std::uint64_t> write_flush_records;
  bool exit_when_done = false;
};

// One thing to say, on the log at a level or as a bare line on stderr.
struct plan_message {
  enum class kind { info, warn, error, failure, console } what;
  std::string text;
  std::exception_ptr cause; // failure: what went wrong, for the log's description
};

struct settled_run {
  std::optional<run_plan> plan; // none: the start-up ends with status 1 after the messages
  std::vector<plan_message> messages;
};

// `config` is the control file's `vedad` node (null without a file), `ctrl_dir` the directory
// relative paths in it start from, `current_dir` the program's.
settled_run settle_run(const parsed_arguments& args, const YAML::Node& config, const std::filesystem::path& ctrl_dir,
                       const std::optional<std::filesystem::path>& ctrl_path, const std::filesystem::path& current_dir);

} // namespace durid
