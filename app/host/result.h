#pragma once
// Result objects: what a page operation answers. `success` comes first; on failure
// `error` holds "[Error NNN] message", where a message ending in ": " is followed by
// the description of the underlying failure.
#include <string>
#include <string_view>

#include "app/host/json.h"

namespace quox_app {

/// {"success": true}; add the operation's own members after it.
Json ok_result();

/// {"success": false, "error": error}.
Json error_result(std::string error);

/// "[Error NNN] message" with the code written as three digits.
std::string error_text(int code, std::string_view message);

/// {"success": false, "error": "[Error NNN] message"}.
Json error_result(int code, std::string_view message);

/// A unit that could not be reached (refused, timed out, no route, name unknown),
/// worded alike by every operation that opens a connection to a unit:
/// "[Error 102] Connection error: <why>".
std::string connection_error_text(std::string_view why);

/// A unit that took the connection but answered no status in time:
/// "[Error 103] Failed to receive valid status response ...".
std::string no_status_error_text();

/// Answer of an operation whose implementation has not landed in this build.
Json not_available_result();

}  // namespace quox_app
