#include "support/stdio_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace quox::test {

StdioHost::StdioHost(std::vector<std::string> args, std::map<std::string, std::string> env) {
  // A child that died must fail the test through a write error, not kill it.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::vector<std::string> argv_store{QUOX_CONFIG_BIN, "--stdio"};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    for (const auto& [k, v] : env) {
      if (v.empty())
        ::unsetenv(k.c_str());
      else
        ::setenv(k.c_str(), v.c_str(), 1);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
}

StdioHost::~StdioHost() {
  if (in_fd_ >= 0) ::close(in_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

void StdioHost::send_line(const std::string& line) {
  const std::string data = line + "\n";
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(in_fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("write to quox-config failed");
    }
    done += static_cast<size_t>(n);
  }
}

void StdioHost::send_call(const Json& id, const std::string& op, const Json& args) {
  Json call = Json::object();
  call["id"] = id;
  call["op"] = op;
  call["args"] = args;
  send_line(call.dump());
}

std::optional<std::string> StdioHost::read_raw_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

StdioHost::Json StdioHost::wait_for(const Json& id, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& l : lines_)
    if (l.contains("id") && l["id"] == id && (l.contains("result") || l.contains("error")))
      return l;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto raw = read_raw_line(std::max(left, std::chrono::milliseconds(0)));
    if (!raw) throw std::runtime_error("no answer for id " + id.dump());
    Json line = Json::parse(*raw);
    lines_.push_back(line);
    if (line.contains("id") && line["id"] == id && (line.contains("result") || line.contains("error")))
      return line;
  }
}

StdioHost::Json StdioHost::call(const std::string& op, const Json& args,
                                std::chrono::milliseconds limit) {
  const int id = next_id_++;
  send_call(id, op, args);
  Json line = wait_for(id, limit);
  if (!line.contains("result")) throw std::runtime_error("call refused: " + line.dump());
  return line["result"];
}

std::vector<std::string> StdioHost::scripts() const {
  std::vector<std::string> out;
  for (const auto& l : lines_)
    if (l.contains("script")) out.push_back(l["script"].get<std::string>());
  return out;
}

void StdioHost::close_input() {
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
}

int StdioHost::finish(std::chrono::milliseconds limit) {
  close_input();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto raw = read_raw_line(left);
    if (!raw) break;
    lines_.push_back(Json::parse(*raw));
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }
  // Output ended: the program closed its standard output, which it does only by
  // exiting, so this wait is short.
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace quox::test
