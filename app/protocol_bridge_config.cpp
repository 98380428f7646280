// Unit configuration and network actions of ProtocolBridge.
#include "app/protocol_bridge.h"
#include "app/result.h"

namespace quox_app {

// Ignores its three arguments and answers with not_available_result(), as does every other member
// in this file, whatever it is given.
Json ProtocolBridge::save_config(const Json&, const Json&, const Json&) { return not_available_result(); }
// None of the six parameters is named, so none of them reaches the result.
Json ProtocolBridge::set_network_config(const Json&, const Json&, const Json&, const Json&,
                                        const Json&, const Json&) {
  return not_available_result();
}
Json ProtocolBridge::set_hostname(const Json&) { return not_available_result(); }
Json ProtocolBridge::set_role(const Json&) { return not_available_result(); }
Json ProtocolBridge::set_tx_power(const Json&) { return not_available_result(); }
Json ProtocolBridge::zigbee_network_action(const Json&, const Json&) { return not_available_result(); }
Json ProtocolBridge::reset_target() { return not_available_result(); }
Json ProtocolBridge::reset_nvram() { return not_available_result(); }
Json ProtocolBridge::reset_peer_nvram() { return not_available_result(); }
Json ProtocolBridge::steer_peer() { return not_available_result(); }
// Gives the same answer whatever the two strings and the int are.
Json ProtocolBridge::_zigbee_action_on(const std::string&, const std::string&, int) {
  return not_available_result();
}
// The callback that takes a quox::BridgeClient is never invoked here, so no client call takes
// place before not_available_result() is returned.
Json ProtocolBridge::_peer_action(const std::function<std::string(quox::BridgeClient&)>&,
                                  const std::string&) {
  return not_available_result();
}

}  // namespace quox_app
