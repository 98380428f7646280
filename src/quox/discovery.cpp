/*
 * Finds units by UDP probe, in two forms that share the probe, the probe target map and the
 * announce decoding. The blocking scan (detail::discover_with_pairs) opens one non-blocking socket
 * per local interface, sends the probe and then alternates poll and recvfrom until its listening
 * time runs out, resending the probe up to max_probes times and keeping one record per unit in a
 * DiscoveredMap. DiscoveryService does the same on an asio event-loop thread: its Loop owns the
 * io_context, the endpoints and the probe timer, and each decoded announce reaches on_record,
 * which updates the shared device map and calls every listener. start and stop are serialised by
 * lifecycle_mutex_, and a stop issued from the loop's own thread leaves the loop in stale_loop_ to
 * be joined later.
 */
#include "quox/discovery.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio.hpp>

#include "quox/exceptions.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace quox {

namespace {

// An announce longer than this is not received whole.
constexpr size_t kReceiveBufferSize = 512;
// Floor of every poll wait, so the loop never spins on waits of zero; it is why a scan may run up
// to 50 ms past its timeout (remaining 0.01 s still waits 0.05 s).
constexpr double kMinWait = 0.05;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point from, Clock::time_point now) {
  return std::chrono::duration<double>(now - from).count();
}

#ifdef _WIN32
using socket_t = SOCKET;
constexpr socket_t kBadSocket = INVALID_SOCKET;
void close_socket(socket_t s) { ::closesocket(s); }
// Winsock must be started once per process before the first socket call.
void ensure_winsock() {
  // A function-local static is initialised once, even across threads. If startup fails the result
  // is ignored, and the later socket calls fail, so their sockets are skipped.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
#else
using socket_t = int;
constexpr socket_t kBadSocket = -1;
void close_socket(socket_t s) { ::close(s); }
void ensure_winsock() {}
#endif

/// One probe socket of a scan, closed when it goes out of scope.
class ProbeSocket {
 public:
  ProbeSocket(socket_t fd, std::vector<std::string> destinations) : fd_(fd), destinations_(std::move(destinations)) {}
  // The moved-from object is left holding kBadSocket, so only one destructor closes the
  // descriptor; the vector of sockets relies on this when it grows.
  ProbeSocket(ProbeSocket&& other) noexcept : fd_(std::exchange(other.fd_, kBadSocket)), destinations_(std::move(other.destinations_)) {}
  ProbeSocket& operator=(ProbeSocket&&) = delete;
  ~ProbeSocket() {
    if (fd_ != kBadSocket) close_socket(fd_);
  }
  socket_t fd() const { return fd_; }
  const std::vector<std::string>& destinations() const { return destinations_; }

 private:
  socket_t fd_;
  std::vector<std::string> destinations_;
};

// Both address and port are taken in host order and converted here; port 0 lets the system choose
// an ephemeral port.
sockaddr_in make_sockaddr(uint32_t address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  return sa;
}

/// Creates, configures and binds one probe socket; absent when any required step fails.
std::optional<ProbeSocket> open_probe_socket(const std::string& local_ip, std::vector<std::string> destinations) {
  auto local = parse_ipv4(local_ip);
  if (!local) return std::nullopt;
  socket_t fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd == kBadSocket) return std::nullopt;
  // Wrapped before any option is set, so each early return below closes the descriptor.
  ProbeSocket sock(fd, std::move(destinations));
  int one = 1;
  // Without SO_BROADCAST, sending to a broadcast address is refused.
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&one), sizeof one) != 0) return std::nullopt;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one) != 0) return std::nullopt;
#ifdef _WIN32
  // Without this, an ICMP port-unreachable drawn by a probe makes the next
  // receive fail. Best effort: an older stack without the control is fine.
  BOOL report_resets = FALSE;
  DWORD returned = 0;
  WSAIoctl(fd, SIO_UDP_CONNRESET, &report_resets, sizeof report_resets, nullptr, 0, &returned, nullptr, nullptr);
#endif
  sockaddr_in sa = make_sockaddr(*local, 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return std::nullopt;
#ifdef _WIN32
  u_long nonblocking = 1;
  // Non-blocking, so a recvfrom after poll can never hang the scan.
  if (::ioctlsocket(fd, FIONBIO, &nonblocking) != 0) return std::nullopt;
#else
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::nullopt;
#endif
  return sock;
}

