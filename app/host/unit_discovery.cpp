// UnitDiscovery: scans and the local network. The discovery cache does its own
// locking, one short critical section per access.
#include <cmath>
#include <cstdint>

#include "app/host/error_codes.h"
#include "app/host/log.h"
#include "app/host/page_args.h"
#include "app/host/unit_discovery.h"
#include "app/host/unit_records.h"
#include "app/host/result.h"
#include "quox/discovery.h"
#include "quox/exceptions.h"
#include "quox/netif.h"

namespace quox_app {

namespace {

const Logger& logger() {
  static const Logger instance("protocol_bridge");
  return instance;
}

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace


std::string UnitDiscovery::manual_ip_prefix(const quox::IPv4Interface& iface) {
  // The netmask is deliberately ignored: on the /22 LANs mesh routers hand out it
  // would leave two octets, while units usually sit in the host's own /24.
  const std::string text = iface.address_text();
  return text.substr(0, text.rfind('.') + 1);
}

Json UnitDiscovery::discover_devices(const Json& timeout, const Json& port) {
  // A scan answers a bare array whatever happens: arguments it cannot use end it
  // at once, before any probe is sent, with no unit found.
  const auto seconds = arg_number(timeout);
  if (!seconds) {
    logger().warning("Discovery not run: %s", bad_argument_text("timeout", "a number of seconds"));
    return Json::array();
  }
  // A fractional port is cut toward zero.
  const auto port_number = arg_number(port);
  if (!port_number || !(std::trunc(*port_number) >= 0 && std::trunc(*port_number) <= 65535)) {
    logger().warning("Discovery not run: %s", bad_argument_text("port", "a port number from 0 to 65535"));
    return Json::array();
  }

  // Bounded here, for every shell alike: a page, a script or a stray argument
  // must not hold a call (and the thread carrying it) for days.
  double listen = *seconds;
  if (listen > MAX_DISCOVERY_SECONDS) {
    logger().debug("Discovery listens %s s, not the %s s asked for", MAX_DISCOVERY_SECONDS, listen);
    listen = MAX_DISCOVERY_SECONDS;
  }
  const int scan_port = static_cast<int>(std::trunc(*port_number));
  const auto found = _discover_sync ? _discover_sync(listen, scan_port) : quox::discover_sync(listen, scan_port);
  Json answer = Json::array();
  for (const auto& bridge : found) {
    Json device = discovered_bridge_to_dict(bridge);
    cached_devices.store(bridge.ip.value_or(std::string()), device);
    answer.push_back(std::move(device));
  }
  logger().debug("Discovery found %s unit(s)", found.size());
  return answer;
}

Json UnitDiscovery::get_cached_devices() { return cached_devices.all(); }

Json UnitDiscovery::get_local_network() {
  std::optional<quox::IPv4Interface> iface;
  try {
    iface = quox::default_ipv4_interface(_enumerate_adapters);
  } catch (const std::exception& e) {
    return error_result(errors::LOCAL_NETWORK_UNREADABLE, {e.what()});
  }
  if (!iface) return error_result(errors::NO_LOCAL_NETWORK);
  Json result = ok_result();
  result["address"] = iface->address_text();
  result["network"] = iface->network();
  result["ip_prefix"] = manual_ip_prefix(*iface);
  return result;
}

}  // namespace quox_app
