#pragma once
// The page-callable operations of ProtocolBridge by name. Every shell (window,
// browser, stdio) calls the host through this one registry, so all of them accept
// the same names and treat arguments the same way.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/json.h"

namespace quox_app {

class ProtocolBridge;

/// A call the registry refuses: unknown or private name, arguments not an array,
/// too many arguments. The text is meant for the caller.
class OperationRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct OperationInfo {
  std::string name;
  /// Parameter names in order; trailing ones with a default may be left out.
  std::vector<std::string> params;
  /// Default of each parameter; nothing for a required one.
  std::vector<std::optional<Json>> defaults;
};

/// Names and parameters of every page operation, in a fixed order.
const std::vector<OperationInfo>& page_operations();

/// The operation called `name`, or nullptr when the page may not call it.
const OperationInfo* find_operation(std::string_view name);

/// Calls operation `name` on `bridge` with the positional `args` (a JSON array, or
/// null for none). Missing trailing arguments take their defaults; a missing
/// required argument answers {"success": false, "error": "Missing argument '<name>'"}.
/// Throws OperationRefused for unknown or private names, arguments that are not an
/// array, and more arguments than the operation takes. Anything an operation throws
/// by mistake is answered as {"success": false, "error": "Unexpected failure: ..."}.
Json call_operation(ProtocolBridge& bridge, std::string_view name, const Json& args);

}  // namespace quox_app
