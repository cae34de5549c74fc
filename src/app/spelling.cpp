/*
 * Suggests the known name nearest a mistyped one, scoring each candidate with a distance table
 * where insertion, deletion, substitution and adjacent swap each cost one.
 */
#include "app/spelling.hpp"

#include <algorithm>
#include <numeric>

namespace durid {

namespace {

// Levenshtein distance with adjacent swaps counted as one edit; a dozen short names, so the
// plain table is enough.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // Adjacent swap: "fulsh" against "flush" costs 1 here instead of 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

} // namespace

std::optional<std::string> closest_name(const std::string& word, const std::vector<std::string>& known) {
  const std::size_t letters = std::count_if(word.begin(), word.end(), [](char c) { return c != '-'; });
  // Hyphens are not counted: "workdir" has 7 letters, so 2 edits are allowed.
  const std::size_t allowed = std::min<std::size_t>(3, std::max<std::size_t>(1, letters / 3));
  std::optional<std::string> best;
  // Starts one past the limit, so only names within it are taken, and strict < keeps the first on
  // ties.
  std::size_t best_distance = allowed + 1;
  for (const auto& name : known) {
    const std::size_t d = edit_distance(word, name);
    if (d < best_distance) {
      best = name;
      best_distance = d;
    }
  }
  return best;
}

} // namespace durid
