/*
 * Reads a JSON document into Json without recursion and later turns the forms only it makes back
 * into ordinary values. Reader::document runs one loop over the text, writing each value through a
 * slot pointer; an opened array or object goes on the `open` stack, and next_slot finds the place
 * of its next element, through member for objects. Numbers that from_chars cannot hold as int64,
 * uint64 or double are kept as raw_number text, and lone surrogate escapes as their three-byte
 * form via append_utf8. make_plain walks a finished tree with its own stack, replacing lone
 * surrogates by U+FFFD and raw numbers by nearest_double.
 */
#include "app/host/json_exact.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "quox/utf8.h"

namespace quox_app {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

/// UTF-8 of `cp`; a surrogate comes out in the three-byte form that UTF-8 itself
/// forbids, which is what marks it as a lone one.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // The largest value reaching here is a combined surrogate pair, 0x10000 + (0x3FF << 10) +
    // 0x3FF = 0x10FFFF, so four bytes always suffice.
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Json document() {
    Json root;
    // Arrays and objects still being read, innermost last. A pointer stays valid
    // while its container is open: a container's own elements move only when a
    // sibling is added, and that happens after it has been closed.
    std::vector<Json*> open;
    Json* slot = &root;  // where the next value goes
    for (;;) {
      skip_space();
      if (at_end()) fail("a value expected, the text ends");
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        ++pos_;
        *slot = c == '{' ? Json::object() : Json::array();
        skip_space();
        // An empty container is complete at once and goes on to the closing loop like a scalar; it
        // is never pushed on `open`.
        if (!at_end() && s_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
        } else {
          // For an object, next_slot reads the first member name and its ':' before the value is
          // read.
          open.push_back(slot);
          slot = next_slot(*slot);
          continue;
        }
      } else if (c == '"') {
        ++pos_;
        *slot = string_body();
      } else if (c == '-' || is_digit(c)) {
        *slot = number();
      } else {
        *slot = literal();
      }
      // A value is complete: close every container that ends here, then go on
      // with the next element of the innermost one still open.
      for (;;) {
        skip_space();
        // With nothing open, the value just finished is the root, and only the text after it is
        // left to check.
        if (open.empty()) {
          if (!at_end()) fail("the document ends, yet text follows");
          return root;
        }
        Json& container = *open.back();
        const char close = container.is_object() ? '}' : ']';
        // After a comma the next element must follow: in "[1,]" the ']' reaches literal() and
        // fails there, and in an object next_slot demands a '"'.
        if (!at_end() && s_[pos_] == ',') {
          ++pos_;
          slot = next_slot(container);
          break;
        }
        if (!at_end() && s_[pos_] == close) {
          ++pos_;
          open.pop_back();
          continue;
        }
        fail(std::string("',' or '") + close + "' expected");
      }
    }
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }

  // Line and column are counted from the start of the text on each failure; the column counts
  // bytes, so a multi-byte character advances it by more than one.
  [[noreturn]] void fail(const std::string& what) const {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    throw std::invalid_argument("JSON syntax error at line " + std::to_string(line) + ", column " +
                                std::to_string(column) + ": " + what);
  }

  // Only the four whitespace characters JSON allows are skipped.
  void skip_space() {
    while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  void expect(char c) {
    skip_space();
    if (at_end() || s_[pos_] != c) fail(std::string("'") + c + "' expected");
    ++pos_;
  }

  /// The place of the next element of `container`: a new array element, or the
  /// member whose name (and ':') is read here.
  Json* next_slot(Json& container) {
    if (container.is_array()) {
      container.push_back(nullptr);
      return &container.back();
    }
    expect('"');
    const std::string name = string_body();
    expect(':');
    // For a repeated name, member returns the existing place, so the later value overwrites the
    // earlier one where it first stood.
    return &member(container, name);
  }

  unsigned hex4() {
    if (s_.size() - pos_ < 4) fail("four hexadecimal digits expected");
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(s_[pos_ + k]);
      if (h < 0) fail("four hexadecimal digits expected");
      v = v * 16 + static_cast<unsigned>(h);
    }
    pos_ += 4;
    return v;
  }

  /// The text after an opening quote, up to and past the closing one.
  std::string string_body() {
    std::string out;
    for (;;) {
      if (at_end()) fail("the text ends inside a string");
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      // Raw control characters below 0x20 must be escaped; DEL (0x7F) is taken as it is.
      if (c < 0x20) fail("control character inside a string");
      if (c == '\\') {
        ++pos_;
        escape(out);
      } else if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
      } else {
        size_t next = pos_;
        // A decoded U+FFFD marks a bad sequence unless the bytes really are that character; valid
        // bytes are copied unchanged.
        if (quox::next_code_point(s_, next) == 0xFFFD && s_.substr(pos_, 3) != "\xEF\xBF\xBD")
          fail("not UTF-8");
        out.append(s_.substr(pos_, next - pos_));
        pos_ = next;
      }
    }
  }

  void escape(std::string& out) {
    if (at_end()) fail("the text ends inside an escape");
    const char c = s_[pos_++];
    switch (c) {
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      // Stepping back puts the reported column on the unknown escape letter itself.
      default: --pos_; fail("unknown escape");
    }
    char32_t cp = hex4();
    // A high surrogate followed by the escape of a low one is one character;
    // any other surrogate stands alone and is kept as such.
    if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
      // When the second escape is not a low surrogate, reading rewinds to it so it is read again
      // as its own character and the high one stays alone.
      const size_t back = pos_;
      pos_ += 2;
      const char32_t low = hex4();
      if (low >= 0xDC00 && low <= 0xDFFF)
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      else
        pos_ = back;
    }
    append_utf8(out, cp);
  }

  Json number() {
    const size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    // A leading zero takes no further digits: in "01" the "1" is left over and fails as text where
    // ',' or a close was expected.
    if (!at_end() && s_[pos_] == '0') {
      ++pos_;
    } else if (!at_end() && is_digit(s_[pos_])) {
      while (!at_end() && is_digit(s_[pos_])) ++pos_;
    } else {
      fail("digit expected");
    }
    bool integer = true;
    if (!at_end() && s_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (at_end() || !is_digit(s_[pos_])) fail("digit expected after '.'");
      while (!at_end() && is_digit(s_[pos_])) ++pos_;
    }
    if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (at_end() || !is_digit(s_[pos_])) fail("digit expected in the exponent");
      while (!at_end() && is_digit(s_[pos_])) ++pos_;
    }
    const std::string_view text = s_.substr(start, pos_ - start);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // Negative integers are tried as int64 and the others as uint64, covering -2^63 to 2^64-1;
    // beyond that, or a double out of range such as 1e400, from_chars reports an error and the
    // text is kept as a raw number.
    if (integer && text.front() == '-') {
      std::int64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) return Json(v);
    } else if (integer) {
      std::uint64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) return Json(v);
    } else {
      double v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) return Json(v);
    }
    return raw_number(text);
  }

  Json literal() {
    for (const auto& [word, value] : {std::pair<std::string_view, Json>{"true", true},
                                      {"false", false}, {"null", nullptr}}) {
      if (s_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return value;
      }
    }
    // Any character that starts no value ends up here.
    fail("a value expected");
  }

  std::string_view s_;
  size_t pos_ = 0;
};

