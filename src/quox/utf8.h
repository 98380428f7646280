#pragma once
// Small UTF-8 helpers shared by the library and the host: text from units, the
// catalogue and the page is untrusted, so every reader here tolerates bad bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace quox {

/// Decodes the code point at s[i] and advances i past it. A malformed sequence
/// (overlong, surrogate, beyond U+10FFFF, cut short) yields U+FFFD and advances
/// past one maximal invalid subpart, so the byte that broke it is read afresh.
char32_t next_code_point(std::string_view s, size_t& i);

/// Decodes UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string decode_utf8_replace(std::string_view bytes);

/// Number of code points, counting each malformed subpart as one.
size_t count_code_points(std::string_view utf8);

/// Unicode white space (the characters that str.isspace-like trimming removes).
bool is_unicode_space(char32_t c);

/// `s` without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace quox
