// Any command line (arguments separated by NUL bytes): parsed, with help and errors written to
// strings. It must end in arguments, a help text or an error report, never a crash.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_line.hpp"

using namespace durid;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) args.emplace_back();
    else args.back().push_back(static_cast<char>(data[i]));
  }
  if (size == 0) args.clear();
  std::ostringstream out, err;
  const auto r = parse_arguments(args, "durid-ideraz", out, err);
  // An error report always says what was wrong; a refused line never yields arguments.
  if (r.exit_status == 2 && (r.args || err.str().empty())) __builtin_trap();
  if (r.args && r.exit_status != 0) __builtin_trap();
  return 0;
}
