/*
 * Implements the test helpers: a temporary directory, a capture sink on the vedad log, readers of
 * /proc, record builders, a free loopback port and a child process whose output is read through a
 * pipe. child_process forks and execs the program, optionally through a session leader that makes
 * a pseudo-terminal its controlling terminal and runs the program in a background group. Output is
 * read with poll in chunks, so wait_for_output and wait both go through read_some.
 */
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <regex>

#include <spdlog/sinks/base_sink.h>

#include "stream/log.hpp"
#include "stream/protocol.hpp"

namespace durid::test {

namespace fs = std::filesystem;

temp_dir::temp_dir() {
  std::random_device rd;
  for (;;) {
    _path = fs::temp_directory_path() / ("durid-test-" + std::to_string(rd()));
    // create_directory returns false when the name already exists, so another random name is tried
    // until a new directory is made.
    if (fs::create_directory(_path)) break;
  }
}

temp_dir::~temp_dir() {
  std::error_code ec;
  // The error code overload lets removal fail silently instead of throwing from the destructor.
  fs::remove_all(_path, ec);
}

struct log_capture::sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<log_line> captured;
  std::vector<log_line> copy() {
    // base_sink calls sink_it_ under this same mutex, so the copy never sees a half-pushed line.
    std::lock_guard lock(mutex_);
    return captured;
  }

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    captured.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
};

log_capture::log_capture(spdlog::level::level_enum level)
    : _sink(std::make_shared<sink>()), _old_level(vedad_log().level()) {
  // Saves the old level in the initializer so the destructor can restore it.
  vedad_log_sinks()->add_sink(_sink);
  vedad_log().set_level(level);
}

log_capture::~log_capture() {
  vedad_log().set_level(_old_level);
  vedad_log_sinks()->remove_sink(_sink);
}

std::vector<log_line> log_capture::lines() const { return _sink->copy(); }

std::vector<std::string> log_capture::texts() const {
  std::vector<std::string> out;
  for (auto& l : lines()) out.push_back(l.text);
  return out;
}

std::size_t log_capture::count(const std::string& text) const {
  std::size_t n = 0;
  for (auto& l : lines()) n += l.text == text;
  return n;
}

