/*
 * Passes the arguments after argv[0] to run_program with the invoked name minus any directory, and
 * returns its status.
 */
#include <string>
#include <vector>

#include "app/startup.hpp"

int main(int argc, char** argv) {
  const std::string invoked = argc > 0 ? argv[0] : "durid-ideraz";
  const auto slash = invoked.find_last_of('/');
  const std::vector<std::string> args(argv + 1, argv + argc);
  return durid::run_program(args, slash == std::string::npos ? invoked : invoked.substr(slash + 1));
}
