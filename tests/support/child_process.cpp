#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace quox::test {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, unsigned pipes,
                           const std::map<std::string, std::string>& env) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  if (pipes & Stdin) {
    // A child that died must fail the test through a write error, not kill it.
    ::signal(SIGPIPE, SIG_IGN);
  }

  // Everything the child needs is built here: tests fork while other threads run
  // (simulated units, the HTTPS catalogue), and between fork and exec only
  // async-signal-safe calls are sound, so no allocation and no setenv there.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!env.contains(std::string(entry.substr(0, entry.find('='))))) env_store.emplace_back(entry);
  }
  for (const auto& [name, value] : env)
    if (!value.empty()) env_store.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Close-on-exec, so that no other child started meanwhile holds a write end and
  // keeps a reader of this child's output from ever seeing its end.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (((pipes & Stdin) && ::pipe2(in, O_CLOEXEC) != 0) || ((pipes & Stdout) && ::pipe2(out, O_CLOEXEC) != 0) ||
      ((pipes & Stderr) && ::pipe2(err, O_CLOEXEC) != 0)) {
    close_all();
    throw std::runtime_error("pipe failed");
  }

  pid_ = ::fork();
  if (pid_ < 0) {
    close_all();
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    if (in[0] >= 0) ::dup2(in[0], STDIN_FILENO);
    if (out[1] >= 0) ::dup2(out[1], STDOUT_FILENO);
    if (err[1] >= 0) ::dup2(err[1], STDERR_FILENO);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
}

ChildProcess::~ChildProcess() { stop(SIGKILL); }

bool ChildProcess::write(std::string_view data) {
  while (!data.empty()) {
    if (in_ < 0) return false;
    const ssize_t n = ::write(in_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ChildProcess::close_input() { close_fd(in_); }

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Forgotten at once: the id may be given to another process from now on.
  pid_ = -1;
  return status;
}

int ChildProcess::stop(int sig) {
  signal(sig);
  const int status = wait();
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  return status;
}

}  // namespace quox::test