/// Sends the probe from every socket to each of its destinations; returns how many sends succeeded.
size_t send_probes(const std::vector<ProbeSocket>& sockets, const Bytes& probe, int port) {
  // An out-of-range port sends nothing, and a count of 0 makes the caller give up the scan at
  // once.
  if (port < 0 || port > 65535) return 0;
  size_t sent = 0;
  for (const auto& sock : sockets) {
    for (const auto& dest : sock.destinations()) {
      auto address = parse_ipv4(dest);
      // Destinations that are not IPv4 text are skipped without a sound.
      if (!address) continue;
      sockaddr_in to = make_sockaddr(*address, static_cast<uint16_t>(port));
      auto n = ::sendto(sock.fd(), probe.data(), static_cast<int>(probe.size()), 0, reinterpret_cast<sockaddr*>(&to),
                        sizeof to);
      // A partial send is not counted as a success.
      if (n == static_cast<decltype(n)>(probe.size())) ++sent;
    }
  }
  return sent;
}

/// Waits until at least one socket is readable or `wait` seconds have passed.
/// Returns the readiness per socket, or absent when the wait itself failed.
std::optional<std::vector<bool>> wait_readable(const std::vector<ProbeSocket>& sockets, double wait) {
#ifdef _WIN32
  std::vector<WSAPOLLFD> fds(sockets.size());
#else
  std::vector<pollfd> fds(sockets.size());
#endif
  for (size_t i = 0; i < sockets.size(); ++i) {
    fds[i].fd = sockets[i].fd();
    fds[i].events = POLLIN;
    fds[i].revents = 0;
  }
  // Round up so a wait never ends just short of the moment it was asked for.
  int ms = static_cast<int>(std::ceil(wait * 1000.0));
#ifdef _WIN32
  int rc = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms);
#else
  int rc = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), ms);
  if (rc < 0 && errno == EINTR) rc = 0;  // a signal is not a failure of the wait; the loop comes back
#endif
  // Any other poll error makes the caller end the scan, keeping what it has found.
  if (rc < 0) return std::nullopt;
  std::vector<bool> ready(sockets.size(), false);
  // Only POLLIN counts; a socket reporting just an error condition is not read.
  for (size_t i = 0; i < sockets.size(); ++i) ready[i] = (fds[i].revents & POLLIN) != 0;
  return ready;
}

// value goes in through %s, so text from exceptions is never read as a format string.
void log_error(const char* fmt, const std::string& value) {
  std::fprintf(stderr, "ERROR:quox.discovery:");
  std::fprintf(stderr, fmt, value.c_str());
  std::fputc('\n', stderr);
}

}  // namespace

// list_of searches linearly, so interfaces stay in the order they first appear in the pairs.
ProbeTargetMap build_probe_target_map(const std::vector<BroadcastPair>& pairs,
                                      const std::optional<std::string>& target_ip) {
  ProbeTargetMap map;
  auto list_of = [&map](const std::string& iface) -> std::vector<std::string>& {
    for (auto& [key, list] : map)
      if (key == iface) return list;
    map.emplace_back(iface, std::vector<std::string>{});
    return map.back().second;
  };
  if (target_ip && !target_ip->empty()) {
    list_of("0.0.0.0").push_back(*target_ip);
    for (const auto& [iface, dest] : pairs) {
      (void)dest;
      auto& list = list_of(iface);
      // The empty check stops an interface that appears in several pairs from getting the target
      // twice.
      if (list.empty()) list.push_back(*target_ip);
    }
    return map;
  }
  // Broadcast: pairs (A, b1), (B, b2), (A, b3) give A:[b1, b3], B:[b2].
  for (const auto& [iface, dest] : pairs) list_of(iface).push_back(dest);
  return map;
}

Bytes build_probe() {
  // The magic is the only field set in the request.
  DiscoverySearchRequest request;
  request.set_magic(DISC_MAGIC);
  return build_mgmt_frame(PKT_TYPE_DISC_SEARCH, request.SerializeAsString());
}

std::string discovery_key(const DiscoveredBridge& bridge, const std::string& sender_ip) {
  // Precedence: a non-empty MAC, then a non-empty reported address, then the datagram's source
  // address.
  if (!bridge.mac.empty()) return bridge.mac;
  if (bridge.ip && !bridge.ip->empty()) return *bridge.ip;
  return sender_ip;
}

