// The server of a simulated unit: its listening socket, its connections and the
// one thread that serves them, the plug-in handlers, and the restart downtime.
// The built-in command handler is in sim_unit_commands.cpp, the factory state
// in sim_unit_state.cpp.
#include "sim_unit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "sim_unit_state.h"

namespace quox::sim {

using detail::ipv4_bytes;
using detail::now_sec;
using detail::set_joined;
using detail::sync_status;

namespace {

// Function-local statics, created on first use.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
// Replaced whole under registry_mutex; readers copy the pointer and iterate the list without
// holding the lock.
std::shared_ptr<const std::vector<Handler>>& registry() {
  static std::shared_ptr<const std::vector<Handler>> handlers = std::make_shared<std::vector<Handler>>();
  return handlers;
}

/// A copy of `list` with `item` added; the old list stays valid for whoever holds it.
template <class T>
std::shared_ptr<const std::vector<T>> with_item(const std::shared_ptr<const std::vector<T>>& list, T item,
                                                bool at_front) {
  // Copy-on-write: a reader iterating the old vector is unaffected by the insert.
  auto next = std::make_shared<std::vector<T>>(*list);
  next->insert(at_front ? next->begin() : next->end(), std::move(item));
  return next;
}

// fd is owned and closed by close_conn; buffer holds received bytes between recv calls.
struct Conn {
  int fd = -1;
  FrameBuffer buffer;
};

// A delayed reply; `at` is in now_sec seconds and `conn` lets close_conn drop entries of a closed
// connection.
struct Scheduled {
  double at = 0;
  uint64_t conn = 0;
  Bytes bytes;
  bool close = false;
  bool restart = false;
};

// Queued by any thread under mu_ and run on the loop thread; data is used by kRaw, boot_reason by
// kRestart.
struct Command {
  enum Kind { kRaw, kCloseAll, kRestart, kComeBack } kind;
  Bytes data;
  int boot_reason = BOOT_REASON_SOFTWARE;
};

// Loops over partial sends; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and the
// 1-second send timeout set at accept bounds each call.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the peer went away or stopped reading; drop the rest
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// Appended at the end, so registered handlers run in registration order, after every unit's own
// handlers.
void register_handler(Handler handler) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  registry() = with_item(registry(), std::move(handler), false);
}

// Apart from the two guarded fields, all state is used by the loop thread, or by start and stop
// while no loop runs.
struct SimUnit::Impl {
  int listen_fd = -1;
  // eventfd written by wake() to cut a blocking poll short.
  int wake_fd = -1;
  std::map<uint64_t, Conn> conns;
  // Connection ids start at 1 and are never reused.
  uint64_t next_conn = 1;
  std::vector<Scheduled> scheduled;
  std::deque<Command> commands;  // guarded by SimUnit::mu_
  bool stopping = false;         // guarded by SimUnit::mu_
  bool down = false;
  double down_until = 0;
  int next_boot_reason = BOOT_REASON_SOFTWARE;
  // 0 means no heartbeat scheduled yet.
  double next_log = 0;
  unsigned log_seq = 0;
  // Rebuilt on every turn of the loop; kept here so their storage is reused.
  std::vector<pollfd> poll_fds;
  std::vector<uint64_t> poll_ids;

  // The eventfd counter accumulates writes; the loop drains it with one read.
  void wake() const {
    const uint64_t one = 1;
    if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
  }
};

// Builds state only; no socket opens until start().
SimUnit::SimUnit(UnitOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  state_ = make_default_state(options_.identity, options_.bind_address);
  state_.recovery = options_.recovery;
  state_.peer_ip = options_.peer_ip;
  knobs_ = options_.knobs;
}

SimUnit::~SimUnit() { stop(); }

namespace {

// Throws on any failure after closing the socket; port 0 binds an ephemeral port, reported through
// `bound`. The listener is non-blocking so the accept loop ends once the backlog is empty.
int open_listener(const std::string& address, uint16_t port, uint16_t* bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    ::close(fd);
    throw std::runtime_error("not an IPv4 address: " + address);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    const std::string err = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("bind " + address + ":" + std::to_string(port) + ": " + err);
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (bound) *bound = ntohs(sa.sin_port);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

}  // namespace

// A no-op while the thread runs.
void SimUnit::start() {
  if (thread_.joinable()) return;
  // A unit started again after stop() comes back on the port it had.
  impl_->listen_fd = open_listener(options_.bind_address, port_ ? port_ : options_.port, &port_);
  impl_->down = false;
  impl_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  {
    std::lock_guard<std::mutex> lock(mu_);
    impl_->stopping = false;
    // Commands queued while the unit was stopped are dropped.
    impl_->commands.clear();
    up_ = true;
    boot_time_ = now_sec();
  }
  thread_ = std::thread([this] { loop(); });
}

// Order matters: set the flag, wake the poll, join, and only then close descriptors, as no other
// thread uses them.
void SimUnit::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    impl_->stopping = true;
  }
  impl_->wake();
  thread_.join();
  // Pending delayed replies are discarded with their connections.
  for (auto& [id, c] : impl_->conns) ::close(c.fd);
  impl_->conns.clear();
  impl_->scheduled.clear();
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
  impl_->listen_fd = impl_->wake_fd = -1;
  std::lock_guard<std::mutex> lock(mu_);
  up_ = false;
  // Notifying lets wait_up and the other waiters see the unit as stopped.
  open_ = 0;
  cv_.notify_all();
}

