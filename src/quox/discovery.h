#pragma once
// Unit discovery over UDP: a probe goes out from every local IPv4 interface to
// its broadcast addresses (or to one unit address), and each unit answers with
// an announce sent back to the probe's source address and port.
//
// discover_sync is the blocking scan the application uses; DiscoveryService is a
// long-running form that probes periodically on its own event-loop thread.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quox/constants.h"
#include "quox/frames.h"
#include "quox/models.h"
#include "quox/netif.h"

namespace quox {

/// Local interface address -> destinations its probe socket sends to, in the
/// order the sockets are set up and the probes sent.
using ProbeTargetMap = std::vector<std::pair<std::string, std::vector<std::string>>>;

/// Broadcast mode (no or empty target): every destination under its interface,
/// in the sorted order of the pairs. Unicast mode: every distinct interface
/// address plus "0.0.0.0", each with the one target address.
ProbeTargetMap build_probe_target_map(const std::vector<BroadcastPair>& pairs,
                                      const std::optional<std::string>& target_ip);

/// The 11-byte PKT_TYPE_DISC_SEARCH frame carrying DISC_MAGIC.
Bytes build_probe();

/// The key under which a unit is kept: its MAC text, else its address, else the sender.
std::string discovery_key(const DiscoveredBridge& bridge, const std::string& sender_ip);

/// Every valid announce in one datagram, decoded with the sender's address.
/// Frames of other types, bytes that form no whole frame, undecodable payloads
/// and announces with the wrong magic yield nothing; this never throws for bad input.
std::vector<DiscoveredBridge> decode_announces(std::string_view datagram, const std::string& sender_ip);

/// Units by key, in the order each key was first seen; a later record for a key
/// replaces the earlier one in place. Holds one record per key.
class DiscoveredMap {
 public:
  void store(const std::string& sender_ip, DiscoveredBridge bridge);
  std::vector<DiscoveredBridge> records() const;
  size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, DiscoveredBridge>> entries_;
  std::unordered_map<std::string, size_t> index_;
};

/// Longest time a scan listens, in seconds: the most that one wait of poll() can
/// take (2^31 - 1 ms, about 24.8 days). A longer timeout listens this long.
inline constexpr double MAX_DISCOVERY_TIMEOUT = 2147483.0;

/// Probes for `timeout` seconds (at most MAX_DISCOVERY_TIMEOUT; NaN counts as 0)
/// and returns one record per unit, in the order first seen. Blocks for the
/// whole listening time (up to 50 ms past it) and reports no errors: every
/// failure ends in a shorter or empty list.
/// `target_ip`, when given and not empty, is probed alone instead of broadcasting.
std::vector<DiscoveredBridge> discover_sync(double timeout = 4.0, int port = DEFAULT_DISC_PORT,
                                            const std::optional<std::string>& target_ip = std::nullopt,
                                            double retry_interval = 1.0, int max_probes = 3);

namespace detail {
/// The time a scan asked for `timeout` seconds listens: NaN gives 0, anything
/// above MAX_DISCOVERY_TIMEOUT (infinity included) gives that bound.
double listening_time(double timeout);

/// discover_sync with the broadcast pairs given instead of read from the host,
/// so a scan can be confined to chosen local addresses.
std::vector<DiscoveredBridge> discover_with_pairs(const std::vector<BroadcastPair>& pairs, double timeout, int port,
                                                  const std::optional<std::string>& target_ip,
                                                  double retry_interval, int max_probes);
}  // namespace detail

/// Datagram handler of DiscoveryService: turns each announce of a datagram into
/// a record and hands it on.
class DiscoveryProtocol {
 public:
  using OnDeviceFound = std::function<void(const DiscoveredBridge&, const std::string& sender_ip)>;
  explicit DiscoveryProtocol(OnDeviceFound on_device_found) : on_device_found_(std::move(on_device_found)) {}
  void datagram_received(std::string_view data, const std::string& sender_ip) const;

 private:
  OnDeviceFound on_device_found_;
};

/// Probes every `interval` seconds from every interface on one event-loop thread
/// and tells listeners, after every announce, about all units it knows.
/// Units that go silent are never forgotten; stop() and start() again keep them.
class DiscoveryService {
 public:
  using Listener = std::function<void(const std::vector<DiscoveredBridge>&)>;
  /// Listeners are compared by identity, so one callback object is registered once.
  using ListenerPtr = std::shared_ptr<const Listener>;

  explicit DiscoveryService(int port = DEFAULT_DISC_PORT);
  ~DiscoveryService();
  DiscoveryService(const DiscoveryService&) = delete;
  DiscoveryService& operator=(const DiscoveryService&) = delete;

  /// May be called from any thread; listeners run on the event-loop thread.
  void add_listener(ListenerPtr callback);
  void remove_listener(const ListenerPtr& callback);

  /// Does nothing while running. Opens fresh probe sockets and starts probing.
  void start(double interval = 5.0);
  /// Stops probing, closes every endpoint and joins the event-loop thread.
  void stop();
  bool running() const { return running_.load(); }

  /// A copy of the units found so far, in the order first seen.
  std::vector<DiscoveredBridge> devices() const;

  /// Probe target map the service builds on start; tests substitute their own
  /// pairs here (set before start) to confine it to chosen local addresses.
  void set_broadcast_pairs_for_testing(std::vector<BroadcastPair> pairs, std::optional<std::string> target_ip);

 private:
  struct Loop;
  void on_record(const DiscoveredBridge& bridge, const std::string& sender_ip);
  void reap_stale_loop();

  int port_;
  std::atomic<bool> running_{false};
  std::mutex lifecycle_mutex_;  // serialises start and stop
  std::unique_ptr<Loop> loop_;
  std::unique_ptr<Loop> stale_loop_;  // stopped from its own thread, not yet joined

  mutable std::mutex devices_mutex_;
  DiscoveredMap devices_;

  std::mutex listeners_mutex_;
  std::vector<ListenerPtr> listeners_;

  std::optional<std::vector<BroadcastPair>> test_pairs_;
  std::optional<std::string> test_target_;
};

}  // namespace quox
