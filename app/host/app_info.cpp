// What the program is: its version, the protocol it speaks, its build record.
#include "app/host/app_info.h"

#include "quox/build_info.h"
#include "quox/constants.h"

namespace quox_app {
namespace {

// The project's version (CMake's project(VERSION)), for a program built
// without a build record.
constexpr const char* DEFAULT_APP_VERSION = QUOX_APP_VERSION;

}  // namespace

Json app_info() {
  const auto build = quox::build_info();
  Json info = Json::object();
  info["app_version"] = build && !build->version.empty() ? build->version : DEFAULT_APP_VERSION;
  info["proto_version"] = quox::format_proto_version(quox::PROTOCOL_VERSION);
  if (build) {
    Json b = Json::object();
    b["commit"] = build->commit;
    b["time"] = build->time;
    b["target"] = build->target;
    info["build"] = std::move(b);
  } else {
    info["build"] = nullptr;
  }
  info["min_firmware_version"] = quox::MIN_FIRMWARE_VERSION_STR;
  return info;
}

}  // namespace quox_app
