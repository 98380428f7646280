#pragma once
// The JSON value type of the host: objects keep their members in insertion order,
// so answers, page notifications and the settings file list members in the order
// they were set.
#include <nlohmann/json.hpp>

namespace quox_app {

using Json = nlohmann::ordered_json;

}  // namespace quox_app
