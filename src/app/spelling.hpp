#pragma once
// "Did you mean …?" for names that are ignored when unknown: the command line's options, the
// control file's keys.

#include <optional>
#include <string>
#include <vector>

namespace durid {

// The known name closest to `word` by edit distance, when it is close enough to be a slip of the
// keyboard (at most a third of the word's letters, and at most 3, changed); ties go to the first.
std::optional<std::string> closest_name(const std::string& word, const std::vector<std::string>& known);

} // namespace durid
