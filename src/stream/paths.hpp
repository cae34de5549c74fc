#pragma once

#include <filesystem>

namespace durid {

// `p` without a trailing separator ("logs/" is the directory "logs"), as paths are shown and
// compared; a root stays a root.
inline std::filesystem::path without_trailing_separator(std::filesystem::path p) {
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  return p;
}

} // namespace durid
