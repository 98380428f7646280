#include "app/host/json_text.h"

#include "app/host/json_exact.h"
#include "quox/json_depth.h"
#include "quox/utf8.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace quox_app {
namespace {

void append_u_escape(std::string& out, unsigned unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", unit & 0xFFFFu);
  out += buf;
}

void append_string(std::string& out, const std::string& s, bool keep_surrogates) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    if (keep_surrogates) {
      if (const auto unit = lone_surrogate_at(s, i)) {
        append_u_escape(out, static_cast<unsigned>(*unit));
        i += 3;
        continue;
      }
    }
    const char32_t cp = quox::next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      append_u_escape(out, static_cast<unsigned>(cp));
    } else {
      const char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
      append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    }
  }
  out += '"';
}

void append_scalar(std::string& out, const Json& v, bool keep_surrogates) {
  if (v.is_string()) {
    append_string(out, v.get_ref<const std::string&>(), keep_surrogates);
  } else if (v.is_discarded()) {
    out += "null";
  } else if (is_raw_number(v)) {
    out += raw_number_text(v);
  } else {
    // Numbers, booleans and null: nlohmann's own form (shortest round-trip floats).
    out += v.dump();
  }
}

/// Levels of the indented form that get lines of their own. Deeper ones follow
/// the one-line form: indenting 100,000 levels would take some 20 GB.
constexpr size_t MAX_INDENTED_LEVELS = 512;

/// Writes `root` without recursion (a document may nest as deep as memory
/// allows). `newline` selects the indented form; `keep_surrogates` writes lone
/// surrogates (see json_exact.h) as their escapes instead of U+FFFD.
void write(std::string& out, const Json& root, const std::string* newline, bool keep_surrogates) {
  struct Frame {
    const Json* container;
    Json::const_iterator next;
  };
  // Open arrays and objects, outermost first; the elements of the innermost one
  // are on level stack.size().
  std::vector<Frame> stack;
  const auto indented = [&](size_t level) { return newline != nullptr && level <= MAX_INDENTED_LEVELS; };
  const auto line_break = [&](size_t level) {
    out += *newline;
    out.append(level * 2, ' ');
  };
  const auto begin_value = [&](const Json& v) {
    if (!v.is_object() && !v.is_array()) {
      append_scalar(out, v, keep_surrogates);
    } else if (v.empty()) {
      out += v.is_object() ? "{}" : "[]";
    } else {
      out += v.is_object() ? '{' : '[';
      stack.push_back({&v, v.cbegin()});
    }
  };

  begin_value(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    const size_t level = stack.size();
    if (top.next == top.container->cend()) {
      const char close = top.container->is_object() ? '}' : ']';
      stack.pop_back();
      if (indented(level)) line_break(level - 1);
      out += close;
      continue;
    }
    if (top.next != top.container->cbegin()) out += indented(level) ? "," : ", ";
    if (indented(level)) line_break(level);
    const auto element = top.next++;
    if (top.container->is_object()) {
      append_string(out, element.key(), keep_surrogates);
      out += ": ";
    }
    begin_value(element.value());  // may grow the stack: `top` is not used after it
  }
}

}  // namespace

Json parse_json_limited(const std::string& text, int max_depth) {
  return quox::parse_json_within_depth<Json>(text, max_depth);
}

std::string json_text(const Json& value) {
  std::string out;
  write(out, value, nullptr, false);
  return out;
}

std::string json_text_indented(const Json& value, const std::string& newline) {
  std::string out;
  write(out, value, &newline, true);
  return out;
}

}  // namespace quox_app
