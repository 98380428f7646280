// Restart workflow of ProtocolBridge.
#include "app/protocol_bridge.h"
#include "app/result.h"

namespace quox_app {

// Both the restart and its status query answer with not_available_result().
Json ProtocolBridge::restart() { return not_available_result(); }
Json ProtocolBridge::get_restart_status() { return not_available_result(); }
// Takes a result and does nothing with it.
void ProtocolBridge::_notify_restart_result(const Json&) {}

}  // namespace quox_app
