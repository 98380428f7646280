#pragma once
// The page's calls as they arrive as text: one JSON message {op, args} naming an
// operation and its positional arguments. read_page_call is the one reader of
// that form for every shell (window, browser, stdio), each of which words its
// own refusals; handle_page_message reads and runs one call for the window.
#include <string>

#include "app/host/json.h"

namespace quox_app {

class Host;

/// One call read from its JSON text.
struct PageCall {
  enum class Problem {
    kNone,
    kNotJson,    ///< not JSON text, or nested deeper than MAX_CALL_DEPTH
    kNotObject,  ///< JSON, but not an object
    kNoOp,       ///< an object without a text "op"
  };
  Problem problem = Problem::kNone;
  /// The parser's reason, for kNotJson.
  std::string parse_error;
  /// The parsed message: the object with "op", "args" and whatever else the
  /// shell reads itself (the stdio shell's "id"). Null for kNotJson.
  Json message;
  /// The operation's name; empty unless ok().
  std::string op;

  bool ok() const { return problem == Problem::kNone; }
  /// The "args" member as given (not checked to be an array), or an empty array
  /// when the call has none. Refers into `message`: no copy is made.
  const Json& args() const;
};

/// Reads one call. Nesting is refused while parsing, beyond MAX_CALL_DEPTH, so
/// the arguments can then be handed on by reference and copied safely: copying
/// (or printing) a value nested hundreds of thousands deep would recurse off the
/// end of the stack. Throws nothing but an allocation failure.
PageCall read_page_call(const std::string& text);

/// Runs the operation that `message` (JSON text of {"op": name, "args": [...]})
/// names and returns its answer. A message that is not such an object, an
/// unknown or private operation, or arguments the operation cannot take are
/// answered with {"success": false, "error": ...}; nothing throws.
Json handle_page_message(Host& bridge, const std::string& message);

}  // namespace quox_app
