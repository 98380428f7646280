/*
 * Builds the JSON objects that page operations answer with: either a success flag alone, or a
 * failure flag with an error string. error_text puts the code prefix in front of each such string.
 */
#include "app/host/result.h"

#include <cstdio>

#include "app/host/error_codes.h"

namespace quox_app {

Json ok_result() {
  Json r = Json::object();
  r["success"] = true;
  return r;
}

Json error_result(std::string error) {
  Json r = Json::object();
  r["success"] = false;
  r["error"] = std::move(error);
  return r;
}

std::string error_text(int code, std::string_view message) {
  char prefix[32];
  // %03d pads to three digits, so code 7 gives "[Error 007] "; a longer code is written in full,
  // and 32 bytes hold the prefix for any int.
  std::snprintf(prefix, sizeof prefix, "[Error %03d] ", code);
  return std::string(prefix).append(message);
}

Json error_result(int code, std::string_view message) {
  return error_result(error_text(code, message));
}

std::string connection_error_text(std::string_view why) { return error_text(errors::CONNECTION_ERROR, {why}); }

std::string no_status_error_text() { return error_text(errors::NO_STATUS); }

Json not_available_result() { return error_result(std::string("not available yet")); }

}  // namespace quox_app