// These accessors return copies taken under mu_.
StatusResponse SimUnit::status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_.status;
}
BridgeNvmConfig SimUnit::config() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_.config;
}
TelemetryResponse SimUnit::telemetry() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_.telemetry;
}
std::vector<PeerAction> SimUnit::peer_actions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_.peer_actions;
}
void SimUnit::set_recovery(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  state_.recovery = on;
}
void SimUnit::set_peer(std::optional<Bytes> peer_ip) {
  std::lock_guard<std::mutex> lock(mu_);
  state_.peer_ip = std::move(peer_ip);
}

// Only config returns to defaults; status is resynced and marked unjoined, while telemetry,
// restart count and received frames stay.
void SimUnit::factory_reset() {
  std::lock_guard<std::mutex> lock(mu_);
  UnitState fresh = make_default_state(options_.identity, options_.bind_address);
  state_.config = fresh.config;
  sync_status(state_, ipv4_bytes(options_.bind_address));
  set_joined(state_.status, false);
}

std::vector<Frame> SimUnit::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}
std::vector<Frame> SimUnit::received(unsigned type) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Frame> out;
  for (const Frame& f : received_)
    if (f.type == type) out.push_back(f);
  return out;
}
void SimUnit::clear_received() {
  std::lock_guard<std::mutex> lock(mu_);
  received_.clear();
}
// Returns false on timeout; counts every frame since the last clear_received.
bool SimUnit::wait_received(size_t count, double timeout_sec) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(timeout_sec),
                      [&] { return received_.size() >= count; });
}
size_t SimUnit::connections_accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}
size_t SimUnit::open_connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}
// Counts connections ever accepted, not those still open.
bool SimUnit::wait_connections(size_t count, double timeout_sec) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(timeout_sec),
                      [&] { return accepted_ >= count; });
}
bool SimUnit::is_up() const {
  std::lock_guard<std::mutex> lock(mu_);
  return up_;
}
bool SimUnit::wait_up(double timeout_sec) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(timeout_sec), [&] { return up_; });
}
size_t SimUnit::restarts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_.restart_count;
}

// Inserted at the front, so the handler added last is asked first.
void SimUnit::add_handler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_ = with_item(handlers_, std::move(handler), true);
}

void SimUnit::add_observer(Observer observer) {
  std::lock_guard<std::mutex> lock(mu_);
  observers_ = with_item(observers_, std::move(observer), false);
}

// The frame goes to the connections open when the loop next runs; with none it is lost.
void SimUnit::send_log(std::string_view text) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    impl_->commands.push_back({Command::kRaw, build_mgmt_frame(PKT_TYPE_LOG_MESSAGE, text)});
  }
  impl_->wake();
}
void SimUnit::send_raw(Bytes bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    impl_->commands.push_back({Command::kRaw, std::move(bytes)});
  }
  impl_->wake();
}
void SimUnit::close_connections() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    impl_->commands.push_back({Command::kCloseAll, {}});
  }
  impl_->wake();
}
// Only queues the restart; the loop thread closes everything and starts the downtime.
void SimUnit::begin_restart(int boot_reason) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    impl_->commands.push_back({Command::kRestart, {}, boot_reason});
  }
  impl_->wake();
}

// Sets down_until to 0, so the next turn of the loop reopens the listener.
void SimUnit::end_restart_downtime() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    impl_->commands.push_back({Command::kComeBack, {}});
  }
  impl_->wake();
}

Bytes SimUnit::garbage_payload() {
  // A length-delimited field 1 announcing five bytes with only one present:
  // no message type accepts it.
  return Bytes("\x0A\x05\x01", 3);
}

// Both lists are snapshotted under their own locks and called with neither held, so handlers may
// lock the unit again. The first handler returning true ends the search; builtin answers the rest.
bool SimUnit::dispatch(const Frame& frame, Reply& reply) {
  std::shared_ptr<const std::vector<Handler>> own;
  std::shared_ptr<const std::vector<Handler>> registered;
  {
    std::lock_guard<std::mutex> lock(mu_);
    own = handlers_;
  }
  {
    std::lock_guard<std::mutex> lock(registry_mutex());
    registered = registry();
  }
  for (const auto* list : {own.get(), registered.get()}) {
    for (const Handler& h : *list) {
      if (h(*this, reply, frame)) return true;
    }
  }
  return builtin(frame, reply);
}

