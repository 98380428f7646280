#include "app/shells/gtk/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace quox_app {
namespace {

constexpr std::string_view REQUEST = "present\n";
constexpr std::string_view ANSWER = "ok\n";

/// Longest a connected launch may take to send its request before the guard
/// moves on to the next one.
constexpr std::chrono::milliseconds REQUEST_LIMIT{2000};

/// Pause between two attempts to reach a first launch that holds the lock but
/// does not listen yet (it is between taking the lock and binding): no event
/// tells another process that moment.
constexpr std::chrono::milliseconds RETRY_PAUSE{20};

std::runtime_error failure(const std::string& what, const fs::path& path, int err = errno) {
  return std::runtime_error(std::string(std::strerror(err)) + ": " + what + " '" + path.string() + "'");
}

/// One owned descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

/// The address of the socket file `path`. A path too long for sockaddr_un
/// goes through a descriptor of its folder (/proc/self/fd/N/name), which
/// `folder` keeps open while the address is used.
struct SocketAddress {
  sockaddr_un addr{};
  socklen_t length = 0;
  Fd folder;
};

SocketAddress socket_address(const fs::path& path) {
  SocketAddress a;
  a.addr.sun_family = AF_UNIX;
  std::string name = path.string();
  if (name.size() >= sizeof a.addr.sun_path) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    a.folder = Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (a.folder.get() < 0) throw failure("cannot open the folder", folder);
    name = "/proc/self/fd/" + std::to_string(a.folder.get()) + "/" + path.filename().string();
    if (name.size() >= sizeof a.addr.sun_path)
      throw std::runtime_error("Name too long for a socket: '" + path.string() + "'");
  }
  std::memcpy(a.addr.sun_path, name.c_str(), name.size() + 1);
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  return a;
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

/// Reads from `fd` until a line end, `max` bytes or `deadline`; what came.
std::string read_line(int fd, Clock::time_point deadline, size_t max) {
  std::string text;
  while (text.find('\n') == std::string::npos && text.size() < max) {
    const int wait = milliseconds_until(deadline);
    if (wait == 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[64];
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, max - text.size()), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

/// Asks the launch listening on `socket` to come forward; true once it answered.
/// False when nobody listens there (yet), or no answer came by `deadline`.
bool ask_to_present(const fs::path& socket, Clock::time_point deadline) {
  SocketAddress address = socket_address(socket);
  // Non-blocking: a first launch that has stopped, its queue full, must not keep
  // this one waiting beyond its deadline.
  const Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) throw failure("cannot make a socket for", socket);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.addr), address.length) != 0) return false;
  if (::send(fd.get(), REQUEST.data(), REQUEST.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(REQUEST.size()))
    return false;
  return read_line(fd.get(), deadline, ANSWER.size()) == ANSWER;
}

}  // namespace

struct InstanceGuard::Handles {
  Fd lock;
  Fd listener;
  Fd wake_read;
  Fd wake_write;
  SocketAddress address;
  fs::path socket_path;
};

fs::path InstanceGuard::lock_path(const fs::path& settings_path) {
  fs::path p = settings_path;
  p += ".window.lock";
  return p;
}

fs::path InstanceGuard::socket_path(const fs::path& settings_path) {
  fs::path p = settings_path;
  p += ".window.sock";
  return p;
}

InstanceGuard::InstanceGuard(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {
  thread_ = std::thread([this] { serve(); });
}

InstanceGuard::~InstanceGuard() {
  const char stop = 'x';
  (void)!::write(handles_->wake_write.get(), &stop, 1);
  thread_.join();
  // Still holding the lock: the socket file is ours to remove.
  std::error_code ec;
  fs::remove(handles_->socket_path, ec);
}

void InstanceGuard::on_request(std::function<void()> bring_forward) {
  std::function<void()> run_now;
  {
    std::lock_guard lock(lock_);
    bring_forward_ = std::move(bring_forward);
    if (std::exchange(pending_, false)) run_now = bring_forward_;
  }
  if (run_now) run_now();
}

void InstanceGuard::serve() {
  for (;;) {
    pollfd fds[2] = {{handles_->listener.get(), POLLIN, 0}, {handles_->wake_read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const Fd connection(::accept4(handles_->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() >= 0) handle(connection.get());
  }
}

void InstanceGuard::handle(int connection) {
#ifdef SO_PEERCRED
  // Only programs of the same user may bring the window forward.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid()) return;
#endif
  if (read_line(connection, Clock::now() + REQUEST_LIMIT, REQUEST.size()) != REQUEST) return;
  std::function<void()> action;
  {
    std::lock_guard lock(lock_);
    if (bring_forward_) action = bring_forward_;
    else pending_ = true;
  }
  if (action) {
    try {
      action();
    } catch (...) {
      // The request is answered all the same: the window is there.
    }
  }
  (void)::send(connection, ANSWER.data(), ANSWER.size(), MSG_NOSIGNAL);
}

std::unique_ptr<InstanceGuard> claim_single_instance(const fs::path& settings_path,
                                                     std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const fs::path lock_path = InstanceGuard::lock_path(settings_path);
  const fs::path socket = InstanceGuard::socket_path(settings_path);
  if (lock_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(lock_path.parent_path(), ec);
    if (ec) throw failure("cannot make the folder", lock_path.parent_path(), ec.value());
  }
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) throw failure("cannot open the lock file", lock_path);

  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) throw failure("cannot lock", lock_path);
    if (ask_to_present(socket, deadline)) return nullptr;
    if (Clock::now() >= deadline)
      throw std::runtime_error("The window already open for '" + settings_path.string() + "' does not answer");
    std::this_thread::sleep_for(RETRY_PAUSE);
  }

  auto handles = std::make_unique<InstanceGuard::Handles>();
  handles->lock = std::move(lock);
  handles->socket_path = socket;
  // A socket file left by a first launch that died; the lock says it is gone.
  std::error_code ec;
  fs::remove(socket, ec);
  handles->address = socket_address(socket);
  handles->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (handles->listener.get() < 0) throw failure("cannot make a socket for", socket);
  if (::bind(handles->listener.get(), reinterpret_cast<const sockaddr*>(&handles->address.addr),
             handles->address.length) != 0)
    throw failure("cannot bind", socket);
  if (::listen(handles->listener.get(), SOMAXCONN) != 0) throw failure("cannot listen on", socket);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) throw failure("cannot make a pipe for", socket);
  handles->wake_read = Fd(wake[0]);
  handles->wake_write = Fd(wake[1]);
  return std::make_unique<InstanceGuard>(std::move(handles));
}

}  // namespace quox_app
