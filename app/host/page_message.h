#pragma once
// The page's calls as they arrive from a web view: one JSON message {op, args}
// naming an operation and its positional arguments. Shared by the window shell
// so that whatever the page sends, it gets a JSON value back.
#include <string>

#include "app/host/json.h"

namespace quox_app {

class ProtocolBridge;

/// Runs the operation that `message` (JSON text of {"op": name, "args": [...]})
/// names and returns its answer. A message that is not such an object, an
/// unknown or private operation, or arguments the operation cannot take are
/// answered with {"success": false, "error": ...}; nothing throws.
Json handle_page_message(ProtocolBridge& bridge, const std::string& message);

}  // namespace quox_app
