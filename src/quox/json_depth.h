#pragma once
// JSON from outside with a bound on nesting. nlohmann's parser itself keeps its
// stack on the heap, but copying, dumping and comparing a value recurse once per
// level, so a document a few hundred kilobytes long could overflow the stack long
// after it was read. Containers deeper than the bound are never built.
#include <stdexcept>
#include <string>

namespace quox {

/// Parses `text` as one JSON document of type `BasicJson` (nlohmann::json or
/// nlohmann::ordered_json), refusing arrays and objects nested deeper than
/// `max_depth` levels (a top-level array is level 1). Never recurses on the
/// input's depth. Throws the type's parse_error for text that is not JSON, and
/// std::invalid_argument for too deep a nesting.
template <class BasicJson>
BasicJson parse_json_within_depth(const std::string& text, int max_depth) {
  bool too_deep = false;
  typename BasicJson::parser_callback_t check = [&](int depth, typename BasicJson::parse_event_t event,
                                                    BasicJson&) {
    // `depth` counts the containers open around this one.
    if ((event == BasicJson::parse_event_t::object_start || event == BasicJson::parse_event_t::array_start) &&
        depth >= max_depth)
      too_deep = true;
    // From then on nothing more is kept: the rest is only read to the end.
    return !too_deep;
  };
  BasicJson value = BasicJson::parse(text, check);
  if (too_deep) throw std::invalid_argument("JSON nested deeper than " + std::to_string(max_depth) + " levels");
  return value;
}

}  // namespace quox
