#pragma once
// Shared test helpers: a temporary directory, a capture of the "vedad" log channel and a
// condition wait with a generous deadline.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/common.h>

namespace durid::test {

class temp_dir {
public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::filesystem::path& path() const { return _path; }

private:
  std::filesystem::path _path;
};

struct log_line {
  spdlog::level::level_enum level;
  std::string text;
};

// Captures what the channel logs while it lives; the level is lowered to `level` meanwhile.
class log_capture {
public:
  explicit log_capture(spdlog::level::level_enum level = spdlog::level::info);
  ~log_capture();
  std::vector<log_line> lines() const;
  std::vector<std::string> texts() const;
  std::size_t count(const std::string& text) const;
  bool contains(const std::string& text) const { return count(text) > 0; }
  // Texts that start with `prefix`, in order.
  std::vector<std::string> starting_with(const std::string& prefix) const;

private:
  struct sink;
  std::shared_ptr<sink> _sink;
  spdlog::level::level_enum _old_level;
};

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// This process's resident memory, in bytes.
std::size_t resident_bytes();

// Open descriptors, threads and resident memory (bytes) of a process.
struct process_usage {
  std::size_t fds = 0;
  std::size_t threads = 0;
  std::size_t resident = 0;
};
process_usage usage_of(int pid);

std::vector<std::uint8_t> read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& data);
// One record as stored in a record file: timestamp, size, data.
std::vector<std::uint8_t> make_record(std::uint32_t timestamp, const std::vector<std::uint8_t>& data);
std::vector<std::uint8_t> make_record(std::uint32_t timestamp, std::size_t size, std::uint8_t fill);
std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts);

} // namespace durid::test

namespace durid::test {

struct process_result {
  int exit_code = -1;
  std::string output; // standard output and standard error together
};
// Runs a program to its end and collects what it printed.
process_result run_process(const std::vector<std::string>& argv);

} // namespace durid::test

namespace durid::test {

struct child_options {
  // Standard input: a terminal the test owns, say; else /dev/null, so that a test run from a
  // terminal does not hand that terminal to the program.
  int stdin_fd = -1;
  // Standard output is a pipe whose reading end is already closed (a `| tee` that died); only
  // standard error is read.
  bool stdout_unread = false;
  // `stdin_fd` (a pseudo-terminal) becomes the controlling terminal of a new session, and the
  // program runs there in a process group of its own that is not the foreground one, as a job
  // started with `&` does. A session leader stays beside it and exits with its status.
  bool background_job = false;
};

// A program running beside the test, its standard output and error read through a pipe.
class child_process {
public:
  child_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd, int stdin_fd = -1)
      : child_process(argv, cwd, child_options{stdin_fd}) {}
  child_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd, const child_options& options);
  ~child_process();
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  // Reads output until `text` has appeared; false if the output ends or the deadline passes first.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(30));
  void send_signal(int sig);
  // The program's own process id.
  int pid() const { return _program_pid; }
  // Its state letter in /proc (R, S, T for stopped, ...); 0 once it has gone.
  char state() const;
  // Reads the rest of the output and waits for the exit; the exit status (128 + signal if killed).
  int wait();
  const std::string& output() const { return _output; }

private:
  bool read_some(int timeout_ms);
  int _pid = -1;          // the child the test waits for
  int _program_pid = -1;  // the program: the same but for a background job
  int _fd = -1;
  std::string _output;
  bool _ended = false;
};

} // namespace durid::test

namespace durid::test {

// A loopback port that was free when asked.
std::uint16_t free_port();
// The port of the program's "listening on 127.0.0.1:PORT..." line in `text`; 0 when there is none.
std::uint16_t listening_port_in(const std::string& text);
// Waits for the listening line on a child's output (socket runs, loopback); its port, or 0.
std::uint16_t listening_port(child_process& p);
// Waits for the listening line in the log file a program writes; its port, or 0.
std::uint16_t listening_port_in_log(const std::filesystem::path& log);

} // namespace durid::test
