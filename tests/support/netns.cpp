/*
 * Manages Linux network namespaces through the `ip` command, run via std::system. A namespace is
 * created with its loopback up and deleted by its destructor. enter() joins the calling thread to
 * it through the file that `ip netns add` makes under /run/netns.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace quox::test {

namespace {

// Names and arguments are built by the tests themselves; nothing from outside
// reaches the shell.
void run(const std::string& command) {
  // Output is hidden; any non-zero exit status throws with the command.
  std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

std::string unique_name(const std::string& tag) {
  // The pid keeps names apart across processes and the counter within one process, e.g.
  // quox-probe-4242-0, then -1.
  static std::atomic<int> counter{0};
  return "quox-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

std::optional<std::string> NetNs::unavailable_reason() {
  // Without root it answers at once; otherwise a probe namespace is made and deleted again.
  if (::geteuid() != 0) return "creating a network namespace needs root";
  try {
    NetNs probe("probe");
  } catch (const std::exception& e) {
    return std::string("cannot create a network namespace: ") + e.what();
  }
  return std::nullopt;
}

NetNs::NetNs(const std::string& tag) : name_(unique_name(tag)) {
  run("ip netns add " + name_);
  // A constructor that throws gets no destructor, so the namespace is deleted here before
  // rethrowing.
  try {
    ip("link set lo up");
  } catch (...) {
    run("ip netns del " + name_);
    throw;
  }
}

NetNs::~NetNs() {
  std::string command = "ip netns del " + name_ + " >/dev/null 2>&1";
  (void)!std::system(command.c_str());
}

void NetNs::ip(const std::string& args) const { run("ip -n " + name_ + " " + args); }

void NetNs::link(const std::string& here_if, const std::string& here_cidr, const NetNs& there,
                 const std::string& there_if, const std::string& there_cidr) const {
  // The peer end is created straight in `there`, so only the addresses and states remain to be
  // set.
  ip("link add " + here_if + " type veth peer name " + there_if + " netns " + there.name());
  ip("addr add " + here_cidr + " dev " + here_if);
  there.ip("addr add " + there_cidr + " dev " + there_if);
  ip("link set " + here_if + " up");
  there.ip("link set " + there_if + " up");
}

void NetNs::enter() const {
  std::string path = "/run/netns/" + name_;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  int rc = ::setns(fd, CLONE_NEWNET);
  // errno is saved because close may overwrite it before the message is built.
  int saved = errno;
  ::close(fd);
  if (rc != 0) throw std::runtime_error("setns " + name_ + ": " + std::strerror(saved));
}

}  // namespace quox::test
