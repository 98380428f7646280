/*
 * Provides three ways for tests to reach a simulated unit. ScopedSim runs a SimUnit in-process
 * between start and stop. SimProcess runs the quox-sim binary as a child and takes its first
 * stdout line as a JSON ready report. FakePeer is a loopback TCP listener with one connection at a
 * time, which sends raw bytes or management frames and parses the received bytes into frames.
 */
#include "support/sim_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quox::test {

ScopedSim::ScopedSim(sim::UnitOptions options)
    : unit_(std::make_unique<sim::SimUnit>(std::move(options))) {
  unit_->start();
}

ScopedSim::~ScopedSim() { unit_->stop(); }

// ---------------------------------------------------------------------------

namespace {

/// quox-sim with `args`, on a port of the system's choosing unless one is given.
std::vector<std::string> sim_command(std::vector<std::string> args) {
  bool has_port = false;
  // Both "--port N" and "--port=N" count. Otherwise {"--x"} becomes {QUOX_SIM_BIN, "--x",
  // "--port", "0"}.
  for (const auto& a : args) has_port = has_port || a == "--port" || a.rfind("--port=", 0) == 0;
  if (!has_port) {
    args.push_back("--port");
    args.push_back("0");
  }
  args.insert(args.begin(), QUOX_SIM_BIN);
  return args;
}

}  // namespace

SimProcess::SimProcess(std::vector<std::string> args, std::chrono::seconds limit)
    : child_(sim_command(std::move(args)), ChildProcess::Stdout) {
  // The ready line must arrive within `limit`; otherwise the child is stopped and the constructor
  // throws.
  auto line = read_line(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  if (!line) {
    stop();
    throw std::runtime_error("quox-sim did not report ready");
  }
  ready_ = nlohmann::json::parse(*line);
}

SimProcess::~SimProcess() { stop(); }

std::optional<std::string> SimProcess::read_line(std::chrono::milliseconds limit) {
  return child_.read_line(limit);
}

// Ends the child with SIGTERM and returns what ChildProcess::stop reports.
int SimProcess::stop() { return child_.stop(SIGTERM); }

// ---------------------------------------------------------------------------

FakePeer::FakePeer() {
  // Port 0 lets the kernel choose; getsockname then reads the chosen port back.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listen_fd_, 8) != 0) {
    throw std::runtime_error(std::string("fake peer: ") + std::strerror(errno));
  }
  socklen_t len = sizeof sa;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
}

FakePeer::~FakePeer() {
  drop();
  stop_listening();
}

bool FakePeer::accept(std::chrono::milliseconds limit) {
  // Any earlier connection is closed and its buffered bytes discarded; false means none came
  // within `limit`.
  drop();
  pollfd p{listen_fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  buffer_.clear();
  return conn_fd_ >= 0;
}

void FakePeer::send(std::string_view bytes) {
  while (conn_fd_ >= 0 && !bytes.empty()) {
    // MSG_NOSIGNAL turns writing to a closed peer into an error return instead of SIGPIPE. Partial
    // sends loop, and an error ends sending without a report.
    const ssize_t n = ::send(conn_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void FakePeer::send_frame(unsigned type, std::string_view payload) {
  send(build_mgmt_frame(type, payload));
}

// Parses before every read, so frames already buffered count. It stops at `count`, at the
// deadline, or when the peer closes, and may return fewer frames, or more when one read completes
// several.
std::vector<Frame> FakePeer::read_frames(size_t count, std::chrono::milliseconds limit) {
  std::vector<Frame> frames;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (conn_fd_ >= 0) {
    for (Frame& f : parse_mgmt_frames(buffer_)) frames.push_back(std::move(f));
    if (frames.size() >= count) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{conn_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(conn_fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    buffer_.append(buf, static_cast<size_t>(n));
  }
  return frames;
}

// Setting -1 makes a repeated drop or stop_listening do nothing.
void FakePeer::drop() {
  if (conn_fd_ >= 0) ::close(conn_fd_);
  conn_fd_ = -1;
}

void FakePeer::stop_listening() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

}  // namespace quox::test
