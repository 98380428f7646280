#include "app/json_text.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace quox_app {
namespace {

void append_u_escape(std::string& out, unsigned unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", unit & 0xFFFFu);
  out += buf;
}

/// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i, or
/// returns U+FFFD and advances past one maximal invalid subsequence.
char32_t next_code_point(const std::string& s, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  // lo and hi narrow only the second byte's range, which rejects overlong forms and code points
  // past U+10FFFF; e.g. lead E0 needs A0..BF next.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no UTF-16 surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Lead bytes C0, C1 and F5..FF, and a stray continuation byte 80..BF, each become one U+FFFD
    // and consume one byte.
    ++i;
    return 0xFFFD;
  }
  size_t k = i + 1;
  for (int n = 1; n < len; ++n, ++k) {
    if (k >= s.size()) {
      // The input ended mid-sequence, so i moves to the end and the loop in append_string stops.
      i = k;
      return 0xFFFD;
    }
    const unsigned char b = byte(k);
    const unsigned char min = n == 1 ? lo : 0x80, max = n == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      // i stops on the offending byte without consuming it, so that byte is decoded afresh; e.g.
      // bytes C3 41 give U+FFFD, then 'A'.
      i = k;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i = k;
  return cp;
}

void append_string(std::string& out, const std::string& s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const char32_t cp = next_code_point(s, i);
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
      // The compact form separates entries with ", ", while the indented form uses a bare comma
      // and puts each entry on its own line.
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
  bool too_deep = false;
  // Returning false discards the element. Once too_deep latches, every later element is dropped
  // too, and the flag, not the parsed value, decides whether to throw.
  Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= max_depth)
      too_deep = true;
    // Once too deep, keep nothing more so the parse ends cheaply.
    return !too_deep;
  };
  Json value = Json::parse(text, check);
  if (too_deep) throw std::invalid_argument("JSON nested deeper than " + std::to_string(max_depth) + " levels");
  return value;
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
