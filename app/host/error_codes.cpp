/*
 * Builds failure texts from ErrorCode entries: the markers are filled here, then the int overload
 * of error_text adds the code mark.
 */
#include "app/host/error_codes.h"

#include "app/host/result.h"

namespace quox_app {

std::string error_text(const ErrorCode& error, std::initializer_list<std::string_view> details) {
  std::string message;
  message.reserve(error.text.size());
  auto detail = details.begin();
  std::string_view rest = error.text;
  // Only the unread rest is searched, so detail braces stay literal: "Failed on {} of {} units"
  // with {"2","5"} gives "Failed on 2 of 5 units"; extra details are dropped.
  for (size_t at = rest.find("{}"); at != std::string_view::npos && detail != details.end(); at = rest.find("{}")) {
    message.append(rest.substr(0, at)).append(*detail++);
    rest.remove_prefix(at + 2);
  }
  message.append(rest);
  return error_text(error.code, message);
}

Json error_result(const ErrorCode& error, std::initializer_list<std::string_view> details) {
  return error_result(error_text(error, details));
}

std::string error_mark(int code) {
  // error_text writes the code; the mark is what precedes the message.
  std::string text = error_text(code, "");
  text.pop_back();  // the space after "]"
  return text;
}

bool has_error_code(std::string_view error, const ErrorCode& error_code) {
  // Entries that share a code, such as the three 313s, all match.
  return error.starts_with(error_mark(error_code.code));
}

}  // namespace quox_app
