#pragma once
// UnitDiscovery: finding units on the local networks and knowing this
// computer's own. It owns the discovery cache (what the scans saw) and the
// platform services behind scans and adapter lists, which tests replace.
//
// A scan takes no lock of the host and never touches the connection: it blocks
// only the page call that asked for it, while other calls go on.
#include <functional>
#include <string>
#include <vector>

#include "app/host/device_cache.h"
#include "app/host/json.h"
#include "quox/constants.h"
#include "quox/models.h"
#include "quox/netif.h"

namespace quox_app {

/// The longest a scan listens, whatever timeout it is asked for: units answer
/// within a second or two, and a longer wait only holds the caller.
inline constexpr double MAX_DISCOVERY_SECONDS = 60.0;

class UnitDiscovery {
 public:
  UnitDiscovery() = default;
  UnitDiscovery(const UnitDiscovery&) = delete;
  UnitDiscovery& operator=(const UnitDiscovery&) = delete;

  /// A JSON array of discovered-unit objects (no result object). Arguments it
  /// cannot use (not numbers, a port outside 0 to 65535) answer an empty array at
  /// once, and nothing is sent. A timeout above MAX_DISCOVERY_SECONDS listens that
  /// long.
  Json discover_devices(const Json& timeout = 4.0, const Json& port = quox::DEFAULT_DISC_PORT);
  Json get_local_network();
  /// A JSON array of every object in the discovery cache (no result object).
  Json get_cached_devices();
  /// The first three octets of the interface's address and a dot, e.g. "10.1.2.".
  static std::string manual_ip_prefix(const quox::IPv4Interface& iface);

  DeviceCache cached_devices;

  /// The adapter list behind get_local_network and the checks of addresses: the
  /// platform's, or a test's own (a failing enumeration cannot be brought about
  /// on a real machine at will). Set before the first call.
  quox::AdapterEnumerator _enumerate_adapters = quox::enumerate_adapters;

  /// The scan behind discover_devices (listening seconds, port): empty for the
  /// network's own (discover_sync), or a test's, which sees how long the host lets
  /// a scan listen without waiting that long. Set before the first call.
  std::function<std::vector<quox::models::DiscoveredBridge>(double, int)> _discover_sync;
};

}  // namespace quox_app
