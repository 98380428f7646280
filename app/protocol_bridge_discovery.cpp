// Discovery and local network operations of ProtocolBridge.
#include "app/protocol_bridge.h"
#include "app/result.h"

namespace quox_app {

// Ignores both arguments; like get_local_network and get_cached_devices, it answers with
// not_available_result().
Json ProtocolBridge::discover_devices(const Json&, const Json&) { return not_available_result(); }
Json ProtocolBridge::get_local_network() { return not_available_result(); }
Json ProtocolBridge::get_cached_devices() { return not_available_result(); }
// Returns an empty JSON object for any bridge it is given, not a not-available result.
Json ProtocolBridge::_discovered_bridge_to_dict(const quox::models::DiscoveredBridge&) {
  return Json::object();
}

}  // namespace quox_app
