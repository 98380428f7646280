// Discovery and local network operations of Host.
//
// A scan takes no host lock and never touches the connection: it blocks only the
// page call that asked for it, while other calls (and a connected unit) go on.
// The discovery cache does its own locking, one short critical section per access.
#include <cmath>
#include <cstdint>

#include "app/host/log.h"
#include "app/host/page_args.h"
#include "app/host/host.h"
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

Json Host::_discovered_bridge_to_dict(const quox::models::DiscoveredBridge& bridge) {
  // Record fields in record order (raw byte fields left out), then the derived values.
  Json d = Json::object();
  d["magic"] = bridge.magic;
  d["device_type"] = static_cast<int>(bridge.device_type);
  d["mac"] = bridge.mac;
  d["ip"] = optional_text(bridge.ip);
  d["backbone_port"] = bridge.backbone_port;
  d["config_port"] = bridge.config_port;
  d["connected_peers"] = bridge.connected_peers;
  d["max_peers"] = bridge.max_peers;
  d["fw_version"] = bridge.fw_version;
  d["bridge_mode"] = static_cast<int>(bridge.bridge_mode);
  d["role"] = static_cast<int>(bridge.role);
  d["ota_device_id"] = bridge.ota_device_id;
  d["proto_version"] = bridge.proto_version;
  d["eui64"] = bridge.eui64;
  d["ezsp_version"] = bridge.ezsp_version;
  d["ip_mode"] = static_cast<int>(bridge.ip_mode);
  d["tls_enabled"] = bridge.tls_enabled;
  d["auth_required"] = bridge.auth_required;
  d["rawmac_enabled"] = bridge.rawmac_enabled;
  d["hostname"] = bridge.hostname;
  d["from_ip"] = bridge.from_ip;
  d["model"] = bridge.model();
  d["is_pro"] = bridge.is_pro();
  d["is_recovery"] = bridge.is_recovery();
  d["role_name"] = bridge.role_name();
  d["bridge_mode_name"] = bridge.bridge_mode_name();
  d["ip_mode_name"] = bridge.ip_mode_name();
  d["proto_version_str"] = bridge.proto_version_str();
  d["update_required"] = bridge.update_required();
  return d;
}

std::string Host::manual_ip_prefix(const quox::IPv4Interface& iface) {
  // The netmask is deliberately ignored: on the /22 LANs mesh routers hand out it
  // would leave two octets, while units usually sit in the host's own /24.
  const std::string text = iface.address_text();
  return text.substr(0, text.rfind('.') + 1);
}

Json Host::discover_devices(const Json& timeout, const Json& port) {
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
    Json device = _discovered_bridge_to_dict(bridge);
    cached_devices.store(bridge.ip.value_or(std::string()), device);
    answer.push_back(std::move(device));
  }
  logger().debug("Discovery found %s unit(s)", found.size());
  return answer;
}

Json Host::get_cached_devices() { return cached_devices.all(); }

Json Host::get_local_network() {
  std::optional<quox::IPv4Interface> iface;
  try {
    iface = quox::default_ipv4_interface(_enumerate_adapters);
  } catch (const std::exception& e) {
    return error_result(506, std::string("Failed to read local network interfaces: ") + e.what());
  }
  if (!iface) return error_result(507, "No local IPv4 network found");
  Json result = ok_result();
  result["address"] = iface->address_text();
  result["network"] = iface->network();
  result["ip_prefix"] = manual_ip_prefix(*iface);
  return result;
}

}  // namespace quox_app