std::vector<DiscoveredBridge> decode_announces(std::string_view datagram, const std::string& sender_ip) {
  std::vector<DiscoveredBridge> found;
  // One datagram may carry several frames; bytes that form no whole frame yield no frame.
  FrameBuffer buffer(datagram);
  for (const Frame& frame : parse_mgmt_frames(buffer)) {
    if (frame.type != PKT_TYPE_DISC_ANNOUNCE) continue;
    try {
      found.push_back(DiscoveredBridge::from_payload(frame.payload, sender_ip));
    } catch (const std::exception&) {
      // An undecodable announce or one with the wrong magic is somebody else's
      // traffic; it is dropped without a log line so a noisy LAN cannot flood the log.
    }
  }
  return found;
}

// An existing key's record is replaced at its old position, so the order of first sighting holds;
// a new key's index is the size before the push.
void DiscoveredMap::store(const std::string& sender_ip, DiscoveredBridge bridge) {
  std::string key = discovery_key(bridge, sender_ip);
  auto it = index_.find(key);
  if (it != index_.end()) {
    entries_[it->second].second = std::move(bridge);
    return;
  }
  index_.emplace(key, entries_.size());
  entries_.emplace_back(std::move(key), std::move(bridge));
}

std::vector<DiscoveredBridge> DiscoveredMap::records() const {
  std::vector<DiscoveredBridge> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(entry.second);
  return out;
}

namespace detail {

double listening_time(double timeout) {
  // Checked first because std::min(NaN, bound) returns NaN. A negative timeout passes through, and
  // the scan then sends one probe round and ends.
  if (std::isnan(timeout)) return 0.0;
  return std::min(timeout, MAX_DISCOVERY_TIMEOUT);
}

std::vector<DiscoveredBridge> discover_with_pairs(const std::vector<BroadcastPair>& pairs, double timeout, int port,
                                                  const std::optional<std::string>& target_ip,
                                                  double retry_interval, int max_probes) {
  // Every wait below is at most what is left of this, so its milliseconds fit an int.
  timeout = listening_time(timeout);
  ensure_winsock();
  std::vector<ProbeSocket> sockets;  // every way out of this function closes them
  for (auto& [iface, destinations] : build_probe_target_map(pairs, target_ip)) {
    if (auto sock = open_probe_socket(iface, destinations)) sockets.push_back(std::move(*sock));
  }
  // With no usable socket nothing is sent at all.
  if (sockets.empty()) return {};

  const Bytes probe = build_probe();
  // If the first round reaches no destination, the scan ends without listening.
  if (send_probes(sockets, probe, port) == 0) return {};

  // The clock starts after the first round, which counts as probe 1.
  const auto start = Clock::now();
  auto last_probe = start;
  int probes_sent = 1;
  DiscoveredMap discovered;
  std::array<char, kReceiveBufferSize> buf{};

  for (;;) {
    const auto now = Clock::now();
    const double remaining = timeout - seconds_since(start, now);
    if (remaining <= 0) break;
    // With timeout 4, retry 1 and max 3, probes go out at about 0, 1 and 2 s; after the third,
    // waits run to the end of the timeout.
    if (probes_sent < max_probes && seconds_since(last_probe, now) >= retry_interval) {
      send_probes(sockets, probe, port);
      ++probes_sent;
      last_probe = now;
    }
    double wait = remaining;
    if (probes_sent < max_probes) {
      // Wakes in time for the next resend, but never for less than kMinWait.
      double until_next = std::max(kMinWait, retry_interval - seconds_since(last_probe, now));
      wait = std::min(remaining, until_next);
    }
    wait = std::max(wait, kMinWait);

    auto ready = wait_readable(sockets, wait);
    if (!ready) break;
    for (size_t i = 0; i < sockets.size(); ++i) {
      if (!(*ready)[i]) continue;
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      auto n = ::recvfrom(sockets[i].fd(), buf.data(), static_cast<int>(buf.size()), 0,
                          reinterpret_cast<sockaddr*>(&from), &from_len);
      // A failed receive on one socket is skipped; the others are still read.
      if (n < 0) continue;
      // The sender is the datagram's source, used as the last fallback key.
      std::string sender = format_ipv4(ntohl(from.sin_addr.s_addr));
      for (auto& bridge : decode_announces(std::string_view(buf.data(), static_cast<size_t>(n)), sender))
        discovered.store(sender, std::move(bridge));
    }
  }
  return discovered.records();
}

}  // namespace detail

std::vector<DiscoveredBridge> discover_sync(double timeout, int port, const std::optional<std::string>& target_ip,
                                            double retry_interval, int max_probes) {
  // The host's interfaces are read anew on every call.
  return detail::discover_with_pairs(get_broadcast_addresses(), timeout, port, target_ip, retry_interval, max_probes);
}

