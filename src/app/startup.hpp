#pragma once
// The program: parses its command line, settles every setting from the command line and the
// control file, runs the one stream manager and one link until they end, and stops in order on
// Ctrl+C. Returns the exit status: 0 after an orderly stop, 1 when the start-up cannot go on,
// 2 for a command-line error.

#include <string>
#include <vector>

namespace durid {

int run_program(const std::vector<std::string>& args, const std::string& prog);

} // namespace durid
