// The connection of BridgeClient: the socket and its owner, the reader thread
// that hands log lines to the callback and replies to waiting senders, the
// reading turn a firmware transfer takes, connect, close and send_cmd. The
// commands built on send_cmd are in client_commands.cpp.
#include "quox/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "quox/exceptions.h"

namespace quox {

// ---------------------------------------------------------------------------
// Text helpers

std::optional<Bytes> ipv4_text_to_bytes(std::string_view text) {
  // inet_aton reads a C string; an embedded NUL would silently cut the text short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string z(text);
  in_addr addr{};
  if (::inet_aton(z.c_str(), &addr) == 0) return std::nullopt;
  return Bytes(reinterpret_cast<const char*>(&addr.s_addr), 4);
}

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string errno_text(int err) { return std::strerror(err); }

void set_io_timeout(int fd, double seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// ---------------------------------------------------------------------------
// Connection internals

namespace detail {

/// Owns one TCP socket descriptor; shared by the client and its reader so the
/// descriptor is never closed (and its number reused) while the reader uses it.
///
/// Reading takes a turn (`read_mutex`): normally the reader thread holds it. A
/// sender that streams stop-and-wait exchanges (a firmware transfer) takes the
/// turn and reads its replies itself, which saves a hand-over between threads
/// for every frame; the reader parks meanwhile.
class Socket {
 public:
  Socket(int fd, uint64_t generation)
      : fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), generation_(generation) {}
  ~Socket() {
    ::close(fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  /// Signalled when a sender wants the reading turn; -1 if none could be made.
  int wake_fd() const { return wake_fd_; }
  uint64_t generation() const { return generation_; }
  void shutdown_both() const { ::shutdown(fd_, SHUT_RDWR); }
  /// Sends every byte, each send limited by the socket's time limit; false on failure.
  bool send_all(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  /// Asks the reader to step aside and wakes it from its wait for data.
  void want_turn() {
    {
      std::lock_guard<std::mutex> lock(park_mutex_);
      turn_wanted_ = true;
    }
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  /// Lets a parked reader go on (the turn was given back, or the connection ends).
  void release_reader() {
    {
      std::lock_guard<std::mutex> lock(park_mutex_);
      turn_wanted_ = false;
    }
    park_cond_.notify_all();
  }
  /// Wakes a parked reader so it sees the connection end.
  void wake_reader() {
    { std::lock_guard<std::mutex> lock(park_mutex_); }
    park_cond_.notify_all();
  }
  /// Reader side: true if it parked for a while because a sender wants the turn.
  bool park_if_wanted(double slice) {
    std::unique_lock<std::mutex> lock(park_mutex_);
    if (!turn_wanted_) return false;
    park_cond_.wait_for(lock, std::chrono::duration<double>(slice));
    return true;
  }
  void drain_wake() const {
    uint64_t v;
    (void)!::read(wake_fd_, &v, sizeof v);
  }

  std::timed_mutex read_mutex;
  FrameBuffer buffer;                           // guarded by read_mutex
  std::atomic<std::thread::id> turn_holder{};  // a sender holding the turn

 private:
  const int fd_;
  const int wake_fd_;
  const uint64_t generation_;
  std::mutex park_mutex_;
  std::condition_variable park_cond_;
  bool turn_wanted_ = false;  // guarded by park_mutex_
};

struct PendingResponse {
  unsigned type;
  Bytes payload;
  double arrival;
};

/// Signals that a reader has finished, so close can wait for it with a limit.
struct ReaderDone {
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;
};

struct ClientShared {
  std::atomic<bool> _running{false};

  mutable std::mutex sock_mutex;
  std::shared_ptr<Socket> sock;  // guarded by sock_mutex

  std::mutex resp_mutex;  // the condition's mutex
  std::condition_variable _resp_cond;
  std::deque<PendingResponse> _pending_responses;
  /// Bumped by every connect and close: a reader whose connection is gone
  /// neither adds replies to nor ends the next connection.
  uint64_t generation = 0;
  BridgeClient::Clock clock = steady_seconds;

  std::mutex log_mutex;
  BridgeClient::LogCallback _log_callback;  // guarded by log_mutex
  std::vector<std::string> _buffered_logs;  // guarded by log_mutex
  bool flushing = false;                    // guarded by log_mutex

  std::mutex reader_mutex;
  std::thread _reader_thread;  // guarded by reader_mutex
  std::shared_ptr<ReaderDone> reader_done;

  std::shared_ptr<Socket> current_sock() const {
    std::lock_guard<std::mutex> lock(sock_mutex);
    return sock;
  }
  std::shared_ptr<Socket> take_sock() {
    std::lock_guard<std::mutex> lock(sock_mutex);
    return std::exchange(sock, nullptr);
  }

  /// Caller holds resp_mutex.
  void prune(double now) {
    std::erase_if(_pending_responses, [now](const PendingResponse& p) {
      return now - p.arrival > BridgeClient::MAX_PENDING_AGE;
    });
    while (_pending_responses.size() > BridgeClient::MAX_PENDING_RESPONSES)
      _pending_responses.pop_front();
  }
  /// Caller holds resp_mutex.
  std::optional<Bytes> take(unsigned type) {
    for (auto it = _pending_responses.begin(); it != _pending_responses.end(); ++it) {
      if (it->type == type) {
        Bytes payload = std::move(it->payload);
        _pending_responses.erase(it);
        return payload;
      }
    }
    return std::nullopt;
  }

  void deliver_log(std::string line) {
    LogCallback cb;
    {
      std::lock_guard<std::mutex> lock(log_mutex);
      // While a flush of older lines runs, newer ones queue behind them.
      if (!_log_callback || flushing) {
        _buffered_logs.push_back(std::move(line));
        return;
      }
      cb = _log_callback;
    }
    cb(line);
  }

  using LogCallback = BridgeClient::LogCallback;
};

namespace {

enum class ReadOutcome { kData, kNothing, kEnded };

/// One receive from the socket and the frames it completes: log lines go to the
/// callback, replies to the waiting senders. Caller holds `sock.read_mutex`.
ReadOutcome read_once(ClientShared& shared, Socket& sock) {
  char chunk[BridgeClient::RECV_CHUNK];
  const ssize_t n = ::recv(sock.fd(), chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? ReadOutcome::kNothing : ReadOutcome::kEnded;
  }
  if (n == 0) return ReadOutcome::kEnded;  // the unit closed the connection
  sock.buffer.append(chunk, static_cast<size_t>(n));
  for (Frame& frame : parse_mgmt_frames(sock.buffer)) {
    if (frame.type == PKT_TYPE_LOG_MESSAGE) {
      try {
        shared.deliver_log(decode_utf8_replace(frame.payload));
      } catch (...) {
        // A log callback must not fail; if one does, the line is lost but
        // the connection and its replies carry on.
      }
      continue;
    }
    std::lock_guard<std::mutex> lock(shared.resp_mutex);
    if (shared.generation != sock.generation()) return ReadOutcome::kEnded;
    const double now = shared.clock();
    shared._pending_responses.push_back({frame.type, std::move(frame.payload), now});
    shared.prune(now);
    shared._resp_cond.notify_all();
  }
  return ReadOutcome::kData;
}

/// The connection is over: senders stop waiting (unless a newer one replaced it).
void connection_ended(ClientShared& shared, const Socket& sock) {
  std::lock_guard<std::mutex> lock(shared.resp_mutex);
  if (shared.generation == sock.generation()) shared._running.store(false);
  shared._resp_cond.notify_all();
}

void reader_main(std::shared_ptr<ClientShared> shared, std::shared_ptr<Socket> sock,
                 std::shared_ptr<ReaderDone> done) {
  const int wait_ms = static_cast<int>(BridgeClient::IO_TIMEOUT * 1000);
  try {
    while (shared->_running.load()) {
      if (shared->current_sock() != sock) break;
      if (sock->park_if_wanted(BridgeClient::WAIT_SLICE)) continue;
      // A sender may have taken the turn between the check above and here; wait
      // for it in slices so a closing connection is still noticed.
      std::unique_lock<std::timed_mutex> turn(sock->read_mutex, std::defer_lock);
      if (!turn.try_lock_for(std::chrono::duration<double>(BridgeClient::WAIT_SLICE))) continue;
      pollfd fds[2] = {{sock->fd(), POLLIN, 0}, {sock->wake_fd(), POLLIN, 0}};
      const int r = ::poll(fds, sock->wake_fd() >= 0 ? 2 : 1, wait_ms);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (sock->wake_fd() >= 0 && (fds[1].revents & POLLIN)) {
        sock->drain_wake();  // a sender wants the turn: let go of it
        continue;
      }
      if (r == 0) continue;
      if (read_once(*shared, *sock) == ReadOutcome::kEnded) break;
    }
  } catch (...) {
    // Nothing may escape the thread (allocation failure): end this reader.
  }
  connection_ended(*shared, *sock);
  std::lock_guard<std::mutex> lock(done->mutex);
  done->done = true;
  done->cond.notify_all();
}

}  // namespace
}  // namespace detail

// ---------------------------------------------------------------------------
// BridgeClient: connection

BridgeClient::BridgeClient(std::string host, int port, double timeout, LogCallback log_callback)
    : host_(std::move(host)),
      port_(port),
      timeout_(timeout),
      shared_(std::make_shared<detail::ClientShared>()) {
  shared_->_log_callback = std::move(log_callback);
}

BridgeClient::~BridgeClient() { close(); }

void BridgeClient::set_clock(Clock clock) {
  std::lock_guard<std::mutex> lock(shared_->resp_mutex);
  shared_->clock = clock ? std::move(clock) : Clock(steady_seconds);
}

void BridgeClient::set_log_callback(LogCallback callback) {
  auto& sh = *shared_;
  std::unique_lock<std::mutex> lock(sh.log_mutex);
  sh._log_callback = std::move(callback);
  if (sh.flushing) return;  // the thread already flushing delivers to the new callback
  sh.flushing = true;
  // Deliver outside the lock so the callback may call back into the client; the
  // reader queues lines behind the flush meanwhile, so the order is kept.
  while (sh._log_callback && !sh._buffered_logs.empty()) {
    std::vector<std::string> lines = std::move(sh._buffered_logs);
    sh._buffered_logs.clear();
    LogCallback cb = sh._log_callback;
    lock.unlock();
    size_t delivered = 0;
    try {
      for (; delivered < lines.size(); ++delivered) cb(lines[delivered]);
    } catch (...) {
      lock.lock();
      // Keep what was not delivered, ahead of anything newer.
      sh._buffered_logs.insert(sh._buffered_logs.begin(),
                               std::make_move_iterator(lines.begin() + delivered + 1),
                               std::make_move_iterator(lines.end()));
      sh.flushing = false;
      throw;
    }
    lock.lock();
  }
  sh.flushing = false;
}

bool BridgeClient::is_connected() const {
  return shared_->_running.load() && shared_->current_sock() != nullptr;
}

std::shared_ptr<detail::Socket> BridgeClient::_socket() const { return shared_->current_sock(); }

namespace {

sockaddr_in resolve_ipv4(const std::string& host, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (port < 0 || port > 65535) throw NetworkError("port must be 0-65535.");
  if (auto bytes = ipv4_text_to_bytes(host)) {
    std::memcpy(&sa.sin_addr, bytes->data(), 4);
    return sa;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    const std::string why = rc == EAI_SYSTEM ? errno_text(errno) : ::gai_strerror(rc);
    if (res) ::freeaddrinfo(res);
    throw NetworkError(why);
  }
  sa.sin_addr = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  return sa;
}

/// Connects with a time limit; returns the connected descriptor or throws.
int connect_with_timeout(const sockaddr_in& sa, double timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw NetworkError(errno_text(errno));
  auto fail = [fd](int err) -> int {
    ::close(fd);
    if (err == ETIMEDOUT) throw TimeoutError("timed out");
    throw NetworkError(errno_text(err));
  };
  const int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return fail(errno);
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return fail(errno);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, timeout));
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(errno);
      if (r == 0) return fail(ETIMEDOUT);
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return fail(err);
      break;
    }
  }
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  set_io_timeout(fd, BridgeClient::IO_TIMEOUT);
  return fd;
}

}  // namespace

void BridgeClient::connect() {
  std::lock_guard<std::mutex> send_lock(_send_lock);
  auto& sh = *shared_;
  if (sh._running.load() && sh.current_sock()) return;
  // A socket without a running reader: the unit ended the connection.
  if (sh.current_sock()) close();
  int fd = -1;
  try {
    fd = connect_with_timeout(resolve_ipv4(host_, port_), timeout_);
  } catch (...) {
    close();
    throw;
  }
  auto done = std::make_shared<detail::ReaderDone>();
  // The socket is published and its reader recorded in one step: a close()
  // from another thread (it takes no send lock) then finds either neither or
  // both, and never leaves a reader behind that it did not join or let go.
  std::lock_guard<std::mutex> reader_lock(sh.reader_mutex);
  std::shared_ptr<detail::Socket> sock;
  {
    std::lock_guard<std::mutex> lock(sh.resp_mutex);
    sock = std::make_shared<detail::Socket>(fd, ++sh.generation);
    {
      std::lock_guard<std::mutex> sl(sh.sock_mutex);
      sh.sock = sock;
    }
    sh._running.store(true);
  }
  sh.reader_done = done;
  sh._reader_thread = std::thread(detail::reader_main, shared_, sock, done);
}

void BridgeClient::close() noexcept {
  auto& sh = *shared_;
  // One step under the reader lock, as connect() publishes in one: a close that
  // overlaps a connect on another thread ends either before it (the connection
  // stands) or after it (the connection is closed), never half of each.
  std::shared_ptr<detail::Socket> sock;
  std::thread reader;
  std::shared_ptr<detail::ReaderDone> done;
  {
    std::lock_guard<std::mutex> reader_lock(sh.reader_mutex);
    sh._running.store(false);
    sock = sh.take_sock();
    reader = std::move(sh._reader_thread);
    done = std::move(sh.reader_done);
    // A newer generation stops the old reader from adding replies, so nothing
    // of the closed connection is left pending once this returns.
    std::lock_guard<std::mutex> lock(sh.resp_mutex);
    ++sh.generation;
    sh._pending_responses.clear();
    sh._resp_cond.notify_all();
  }
  if (sock) {
    sock->shutdown_both();  // wakes a reader waiting for data
    sock->wake_reader();    // and one parked while a sender reads
  }
  if (reader.joinable()) {
    if (reader.get_id() == std::this_thread::get_id()) {
      reader.detach();  // close from the log callback: the reader ends by itself
    } else {
      bool ended;
      {
        std::unique_lock<std::mutex> lock(done->mutex);
        ended = done->cond.wait_for(lock, std::chrono::duration<double>(READER_JOIN_TIMEOUT),
                                    [&] { return done->done; });
      }
      // A reader stuck in a slow log callback is let go; it holds the shared
      // state it needs and ends on its own.
      if (ended) {
        reader.join();
      } else {
        reader.detach();
      }
    }
  }
}

BridgeClient::Scope::Scope(BridgeClient& client) : client_(client) {
  if (!client_._socket()) client_.connect();
}

BridgeClient::Scope::~Scope() { client_.close(); }

std::optional<Bytes> BridgeClient::send_cmd(unsigned packet_type, std::string_view payload,
                                            std::optional<unsigned> expected_type,
                                            std::optional<double> wait) {
  auto& sh = *shared_;
  // Build first: an oversized payload is refused without touching the connection.
  const Bytes frame = build_mgmt_frame(packet_type, payload);
  if (!sh._running.load() || !sh.current_sock()) connect();
  const double limit = wait.value_or(timeout_);
  {
    std::lock_guard<std::mutex> send_lock(_send_lock);
    auto sock = sh.current_sock();
    if (!sock) return std::nullopt;
    if (!sock->send_all(frame)) {
      close();
      return std::nullopt;
    }
  }
  if (!expected_type) return std::nullopt;
  const unsigned expected = *expected_type & 0xFF;
  if (auto sock = sh.current_sock(); sock && sock->turn_holder.load() == std::this_thread::get_id()) {
    return _read_reply(*sock, expected, limit);
  }

  std::unique_lock<std::mutex> lock(sh.resp_mutex);
  const double deadline = sh.clock() + limit;
  while (sh._running.load()) {
    const double now = sh.clock();
    if (!(now < deadline)) break;
    sh.prune(now);
    if (auto reply = sh.take(expected)) return reply;
    const double left = std::min(deadline - now, WAIT_SLICE);
    sh._resp_cond.wait_for(lock, std::chrono::duration<double>(left));
  }
  sh.prune(sh.clock());
  return sh.take(expected);
}

std::optional<Bytes> BridgeClient::_read_reply(detail::Socket& sock, unsigned expected, double limit) {
  auto& sh = *shared_;
  const double deadline = sh.clock() + limit;
  for (;;) {
    double left;
    {
      std::lock_guard<std::mutex> lock(sh.resp_mutex);
      const double now = sh.clock();
      sh.prune(now);
      if (auto reply = sh.take(expected)) return reply;
      if (!sh._running.load() || !(now < deadline)) return std::nullopt;
      left = std::min(deadline - now, WAIT_SLICE);
    }
    pollfd p{sock.fd(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::ceil(left * 1000)));
    const bool ended = (r < 0 && errno != EINTR) ||
                       (r > 0 && detail::read_once(sh, sock) == detail::ReadOutcome::kEnded);
    if (ended) {
      // This socket is done with, even when a newer connection keeps the client
      // running: its reply can only be among what was read before the end.
      detail::connection_ended(sh, sock);
      std::lock_guard<std::mutex> lock(sh.resp_mutex);
      return sh.take(expected);
    }
  }
}

BridgeClient::ReadTurn::ReadTurn(BridgeClient& client) : sock_(client.shared_->current_sock()) {
  if (!sock_ || sock_->wake_fd() < 0) return;
  sock_->want_turn();
  // The reader gives the turn up within one log callback; should a callback hang,
  // the transfer goes on without the turn rather than wait for it.
  if (sock_->read_mutex.try_lock_for(std::chrono::duration<double>(READER_JOIN_TIMEOUT))) {
    sock_->turn_holder.store(std::this_thread::get_id());
    held_ = true;
  } else {
    sock_->release_reader();
  }
}

BridgeClient::ReadTurn::~ReadTurn() {
  if (!held_) return;
  sock_->turn_holder.store(std::thread::id{});
  sock_->read_mutex.unlock();
  sock_->release_reader();
}

}  // namespace quox
