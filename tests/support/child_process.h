#pragma once
// A program a test runs as a child process, with those of its standard streams
// piped to the test that the test wants to talk over; the others are inherited.
// SimProcess, StdioHost and the --serve tests start their programs through it.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quox::test {

class ChildProcess {
 public:
  /// Standard streams to pipe; combine with |.
  enum Pipe : unsigned { Stdin = 1u, Stdout = 2u, Stderr = 4u };

  /// Starts argv[0] with `argv`. `env` changes the child's environment (an empty
  /// value unsets the variable). Throws std::runtime_error when it cannot start.
  ChildProcess(std::vector<std::string> argv, unsigned pipes,
               const std::map<std::string, std::string>& env = {});
  /// Kills (SIGKILL) and reaps a child that is still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// The test's ends of the pipes; -1 for a stream not piped or already closed.
  int in_fd() const { return in_; }
  int out_fd() const { return out_; }
  int err_fd() const { return err_; }
  pid_t pid() const { return pid_; }

  /// Writes all of `data` to the child's standard input; false when that failed
  /// (input closed, or the child no longer reads it).
  bool write(std::string_view data);
  /// Closes the child's standard input, which it sees as end of input.
  void close_input();

  /// The next line of standard output without its newline; nothing at end of
  /// output or after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);

  /// Sends `sig` to a child still running.
  void signal(int sig);
  /// Waits for the child to end; returns the raw wait status, or -1 when it was
  /// already reaped. The pipes stay open, so output can still be drained.
  int wait();
  /// signal(sig), wait() and closes every pipe; returns what wait() returned.
  int stop(int sig);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string pending_;
};

}  // namespace quox::test
