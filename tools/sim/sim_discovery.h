#pragma once
// The discovery side of a simulated unit: a UDP responder that answers every
// discovery probe with one announce per unit it plays, sent to the probe's source
// address and port, as units do. It also records each probe it hears, with the
// destination the probe was sent to, so tests can see which probes went where.
//
// Besides well-formed announces it can add the kinds of datagram a LAN may carry
// (an announce without an address, one with the wrong magic, garbage) so the
// tool's skip rules are exercised.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quox/constants.h"
#include "quox/frames.h"
#include "sim_unit.h"

namespace quox::sim {

/// A probe as the responder heard it.
struct ProbeRecord {
  std::string source_ip;
  uint16_t source_port = 0;
  std::string dest_ip;  ///< the address the probe was sent to (a broadcast or unicast address)
};

struct AnnounceOptions {
  UnitIdentity identity;
  Bytes ip;  ///< 4 bytes announced as the unit's address; empty: none (the tool uses the sender)
  uint32_t config_port = DEFAULT_MGMT_PORT;
  uint32_t backbone_port = DEFAULT_BACKBONE_PORT;
  uint32_t connected_peers = 0;
  uint32_t max_peers = 4;
  int ip_mode = IP_MODE_DHCP;
  bool tls_enabled = false;
  bool auth_required = false;
  bool rawmac_enabled = false;
  uint32_t magic = DISC_MAGIC;  ///< anything else makes the tool drop the announce
};

/// The DiscoveryAnnounceResponse payload of one unit.
Bytes announce_payload(const AnnounceOptions& unit);

/// `count` distinct units with varied models, roles, modes and firmware versions,
/// announcing the addresses `first_ip`, `first_ip`+1, ... (4 bytes; empty: none).
std::vector<AnnounceOptions> varied_units(size_t count, const Bytes& first_ip = Bytes("\x0A\x00\x00\x0A", 4));

struct ResponderOptions {
  std::string bind_address = "0.0.0.0";
  uint16_t port = DEFAULT_DISC_PORT;  ///< 0: any free port, read back with port()
  std::vector<AnnounceOptions> units;
  /// Datagrams sent after the announces for every probe, as they are (garbage,
  /// frames of other types, truncated frames ...).
  std::vector<Bytes> extra_datagrams;
  /// Send all announce frames of one answer in a single datagram.
  bool one_datagram = false;
  /// Put the number of probes answered so far into each announce's
  /// connected_peers, so a test can tell which announce came last.
  bool stamp_probe_count = false;
};

class DiscoveryResponder {
 public:
  explicit DiscoveryResponder(ResponderOptions options = {});
  ~DiscoveryResponder();
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  /// Binds (in the network namespace of the calling thread) and starts answering.
  /// Throws std::runtime_error when the socket cannot be set up.
  void start();
  void stop();

  uint16_t port() const { return port_; }

  /// Every discovery probe heard, in arrival order.
  std::vector<ProbeRecord> probes() const;
  /// Waits until at least `count` probes were heard; false on time-out.
  bool wait_probes(size_t count, double timeout_sec) const;
  /// Datagrams heard that were not a valid probe.
  size_t ignored() const;

 private:
  void loop();
  void answer(const ProbeRecord& probe, size_t probe_number);

  ResponderOptions options_;
  uint16_t port_ = 0;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ProbeRecord> probes_;
  size_t ignored_ = 0;
};

}  // namespace quox::sim
