#include "app/host/json_text.h"

#include "quox/json_depth.h"
#include "quox/utf8.h"

#include <cstdint>
#include <cstdio>

namespace quox_app {
namespace {

void append_u_escape(std::string& out, unsigned unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", unit & 0xFFFFu);
  out += buf;
}

void append_string(std::string& out, const std::string& s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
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

void append_scalar(std::string& out, const Json& v) {
  if (v.is_string()) {
    append_string(out, v.get_ref<const std::string&>());
  } else if (v.is_discarded()) {
    out += "null";
  } else {
    // Numbers, booleans and null: nlohmann's own form (shortest round-trip floats).
    out += v.dump();
  }
}

void write(std::string& out, const Json& v, const std::string* newline, int depth) {
  const bool indented = newline != nullptr;
  const auto line_break = [&](int level) {
    out += *newline;
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += indented ? "," : ", ";
      first = false;
      if (indented) line_break(depth + 1);
      append_string(out, it.key());
      out += ": ";
      write(out, it.value(), newline, depth + 1);
    }
    if (indented) line_break(depth);
    out += '}';
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += indented ? "," : ", ";
      first = false;
      if (indented) line_break(depth + 1);
      write(out, e, newline, depth + 1);
    }
    if (indented) line_break(depth);
    out += ']';
  } else {
    append_scalar(out, v);
  }
}

}  // namespace

Json parse_json_limited(const std::string& text, int max_depth) {
  return quox::parse_json_within_depth<Json>(text, max_depth);
}

std::string json_text(const Json& value) {
  std::string out;
  write(out, value, nullptr, 0);
  return out;
}

std::string json_text_indented(const Json& value, const std::string& newline) {
  std::string out;
  write(out, value, &newline, 0);
  return out;
}

}  // namespace quox_app