/// The power of ten of the leading digit of a number's value (1e400 and
/// 12e399 give 400), for a number whose mantissa is not zero.
long long decimal_magnitude(std::string_view t) {
  // Example: "0.005e-3" has no nonzero integer digit, its first nonzero fraction digit is third,
  // giving -3, and the exponent adds -3 for -6, since the value is 5e-6.
  size_t i = t.front() == '-' ? 1 : 0;
  const size_t int_start = i;
  while (i < t.size() && is_digit(t[i])) ++i;
  const size_t int_end = i;
  long long magnitude = 0;
  bool found = false;
  for (size_t p = int_start; p < int_end && !found; ++p)
    if (t[p] != '0') {
      magnitude = static_cast<long long>(int_end - p - 1);
      found = true;
    }
  if (i < t.size() && t[i] == '.') {
    const size_t frac_start = ++i;
    while (i < t.size() && is_digit(t[i])) ++i;
    for (size_t p = frac_start; p < i && !found; ++p)
      if (t[p] != '0') {
        magnitude = -static_cast<long long>(p - frac_start + 1);
        found = true;
      }
  }
  long long exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    const bool negative = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    // Saturates: far beyond any double either way, whatever the mantissa.
    for (; i < t.size() && is_digit(t[i]); ++i) exponent = std::min(exponent * 10 + (t[i] - '0'), 1LL << 40);
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent;
}