std::vector<std::string> log_capture::starting_with(const std::string& prefix) const {
  std::vector<std::string> out;
  for (auto& l : lines())
    if (l.text.rfind(prefix, 0) == 0) out.push_back(l.text);
  return out;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t total = 0, resident = 0;
  statm >> total >> resident;
  // statm's second field is resident pages; for example 300 pages of 4096 bytes give 1228800.
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

process_usage usage_of(int pid) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  const auto count = [](const fs::path& d) {
    std::size_t n = 0;
    std::error_code ec;
    // An unreadable directory, such as that of a process that has gone, stops the count without
    // throwing.
    for (auto it = fs::directory_iterator(d, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
  };
  std::ifstream statm(proc / "statm");
  std::size_t total = 0, resident = 0;
  statm >> total >> resident;
  return {count(proc / "fd"), count(proc / "task"), resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))};
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::vector<std::uint8_t>& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<std::uint8_t> make_record(std::uint32_t timestamp, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> r(8 + data.size());
  store_u32(r.data(), timestamp);
  store_u32(r.data() + 4, static_cast<std::uint32_t>(data.size()));
  // The 8-byte header is the timestamp and the data size, each stored by store_u32.
  std::copy(data.begin(), data.end(), r.begin() + 8);
  return r;
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::uint8_t> make_record(std::uint32_t timestamp, std::size_t size, std::uint8_t fill) {
  return make_record(timestamp, std::vector<std::uint8_t>(size, fill));
}

} // namespace durid::test

#include <sys/wait.h>
#include <unistd.h>

namespace durid::test {

process_result run_process(const std::vector<std::string>& argv) {
  child_process p(argv, std::filesystem::current_path());
  const int code = p.wait();
  return {code, p.output()};
}

} // namespace durid::test

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>

#include <fstream>
#include <sstream>

namespace durid::test {

namespace {

// In the forked child: only async-signal-safe calls from here to the exec.
[[noreturn]] void exec_program(const std::vector<char*>& args, const std::filesystem::path& cwd, int stdin_fd, int out_fd,
                               bool stdout_unread) {
  // Without a given input the child reads /dev/null; if it cannot be opened, input stays as
  // inherited.
  if (stdin_fd >= 0) {
    ::dup2(stdin_fd, 0);
  } else {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
  }
  if (stdout_unread) {
    int dead[2];
    // A pipe whose read end is closed at once, so writes to standard output fail as with a dead
    // reader; 126 reports that the setup failed.
    if (::pipe(dead) != 0) ::_exit(126);
    ::close(dead[0]);
    ::dup2(dead[1], 1);
  } else {
    ::dup2(out_fd, 1);
  }
  ::dup2(out_fd, 2);
  // Exit codes 126 for a failed setup and 127 for a failed exec tell these apart from the
  // program's own status.
  if (::chdir(cwd.c_str()) != 0) ::_exit(126);
  ::execv(args[0], args.data());
  ::_exit(127);
}

} // namespace

child_process::child_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                             const child_options& options) {
  int fds[2];
  // O_CLOEXEC keeps the pipe's ends out of the executed program; dup2 makes the copies on 1 and 2
  // without that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int report[2] = {-1, -1};
  if (options.background_job && ::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  _pid = ::fork();
  if (_pid == 0) {
    // Without a background job the forked child becomes the program itself.
    if (!options.background_job) exec_program(args, cwd, options.stdin_fd, fds[1], options.stdout_unread);
    // The session leader: the terminal becomes its controlling one, with its group in front.
    if (::setsid() < 0 || ::ioctl(options.stdin_fd, TIOCSCTTY, 0) != 0) ::_exit(125);
    // Gone with the test; the program, a job of an orphaned group then, gets SIGHUP.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const pid_t program = ::fork();
    if (program == 0) {
      ::setpgid(0, 0);
      exec_program(args, cwd, options.stdin_fd, fds[1], options.stdout_unread);
    }
    // Tells the parent the program's pid through the report pipe, so signals reach the program
    // rather than the leader.
    [[maybe_unused]] const auto n = ::write(report[1], &program, sizeof program);
    int status = 0;
    while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  ::close(fds[1]);
  _fd = fds[0];
  _program_pid = _pid;
  if (options.background_job) {
    ::close(report[1]);
    pid_t program = -1;
    // If the read fails, _program_pid keeps the leader's pid.
    if (::read(report[0], &program, sizeof program) == sizeof program) _program_pid = program;
    ::close(report[0]);
  }
}

child_process::~child_process() {
  if (_pid > 0) {
    // The program is killed first when a session leader stands in between, then the direct child
    // is killed and reaped.
    if (_program_pid != _pid) ::kill(_program_pid, SIGKILL);
    ::kill(_pid, SIGKILL);
    int status;
    ::waitpid(_pid, &status, 0);
  }
  if (_fd >= 0) ::close(_fd);
}

char child_process::state() const {
  std::ifstream stat("/proc/" + std::to_string(_program_pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // pid (comm) S ...: the command may hold spaces and parentheses, the state follows the last ')'.
  const auto close = text.rfind(')');
  // For example in "42 (x) S 1" the last ')' is at index 5 and the state 'S' at 7; a missing file
  // gives an empty line and 0.
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

bool child_process::read_some(int timeout_ms) {
  if (_ended) return false;
  pollfd p{_fd, POLLIN, 0};
  // When poll reports nothing ready, true is returned with nothing read, so callers keep polling.
  if (::poll(&p, 1, timeout_ms) <= 0) return true;
  char chunk[4096];
  const ssize_t n = ::read(_fd, chunk, sizeof chunk);
  // A read of zero (end of output) or an error ends the output for good.
  if (n <= 0) {
    _ended = true;
    return false;
  }
  _output.append(chunk, static_cast<std::size_t>(n));
  return true;
}

bool child_process::wait_for_output(const std::string& text, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (_output.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Each read waits up to 100 ms, so the deadline can be passed by about that much; once output
    // ends, only what was read counts.
    if (!read_some(100)) return _output.find(text) != std::string::npos;
  }
  return true;
}

void child_process::send_signal(int sig) { ::kill(_program_pid, sig); }

int child_process::wait() {
  // Drains the pipe before waitpid, so a program blocked on a full pipe can still finish.
  while (read_some(1000)) {
  }
  int status = 0;
  while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Marks the child as reaped, so the destructor neither kills nor waits for it again.
  _pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace durid::test

namespace durid::test {

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back; 0 is
  // returned if either call fails.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  return ok ? ntohs(a.sin_port) : 0;
}

std::uint16_t listening_port_in(const std::string& text) {
  // Static, so the pattern is compiled once.
  static const std::regex line(R"(listening on 127\.0\.0\.1:(\d+)\.\.\.)");
  std::smatch m;
  if (!std::regex_search(text, m, line)) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

std::uint16_t listening_port(child_process& p) {
  // In a socket run the first line that ends in "..." is the listening line.
  p.wait_for_output("...\n");
  return listening_port_in(p.output());
}

std::uint16_t listening_port_in_log(const fs::path& log) {
  std::uint16_t port = 0;
  // Rereads the whole log until a port appears; past wait_until's deadline the port stays 0.
  wait_until([&] {
    const auto b = read_file(log);
    return (port = listening_port_in(std::string(b.begin(), b.end()))) != 0;
  });
  return port;
}

} // namespace durid::test