void SimUnit::loop() {
  Impl& im = *impl_;
  // Also drops scheduled replies for this connection, so none is sent to a later one.
  auto close_conn = [&](uint64_t id) {
    auto it = im.conns.find(id);
    if (it == im.conns.end()) return;
    ::close(it->second.fd);
    im.conns.erase(it);
    std::erase_if(im.scheduled, [&](const Scheduled& s) { return s.conn == id; });
    std::lock_guard<std::mutex> lock(mu_);
    --open_;
    cv_.notify_all();
  };
  // Ids are collected first because close_conn erases from the map being walked.
  auto close_all = [&] {
    std::vector<uint64_t> ids;
    for (auto& [id, c] : im.conns) ids.push_back(id);
    for (uint64_t id : ids) close_conn(id);
  };
  // Closing the listener makes new connects fail during the downtime, which lasts
  // knobs_.restart_downtime seconds.
  auto go_down = [&](int boot_reason) {
    close_all();
    im.scheduled.clear();
    if (im.listen_fd >= 0) ::close(im.listen_fd);
    im.listen_fd = -1;
    im.down = true;
    im.next_boot_reason = boot_reason;
    std::lock_guard<std::mutex> lock(mu_);
    im.down_until = now_sec() + knobs_.restart_downtime;
    up_ = false;
    cv_.notify_all();
  };
  // Bytes for a connection already gone are skipped, but the close and restart flags still act.
  auto deliver = [&](uint64_t id, const Bytes& bytes, bool close, bool restart) {
    auto it = im.conns.find(id);
    if (it != im.conns.end() && !bytes.empty()) send_all(it->second.fd, bytes);
    if (close) close_conn(id);
    if (restart) go_down(BOOT_REASON_SOFTWARE);
  };

  for (;;) {
    // Swapped out under the lock, then run without it, so enqueuing threads never wait on socket
    // work.
    std::deque<Command> commands;
    double log_interval;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (im.stopping) return;
      commands.swap(im.commands);
      log_interval = knobs_.log_interval;
    }
    for (Command& c : commands) {
      switch (c.kind) {
        case Command::kRaw:
          for (auto& [id, conn] : im.conns) send_all(conn.fd, c.data);
          break;
        case Command::kCloseAll:
          close_all();
          break;
        case Command::kRestart:
          go_down(c.boot_reason);
          break;
        case Command::kComeBack:
          im.down_until = 0;
          break;
      }
    }

    double now = now_sec();
    // Reopens on port_, the port first bound, then records the boot reason and counts the restart.
    if (im.down && now >= im.down_until) {
      try {
        uint16_t bound = 0;
        im.listen_fd = open_listener(options_.bind_address, port_, &bound);
        im.down = false;
        std::lock_guard<std::mutex> lock(mu_);
        state_.status.set_boot_reason(static_cast<BootReason>(im.next_boot_reason));
        ++state_.restart_count;
        boot_time_ = now;
        up_ = true;
        cv_.notify_all();
      } catch (const std::exception&) {
        im.down_until = now + 0.05;  // port still held by a lingering socket; retry
      }
    }
    if (log_interval > 0 && !im.down) {
      // The first heartbeat comes one interval after logging is first seen on.
      if (im.next_log == 0) im.next_log = now + log_interval;
      if (now >= im.next_log) {
        // Mostly info lines, now and then a warning or an error, marked as the
        // units mark them, so a log viewer's levels have something to show.
        const uint64_t n = ++im.log_seq;
        // The check for 7 comes first: n = 21 gives an error, n = 9 a warning, n = 1 an info line.
        const std::string text = n % 7 == 0   ? "E [sim] heartbeat " + std::to_string(n) + ": radio queue overflow"
                                 : n % 3 == 0 ? "W [sim] heartbeat " + std::to_string(n) + ": radio queue high"
                                              : "I [sim] heartbeat " + std::to_string(n);
        const Bytes line = build_mgmt_frame(PKT_TYPE_LOG_MESSAGE, text);
        for (auto& [id, conn] : im.conns) send_all(conn.fd, line);
        im.next_log = now + log_interval;
      }
    }
    // Due answers, oldest first.
    std::stable_sort(im.scheduled.begin(), im.scheduled.end(),
                     [](const Scheduled& a, const Scheduled& b) { return a.at < b.at; });
    while (!im.scheduled.empty() && im.scheduled.front().at <= now) {
      Scheduled s = std::move(im.scheduled.front());
      im.scheduled.erase(im.scheduled.begin());
      deliver(s.conn, s.bytes, s.close, s.restart);
    }

    // 1e300 stands for no deadline, which leaves timeout_ms at -1 so poll blocks until woken.
    // Rounding up avoids waking early: 1.2 ms left waits 2 ms.
    double wake_at = 1e300;
    if (!im.scheduled.empty()) wake_at = std::min(wake_at, im.scheduled.front().at);
    if (im.down) wake_at = std::min(wake_at, im.down_until);
    if (log_interval > 0 && im.next_log > 0) wake_at = std::min(wake_at, im.next_log);
    int timeout_ms = -1;
    if (wake_at < 1e299) {
      timeout_ms = static_cast<int>(std::ceil(std::max(0.0, wake_at - now) * 1000.0));
    }

    std::vector<pollfd>& fds = im.poll_fds;
    std::vector<uint64_t>& ids = im.poll_ids;
    fds.clear();
    ids.clear();
    // The wake fd is always index 0 and the listener, when open, index 1; connections follow in
    // the order of ids.
    fds.push_back({im.wake_fd, POLLIN, 0});
    if (im.listen_fd >= 0) fds.push_back({im.listen_fd, POLLIN, 0});
    const size_t first_conn = fds.size();
    for (auto& [id, conn] : im.conns) {
      fds.push_back({conn.fd, POLLIN, 0});
      ids.push_back(id);
    }
    const int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Drained so the eventfd does not keep poll returning at once.
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      (void)!::read(im.wake_fd, &v, sizeof v);
    }
    if (im.listen_fd >= 0 && (fds[1].revents & POLLIN)) {
      // Accepts until the non-blocking listener reports nothing left.
      for (;;) {
        const int fd = ::accept4(im.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A 1-second send timeout so send_all cannot stall the loop on a peer that stops reading.
        timeval tv{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        im.conns[im.next_conn++].fd = fd;
        std::lock_guard<std::mutex> lock(mu_);
        ++accepted_;
        ++open_;
        cv_.notify_all();
      }
    }
    for (size_t i = first_conn; i < fds.size(); ++i) {
      // Hang-ups and errors are passed to recv, whose 0 or error result closes the connection.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const uint64_t id = ids[i - first_conn];
      auto it = im.conns.find(id);
      // The connection may have been closed earlier in this turn by a delivered reply or a
      // restart.
      if (it == im.conns.end()) continue;
      char buf[4096];
      const ssize_t got = ::recv(it->second.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (got <= 0) {
        close_conn(id);
        continue;
      }
      it->second.buffer.append(buf, static_cast<size_t>(got));
      std::vector<Frame> frames = parse_mgmt_frames(it->second.buffer);
      for (const Frame& frame : frames) {
        // Only what this frame needs is read from the knobs: the loop keeps pace
        // with a client that streams thousands of frames.
        std::shared_ptr<const std::vector<Observer>> observers;
        bool close = false;
        bool silent = false;
        bool garbage = false;
        double delay = 0;
        {
          std::lock_guard<std::mutex> lock(mu_);
          received_.push_back(frame);
          // Counted before the close and silent knobs act, so dropped frames still show as
          // received.
          state_.telemetry.set_rx_packets(state_.telemetry.rx_packets() + 1);
          cv_.notify_all();
          observers = observers_;
          close = knobs_.close_types.contains(frame.type);
          silent = knobs_.silent_types.contains(frame.type);
          garbage = knobs_.garbage_types.contains(frame.type);
          const auto d = knobs_.delays.find(frame.type);
          delay = d != knobs_.delays.end() ? d->second : knobs_.reply_delay;
        }
        // Observers run outside the lock, before any knob acts, so they see every frame.
        for (const Observer& observe : *observers) observe(frame);
        if (close) {
          close_conn(id);
          // Later frames from the same read are dropped with the connection.
          break;
        }
        if (silent) continue;
        Reply reply;
        try {
          dispatch(frame, reply);
        } catch (const std::exception&) {
          continue;  // a faulty plug-in handler must not take the unit down
        }
        if (garbage) {
          // Frame types stay; only the payloads become unparseable.
          for (Frame& f : reply.frames) f.payload = garbage_payload();
        }
        Bytes bytes;
        for (const Frame& f : reply.frames) bytes += build_mgmt_frame(f.type, f.payload);
        if (delay > 0) {
          // Close and restart are delayed along with the bytes.
          im.scheduled.push_back({now_sec() + delay, id, std::move(bytes), reply.close_connection,
                                  reply.restart});
        } else {
          deliver(id, bytes, reply.close_connection, reply.restart);
        }
        // Stops once the connection or the unit is gone, since `it` no longer points at a live
        // connection.
        if (!im.conns.count(id) || im.down) break;
      }
    }
  }
}

}  // namespace quox::sim
