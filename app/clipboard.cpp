// copy_to_clipboard of ProtocolBridge.
#include "app/protocol_bridge.h"
#include "app/result.h"

namespace quox_app {

Json ProtocolBridge::copy_to_clipboard(const Json&) { return not_available_result(); }

}  // namespace quox_app
