#pragma once
// Conversion of page arguments. The page passes arguments by position as JSON
// values; each operation reads its own with these helpers. A value of the wrong
// type is not guessed at: the reader returns nothing, and the operation answers
// bad_argument(...), which names the argument and the type it wanted, unless its
// own rules say otherwise.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/host/json.h"

namespace quox_app {

/// A JSON text.
std::optional<std::string> arg_text(const Json& v);

/// A JSON text, or null (gives an empty optional inside).
std::optional<std::optional<std::string>> arg_text_or_null(const Json& v);

/// An integer: a JSON integer, or a JSON number with no fraction that fits.
/// Booleans are not integers here.
std::optional<std::int64_t> arg_int(const Json& v);

/// Any JSON number (not a boolean), as a double.
std::optional<double> arg_number(const Json& v);

/// A JSON boolean.
std::optional<bool> arg_bool(const Json& v);

/// {"success": false, "error": "[Error NNN] Invalid argument '<name>': expected
/// <expected>"}, NNN being `code`, the operation's own code for arguments it
/// cannot take; 0 leaves out "[Error NNN] " (for texts that carry no code).
Json bad_argument(int code, std::string_view name, std::string_view expected);

/// The error text of bad_argument, for operations that embed it elsewhere.
std::string bad_argument_text(std::string_view name, std::string_view expected);

}  // namespace quox_app
