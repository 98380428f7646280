// Firmware update workflow of ProtocolBridge.
#include "app/protocol_bridge.h"
#include "app/result.h"

namespace quox_app {

// Every member here ignores its arguments and answers with not_available_result(), so no file
// dialog, flash or progress query takes place.
Json ProtocolBridge::check_firmware_update(const Json&) { return not_available_result(); }
Json ProtocolBridge::select_local_firmware_file() { return not_available_result(); }
Json ProtocolBridge::start_firmware_flash(const Json&, const Json&, const Json&, const Json&) {
  return not_available_result();
}
Json ProtocolBridge::get_ota_progress() { return not_available_result(); }

}  // namespace quox_app
