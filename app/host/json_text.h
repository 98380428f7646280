#pragma once
// The host's JSON text form: members in insertion order, every character outside
// ASCII (and every control character and DEL) as a \uXXXX escape with lower-case
// hex digits, characters beyond U+FFFF as surrogate pairs. Text that is not valid
// UTF-8 is written with U+FFFD in place of each bad sequence, never rejected.
#include <string>

#include "app/host/json.h"

namespace quox_app {

/// One line, with ", " between elements and ": " after member names: the form of
/// the payloads the page receives and of the stdio shell's lines.
std::string json_text(const Json& value);

/// Indented by two spaces per level, "," at line ends and ": " after names; an
/// empty array or object stays "[]" or "{}". No line end after the last line.
/// `newline` is the line end to use (the settings file uses the platform's).
/// The settings file's form: lone surrogates (json_exact.h) are written as their
/// escapes. Levels deeper than 512 are written as in the one-line form, which
/// keeps the text of a deeply nested value in proportion to it.
std::string json_text_indented(const Json& value, const std::string& newline = "\n");

/// Parses `text` as one JSON document, refusing arrays and objects nested deeper
/// than `max_depth` (Json's copy and comparison recurse). Throws nlohmann's parse
/// error, or std::invalid_argument for too deep a nesting.
Json parse_json_limited(const std::string& text, int max_depth = 256);

}  // namespace quox_app
