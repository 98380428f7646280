/*
 * Both runners start the program at QUOX_CONFIG_BIN with the test's arguments after it, and each
 * returns an Outcome of exit code and collected output. run talks to it over three pipes through
 * ChildProcess; run_on_terminal forks it onto a pseudo-terminal itself, so the program sees a real
 * terminal. CliTest gives each test a simulated unit with the OTA handlers installed and a
 * settings folder of its own, and its cli helpers point XDG_CONFIG_HOME there before handing over
 * to the runners. The other helpers build image layouts, split output into lines and find a port
 * with no listener.
 */
#pragma once
// The command line as a user meets it: quox-config run as a child process, on
// pipes or on a pseudo-terminal, against a simulated unit on 127.0.0.1. Shared by
// the command line's test files.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "quox/catalogue.h"
#include "sim/sim_discovery.h"
#include "sim/sim_ota.h"
#include "support/child_process.h"
#include "support/gbl_image.h"
#include "support/https_catalogue.h"
#include "support/netns.h"
#include "support/sim_fixture.h"
#include "support/temp_dir.h"

// Read by run_on_terminal to copy the test's own environment into the child's.
extern char** environ;

namespace quox::cli {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// status is the exit code, or -1 when the program did not exit normally.
struct Outcome {
  int status = -1;
  std::string out, err;
  // Parses all of stdout as one JSON value and keeps its key order; it throws when stdout is not
  // exactly one value.
  Json json() const { return Json::parse(out); }
};

// Prints both streams in full, so a failed expectation shows everything the program wrote.
inline std::ostream& operator<<(std::ostream& os, const Outcome& r) {
  return os << "status " << r.status << "\n--- stdout\n" << r.out << "--- stderr\n" << r.err;
}

/// Runs quox-config with `args`, `input` on its standard input, and collects both
/// output streams until it exits.
inline Outcome run(std::vector<std::string> args, const std::string& input = "", std::map<std::string, std::string> env = {},
        std::chrono::seconds limit = 120s) {
  args.insert(args.begin(), QUOX_CONFIG_BIN);
  test::ChildProcess child(args, test::ChildProcess::Stdin | test::ChildProcess::Stdout | test::ChildProcess::Stderr,
                           env);
  // All input is written before any output is read, then the pipe is closed so the program sees
  // end of input.
  if (!input.empty()) child.write(input);
  child.close_input();
  Outcome r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Both pipes are watched together, so neither stream can fill up and stall the program while the
  // other is being read.
  pollfd fds[2] = {{child.out_fd(), POLLIN, 0}, {child.err_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    // The 200 ms poll lets the loop check the deadline even while the program writes nothing.
    if (::poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts too, because at end of output a pipe may report only that. The 0-byte read
      // then drops the stream, since poll ignores an fd of -1.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  // Past the deadline with a stream still open, the program is killed so that wait() cannot block
  // forever.
  if (open > 0) child.signal(SIGKILL);
  const int raw = child.wait();
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

/// Runs quox-config on a pseudo-terminal and returns everything it showed there;
/// `answer` is typed once it asks a question.
inline Outcome run_on_terminal(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                        const std::string& answer = "") {
  args.insert(args.begin(), QUOX_CONFIG_BIN);
  // argv and envp are built before forkpty for the same reason as in ChildProcess: between fork
  // and execve the child may make only async-signal-safe calls.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    // A variable named in env is dropped here and added back below only when its value is not
    // empty, so an empty value unsets it.
    if (!env.contains(entry.substr(0, entry.find('=')))) env_store.push_back(entry);
  }
  for (const auto& [k, v] : env)
    if (!v.empty()) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A fixed window of 40 rows by 120 columns, so the program meets the same terminal size in every
  // run.
  winsize size{};
  size.ws_row = 40;
  size.ws_col = 120;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  Outcome r;
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child and its terminal are gone
    r.out.append(buf, static_cast<size_t>(n));
    // The answer is typed at most once, after the first "[y/N]" appears anywhere in the output
    // gathered so far.
    if (!answered && !answer.empty() && r.out.find("[y/N]") != std::string::npos) {
      answered = true;
      const std::string line = answer + "\n";
      (void)!::write(master, line.data(), line.size());
    }
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  ::close(master);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

// Splits on newlines; a final newline adds no empty last line.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Only version, program size and product are set; every other field keeps GblLayout's default.
inline testing::GblLayout gbl(uint32_t app_version, size_t program_bytes = 2048, const std::string& product = "PRAX-MG24") {
  testing::GblLayout layout;
  layout.app_version = app_version;
  layout.program_bytes = program_bytes;
  layout.product_id = product;
  return layout;
}

/// A port on 127.0.0.1 where nothing listens.
inline int closed_port() {
  // Binding to port 0 lets the kernel pick a free port. The socket is then closed, so nothing
  // listens on that port until something else takes it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class CliTest : public ::testing::Test {
 protected:
  // Each test gets a fresh simulated unit that comes back half a second after a restart and has
  // the OTA handlers installed.
  void SetUp() override {
    sim::UnitOptions options;
    options.knobs.restart_downtime = 0.5;
    unit_ = std::make_unique<test::ScopedSim>(options);
    sim::install_ota(**unit_);
  }
  sim::SimUnit& unit() { return **unit_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(unit_->port()); }
  /// quox-config with the test's own settings folder.
  Outcome cli(std::vector<std::string> args, const std::string& input = "", std::map<std::string, std::string> env = {}) {
    // Settings go to the test's own folder, and this overrides any XDG_CONFIG_HOME the caller
    // passed.
    env["XDG_CONFIG_HOME"] = home_.path().string();
    return run(std::move(args), input, env);
  }
  Outcome cli_on_terminal(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                          const std::string& answer = "") {
    env["XDG_CONFIG_HOME"] = home_.path().string();
    // emplace keeps a TERM the caller passed; only a missing one becomes xterm.
    env.emplace("TERM", "xterm");
    return run_on_terminal(std::move(args), env, answer);
  }
  // The file name is always the same, so each call replaces the image written before.
  std::string write_image(const testing::GblLayout& layout) {
    const auto path = home_.path() / "image.gbl";
    std::ofstream(path, std::ios::binary) << testing::make_gbl(layout);
    return path.string();
  }

  test::TempDir home_{"quox-cli"};
  std::unique_ptr<test::ScopedSim> unit_;
};


}  // namespace quox::cli
