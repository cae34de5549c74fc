#pragma once
// A play list: the playback runs of an unattended session, one step each.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace durid {

// One step of a play list: one playback run.
struct play_step {
  std::vector<std::string> labels;
  std::string step;                        // description for the step line
  std::uint32_t setflags = 0;
  std::uint32_t clearflags = 0;
  std::optional<std::filesystem::path> recdir; // relative paths are taken from the working directory
};
using play_list = std::vector<play_step>;

} // namespace durid
