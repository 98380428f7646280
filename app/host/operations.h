#pragma once
// The page-callable operations by name: the one table that says which part of
// the host (host.h) answers which operation, with its parameters and defaults.
// Every shell (window, browser, stdio, command line) calls the host through it,
// so all of them accept the same names and treat arguments the same way.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/json.h"

namespace quox_app {

class Host;

/// A call the registry refuses: unknown or private name, arguments not an array,
/// too many arguments. The text is meant for the caller.
class OperationRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Deepest nesting of arrays and objects that a call may carry, counting the
/// call's own envelope: real calls nest a few levels, and answers, logs and
/// copies of arguments recurse once per level.
inline constexpr int MAX_CALL_DEPTH = 128;

struct OperationInfo {
  std::string name;
  /// Parameter names in order; trailing ones with a default may be left out.
  std::vector<std::string> params;
  /// Default of each parameter; nothing for a required one.
  std::vector<std::optional<Json>> defaults;
  /// Code of the operation's answers to arguments it cannot take ("[Error NNN] "
  /// before "Missing argument ..." and "Invalid argument ..."); 0 where the
  /// operation's failure texts carry no code.
  int argument_error_code = 0;
};

/// Names and parameters of every page operation, in a fixed order.
const std::vector<OperationInfo>& page_operations();

/// The operation called `name`, or nullptr when the page may not call it.
const OperationInfo* find_operation(std::string_view name);

/// Calls operation `name` on `bridge` with the positional `args` (a JSON array, or
/// null for none). Missing trailing arguments take their defaults; a missing
/// required argument answers {"success": false, "error": "[Error NNN] Missing
/// argument '<name>'"} with the operation's argument_error_code.
/// Throws OperationRefused for unknown or private names, arguments that are not an
/// array or nest deeper than MAX_CALL_DEPTH, and more arguments than the operation
/// takes. Anything an operation throws
/// by mistake is answered as {"success": false, "error": "Unexpected failure: ..."}.
Json call_operation(Host& bridge, std::string_view name, const Json& args);

}  // namespace quox_app
