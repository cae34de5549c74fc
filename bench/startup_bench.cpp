// Start-up time: from the start of the process to its listening line, for the program in socket
// mode against a bare program that does only that (bind, listen, print the line), measured the
// same way in the same run: fork, exec, read the pipe until the line.
//   bench_startup [rounds, default 20]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.hpp"

namespace {

// Seconds from fork to "listening on" on the child's standard output; then the child is stopped.
double to_listening_line(std::vector<std::string> argv, const std::filesystem::path& cwd) {
  int out[2];
  if (::pipe(out) != 0) std::exit(1);
  durid::bench::stopwatch clock;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    if (::chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    _exit(127);
  }
  ::close(out[1]);
  std::string seen;
  char chunk[4096];
  double t = -1;
  for (;;) {
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    seen.append(chunk, static_cast<std::size_t>(n));
    if (seen.find("listening on") != std::string::npos) {
      t = clock.seconds();
      break;
    }
  }
  ::kill(pid, SIGINT);
  while (::read(out[0], chunk, sizeof chunk) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (t < 0) {
    std::fprintf(stderr, "no listening line from %s:\n%s\n", argv[0].c_str(), seen.c_str());
    std::exit(1);
  }
  return t;
}

// The bare program: bind, listen, say so, wait to be stopped.
int bare_listener() {
  // A shell that started the bench in the background has us ignoring SIGINT, which stops us.
  std::signal(SIGINT, SIG_DFL);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 100) != 0) return 1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("listening on 127.0.0.1:%d...\n", ntohs(a.sin_port));
  std::fflush(stdout);
  ::pause();
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--bare-listener") == 0) return bare_listener();
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  durid::bench::scratch_dir dir;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto [ours, bare] = durid::bench::side_by_side(
      rounds,
      [&] { return to_listening_line({DURID_PROGRAM_PATH, "socket", "--ipaddr", "127.0.0.1", "--port", "0"}, dir.path); },
      [&] { return to_listening_line({self, "--bare-listener"}, dir.path); });
  std::printf("Start-up to the listening line (best of %d): program %.1f ms | bare listener %.1f ms | ratio %.2f\n", rounds,
              ours * 1e3, bare * 1e3, bare / ours);
  durid::bench::report_row("start-up to the listening line vs bare listener", ours * 1e3, bare * 1e3, "ms", false);
  return 0;
}