// ---------------------------------------------------------------------------
// DiscoveryProtocol / DiscoveryService

void DiscoveryProtocol::datagram_received(std::string_view data, const std::string& sender_ip) const {
  // The callback runs once per announce, in the order of the frames in the datagram.
  for (const auto& bridge : decode_announces(data, sender_ip)) on_device_found_(bridge, sender_ip);
}

// Endpoints are held by unique_ptr so their addresses stay fixed for the receive handlers that
// capture them by reference.
struct DiscoveryService::Loop {
  struct Endpoint {
    explicit Endpoint(asio::io_context& io) : socket(io) {}
    asio::ip::udp::socket socket;
    std::vector<asio::ip::udp::endpoint> destinations;
    std::array<char, kReceiveBufferSize> buffer{};
    asio::ip::udp::endpoint sender;
  };

  asio::io_context io;
  // The work guard keeps io.run() from returning while nothing is pending; only io.stop() ends it.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  asio::steady_timer timer{io};
  std::vector<std::unique_ptr<Endpoint>> endpoints;
  std::unique_ptr<DiscoveryProtocol> protocol;
  Bytes probe;
  std::chrono::nanoseconds interval{};
  std::thread thread;

  // One receive is outstanding per endpoint at a time, so its buffer and sender field can be
  // reused; each completion re-arms the next.
  void receive(Endpoint& ep) {
    ep.socket.async_receive_from(asio::buffer(ep.buffer), ep.sender, [this, &ep](const asio::error_code& ec, size_t n) {
      if (ec == asio::error::operation_aborted || !ep.socket.is_open()) return;
      if (!ec) protocol->datagram_received(std::string_view(ep.buffer.data(), n), ep.sender.address().to_string());
      // Any other receive error (e.g. a reset report) is dropped; keep listening.
      receive(ep);
    });
  }

  // Sends are synchronous; the next round is then scheduled. A timer error, such as the
  // cancellation that io.stop() brings, ends the chain.
  void send_round() {
    for (auto& ep : endpoints) {
      for (const auto& dest : ep->destinations) {
        asio::error_code ec;
        ep->socket.send_to(asio::buffer(probe), dest, 0, ec);  // failed sends are ignored
      }
    }
    timer.expires_after(interval);
    timer.async_wait([this](const asio::error_code& ec) {
      if (!ec) send_round();
    });
  }
};

DiscoveryService::DiscoveryService(int port) : port_(port) {}

DiscoveryService::~DiscoveryService() {
  // stop() takes the lifecycle lock itself, so the lock is taken again here only to join a loop
  // left stopped from its own thread.
  stop();
  std::lock_guard lifecycle(lifecycle_mutex_);
  reap_stale_loop();
}

void DiscoveryService::add_listener(ListenerPtr callback) {
  // A null callback is ignored, and the find keeps one pointer from being added twice.
  if (!callback) return;
  std::lock_guard lock(listeners_mutex_);
  if (std::find(listeners_.begin(), listeners_.end(), callback) == listeners_.end())
    listeners_.push_back(std::move(callback));
}

void DiscoveryService::remove_listener(const ListenerPtr& callback) {
  std::lock_guard lock(listeners_mutex_);
  // Removal is by pointer identity. A listener already copied by a running on_record may still be
  // called once more.
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), callback), listeners_.end());
}

void DiscoveryService::set_broadcast_pairs_for_testing(std::vector<BroadcastPair> pairs,
                                                       std::optional<std::string> target_ip) {
  test_pairs_ = std::move(pairs);
  test_target_ = std::move(target_ip);
}

std::vector<DiscoveredBridge> DiscoveryService::devices() const {
  std::lock_guard lock(devices_mutex_);
  return devices_.records();
}

void DiscoveryService::on_record(const DiscoveredBridge& bridge, const std::string& sender_ip) {
  // The record is stored and the whole list copied under the device lock. Listeners are copied
  // under their own lock and called with no lock held, so they may call devices, add_listener,
  // remove_listener or stop.
  std::vector<DiscoveredBridge> all;
  {
    std::lock_guard lock(devices_mutex_);
    devices_.store(sender_ip, bridge);
    all = devices_.records();
  }
  std::vector<ListenerPtr> listeners;
  {
    std::lock_guard lock(listeners_mutex_);
    listeners = listeners_;
  }
  for (const auto& listener : listeners) {
    // A throwing listener is logged and the rest are still called.
    try {
      (*listener)(all);
    } catch (const std::exception& e) {
      log_error("Error in discovery listener callback: %s", e.what());
    } catch (...) {
      log_error("Error in discovery listener callback: %s", "unknown exception");
    }
  }
}