double nearest_double(std::string_view text) {
  double v = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), v).ec == std::errc()) return v;
  // Reached only when from_chars refused the text: a positive magnitude means too large, giving
  // infinity, otherwise too small, giving zero, with the sign kept, so -1e400 gives -infinity and
  // 1e-400 gives 0.
  const double size = decimal_magnitude(text) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return text.front() == '-' ? -size : size;
}

bool has_lone_surrogate(std::string_view s) {
  // A lone surrogate takes three bytes, so only offsets with two bytes after them are checked.
  for (size_t i = 0; i + 2 < s.size(); ++i)
    if (lone_surrogate_at(s, i)) return true;
  return false;
}

std::string without_lone_surrogates(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Each replacement swaps three bytes for the three bytes of U+FFFD, so the output has the
  // input's length and the reserve covers it.
  for (size_t i = 0; i < s.size();) {
    if (lone_surrogate_at(s, i)) {
      out += "\xEF\xBF\xBD";
      i += 3;
    } else {
      out += s[i++];
    }
  }
  return out;
}

}  // namespace

Json raw_number(std::string_view text) {
  // The number's text is stored byte for byte, so writing it back gives exactly what was read.
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), RAW_NUMBER_SUBTYPE);
}

bool is_raw_number(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == RAW_NUMBER_SUBTYPE;
}

std::string_view raw_number_text(const Json& value) {
  const auto& bytes = value.get_binary();
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::optional<char32_t> lone_surrogate_at(std::string_view s, size_t i) {
  if (i + 2 >= s.size() || static_cast<unsigned char>(s[i]) != 0xED) return std::nullopt;
  const auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
  if (b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) return std::nullopt;
  // Example: ED A0 80 gives 0xD000 | (0x20 << 6) | 0 = 0xD800; a second byte of A0 to BF keeps the
  // result within D800 to DFFF.
  const char32_t cp = 0xD000 | (static_cast<char32_t>(b1 & 0x3F) << 6) | (b2 & 0x3F);
  return is_surrogate(cp) ? std::optional<char32_t>(cp) : std::nullopt;
}

Json parse_json_exact(std::string_view text) { return Reader(text).document(); }

Json& member(Json& object, const std::string& name) {
  auto& members = object.get_ref<Json::object_t&>();
  // The lookup is a linear scan of the member vector.
  if (auto it = members.find(name); it != members.end()) return it->second;
  if (members.size() == members.capacity()) {
    // Grows by moving the values; only the names are copied.
    Json::object_t grown;
    // From an empty object the capacity goes 4, 12, 28 and so on.
    grown.reserve(members.capacity() * 2 + 4);
    for (auto& m : members) grown.emplace_back(m.first, std::move(m.second));
    members.swap(grown);
  }
  // The capacity was ensured above, so this emplace moves no existing member and earlier
  // references into the object stay valid.
  return members.emplace_back(name, nullptr).second;
}

void make_plain(Json& value) {
  std::vector<Json*> todo{&value};
  while (!todo.empty()) {
    Json& v = *todo.back();
    todo.pop_back();
    if (v.is_object()) {
      bool names_change = false;
      for (auto it = v.begin(); it != v.end() && !names_change; ++it) names_change = has_lone_surrogate(it.key());
      // Two names that become the same after replacement collapse into one member: the later value
      // wins, in the place of the first.
      if (names_change) {
        Json renamed = Json::object();
        for (auto it = v.begin(); it != v.end(); ++it)
          member(renamed, without_lone_surrogates(it.key())) = std::move(it.value());
        v = std::move(renamed);
      }
      // Children are pushed only after a possible rename, so the pointers refer to the members of
      // the object that stays; nothing is added to it afterwards to move them.
      for (auto& member : v) todo.push_back(&member);
    } else if (v.is_array()) {
      for (auto& element : v) todo.push_back(&element);
    } else if (v.is_string()) {
      if (has_lone_surrogate(v.get_ref<const std::string&>()))
        v = without_lone_surrogates(v.get_ref<const std::string&>());
    } else if (is_raw_number(v)) {
      v = nearest_double(raw_number_text(v));
    }
  }
}

}  // namespace quox_app
