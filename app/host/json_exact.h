#pragma once
// JSON read so that writing it back gives what was read: for the settings file,
// which the user owns and which may hold anything valid JSON allows.
//
// Json (nlohmann) cannot hold all of that. Its reader refuses lone surrogate
// escapes, turns integers beyond 64 bits into doubles and refuses numbers beyond
// double range, and its copy and serialiser recurse, so deep nesting overflows
// the stack. parse_json_exact reads any valid document without recursion and
// stores what Json cannot hold in forms that json_text_indented writes back
// unchanged:
//   - a lone surrogate escape ("\ud800") as the three-byte generalised UTF-8
//     form of that code unit (bytes ED A0 80): never valid UTF-8, so no text
//     read from a valid file is mistaken for one;
//   - a number that no Json number holds exactly as a raw number: a binary
//     value of subtype RAW_NUMBER_SUBTYPE whose bytes are the number's text.
// make_plain turns both into ordinary values before a value leaves for the page.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/host/json.h"

namespace quox_app {

/// Binary subtype that marks a raw number.
inline constexpr std::uint64_t RAW_NUMBER_SUBTYPE = 0x4E554D;  // "NUM"

/// A raw number holding `text`, which must be a JSON number.
Json raw_number(std::string_view text);
/// True for a value made by raw_number.
bool is_raw_number(const Json& value);
/// The text of a raw number.
std::string_view raw_number_text(const Json& value);

/// The surrogate code unit (U+D800..U+DFFF) stored at s[i] in generalised UTF-8,
/// or nothing when s[i] does not start one.
std::optional<char32_t> lone_surrogate_at(std::string_view s, size_t i);

/// Parses one JSON document (RFC 8259: UTF-8, any nesting depth, any number)
/// without recursion. Members keep the file's order; of a repeated name the
/// last value counts, in the place of the first. Integers within 64 bits become
/// integers and other numbers within double range doubles, as Json's own reader
/// gives them; lone surrogates and other numbers are kept as described above.
/// Throws std::invalid_argument naming the line and column of the first fault.
Json parse_json_exact(std::string_view text);

/// The member `name` of the object `object`, added as null after the others
/// when absent. Use it, not operator[], to add to an object that may hold deep
/// values: Json keeps members in a vector of pairs with const names, which
/// copies the members, recursively, whenever it grows.
Json& member(Json& object, const std::string& name);

/// Replaces, in place and without recursion, what only parse_json_exact makes:
/// a raw number becomes the nearest double (infinity beyond double range, zero
/// below it) and each lone surrogate U+FFFD.
void make_plain(Json& value);

}  // namespace quox_app