void DiscoveryService::start(double interval) {
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (running_) return;
  reap_stale_loop();
  // A loop stopped from its own thread cannot be joined from that thread, so start refuses until
  // another thread reaps it.
  if (stale_loop_) return;  // restarting from inside a listener of the stopped loop is not supported
  running_ = true;
  ensure_winsock();

  auto loop = std::make_unique<Loop>();
  loop->probe = build_probe();
  loop->interval = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(std::max(interval, 0.0)));
  // The callback captures this, so the loop must not outlive the service; the destructor stops it
  // first.
  loop->protocol = std::make_unique<DiscoveryProtocol>(
      [this](const DiscoveredBridge& bridge, const std::string& sender) { on_record(bridge, sender); });

  // The test target is used only together with test pairs; otherwise the service always
  // broadcasts.
  const auto pairs = test_pairs_ ? *test_pairs_ : get_broadcast_addresses();
  // With a bad port the sockets are still opened and listen, but have no destinations, so no probe
  // goes out.
  const bool valid_port = port_ >= 0 && port_ <= 65535;
  for (auto& [iface, destinations] : build_probe_target_map(pairs, test_pairs_ ? test_target_ : std::nullopt)) {
    asio::error_code ec;
    auto local = asio::ip::make_address_v4(iface, ec);
    if (ec) continue;
    auto ep = std::make_unique<Loop::Endpoint>(loop->io);
    ep->socket.open(asio::ip::udp::v4(), ec);
    if (!ec) ep->socket.set_option(asio::socket_base::broadcast(true), ec);
    if (!ec) ep->socket.set_option(asio::socket_base::reuse_address(true), ec);
#ifdef _WIN32
    if (!ec) {
      // A probe that drew an ICMP port-unreachable must not fail the next
      // receive; when this cannot be turned off the socket is used anyway.
      BOOL report_resets = FALSE;
      DWORD returned = 0;
      WSAIoctl(ep->socket.native_handle(), SIO_UDP_CONNRESET, &report_resets, sizeof report_resets, nullptr, 0,
               &returned, nullptr, nullptr);
    }
#endif
    if (!ec) ep->socket.bind(asio::ip::udp::endpoint(local, 0), ec);
    if (!ec) ep->socket.non_blocking(true, ec);
    if (ec) continue;  // this interface is left out; the socket closes with `ep`
    for (const auto& dest : destinations) {
      auto address = asio::ip::make_address_v4(dest, ec);
      if (!ec && valid_port) ep->destinations.emplace_back(address, static_cast<uint16_t>(port_));
    }
    loop->endpoints.push_back(std::move(ep));
  }

  // Receives are queued before the thread starts, and the first round is posted so it runs on the
  // loop thread.
  for (auto& ep : loop->endpoints) loop->receive(*ep);
  asio::post(loop->io, [l = loop.get()] { l->send_round(); });
  loop->thread = std::thread([l = loop.get()] {
    try {
      l->io.run();
    } catch (const std::exception& e) {
      log_error("Discovery event loop stopped: %s", e.what());
    }
  });
  // Stored under the lifecycle lock, so a concurrent stop() sees either no loop or the whole
  // running one.
  loop_ = std::move(loop);
}

void DiscoveryService::stop() {
  std::unique_ptr<Loop> finished;
  {
    std::lock_guard lifecycle(lifecycle_mutex_);
    // Cleared even when no loop exists, so running() reads false after any stop.
    running_ = false;
    if (!loop_) return;
    // io.stop() makes run() return once the current handler finishes, and cancels pending waits.
    loop_->io.stop();
    if (loop_->thread.get_id() == std::this_thread::get_id()) {
      // Called from a listener: the loop ends once this callback returns; the
      // next start() or the destructor joins it.
      stale_loop_ = std::move(loop_);
      return;
    }
    finished = std::move(loop_);
  }
  // Joined outside the lock so a listener that calls stop() or start() meanwhile
  // cannot deadlock against us. Destroying the loop closes every endpoint.
  if (finished->thread.joinable()) finished->thread.join();
}

void DiscoveryService::reap_stale_loop() {
  // A loop is joined only from a thread other than its own; otherwise it stays for a later call.
  if (stale_loop_ && stale_loop_->thread.get_id() != std::this_thread::get_id()) {
    if (stale_loop_->thread.joinable()) stale_loop_->thread.join();
    stale_loop_.reset();
  }
}

}  // namespace quox
