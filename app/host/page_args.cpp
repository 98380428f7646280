/*
 * Reads page arguments into C++ values without coercion between strings, numbers and booleans:
 * each reader returns an empty optional when the JSON value is not exactly the wanted type, and
 * bad_argument and bad_argument_text build the matching error answer.
 */
#include "app/host/page_args.h"

#include <cmath>
#include <limits>

#include "app/host/result.h"

namespace quox_app {

std::optional<std::string> arg_text(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<std::optional<std::string>> arg_text_or_null(const Json& v) {
  // Null gives an engaged outer optional holding an empty inner one; any other non-string gives an
  // empty outer optional, meaning the wrong type.
  if (v.is_null()) return std::optional<std::string>{};
  if (v.is_string()) return std::optional<std::string>{v.get<std::string>()};
  return std::nullopt;
}

std::optional<std::int64_t> arg_int(const Json& v) {
  // Signed integers convert directly; unsigned values take the range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // Values above 2^63-1 cannot fit and are refused rather than wrapped.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    // Accepts only finite whole values from -2^63 up to but not including 2^63: 3.0 gives 3, while
    // 3.5, infinity and 1e19 give nothing. The lower bound is exactly representable and allowed.
    double d = v.get<double>();
    // 2^63 is the first double beyond int64's range.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2233720368547758e18 ||
        d >= 9.2233720368547758e18)
      return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> arg_number(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::optional<bool> arg_bool(const Json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

std::string bad_argument_text(std::string_view name, std::string_view expected) {
  return "Invalid argument '" + std::string(name) + "': expected " + std::string(expected);
}

Json bad_argument(int code, std::string_view name, std::string_view expected) {
  std::string text = bad_argument_text(name, expected);
  return code ? error_result(code, text) : error_result(std::move(text));
}

}  // namespace quox_app
