#include "cli/cli.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace durid::cli {

std::optional<std::uint64_t> whole_number(std::string_view text) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string_view digits = hex ? text.substr(2) : text;
  // from_chars takes neither a sign nor spaces, but would take a second "0x" in hex: digits only.
  if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != digits.npos)
    return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt; // too large
  return v;
}

void exit_on_help(const std::string& word, const char* usage) {
  if (word != "-h" && word != "--help") return;
  std::fputs(usage, stdout);
  std::exit(0);
}

int usage_failure(const char* tool, const usage_error& e, const char* usage) {
  std::fprintf(stderr, "%s: %s\n%s", tool, e.what(), usage);
  return 2;
}

} // namespace durid::cli
