#pragma once
// What the tools share on their command lines: the usage error, the walk over the words with
// values for options, and whole numbers as the tools document them.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace durid::cli {

// A command-line mistake: the tool says it, with its usage, and ends with status 2.
struct usage_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The words after the program's name, one at a time.
class words {
public:
  words(int argc, char** argv) : _argc(argc), _argv(argv) {}
  bool more() const { return _next < _argc; }
  std::string next() { return _argv[_next++]; }
  // The value that follows `option`; a usage error when nothing does.
  std::string value_of(const std::string& option) {
    if (!more()) throw usage_error(option + " needs a value");
    return next();
  }

private:
  int _argc;
  char** _argv;
  int _next = 1;
};

// A whole number: decimal (a leading 0 is still decimal) or 0x hex, and nothing else (no sign, no
// spaces, at most 64 bits). Nothing when `text` is not one.
std::optional<std::uint64_t> whole_number(std::string_view text);

// For -h and --help: the usage on stdout, and the tool ends with status 0.
void exit_on_help(const std::string& word, const char* usage);

// Says a usage error as the tools do, "<tool>: <what>" and the usage, on stderr; gives the status.
int usage_failure(const char* tool, const usage_error& e, const char* usage);

} // namespace durid::cli
