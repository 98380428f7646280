#pragma once
// What the program is: its version, the protocol it speaks, its build record.
#include "app/host/json.h"

namespace quox_app {

/// {"app_version", "proto_version", "build", "min_firmware_version"}; no `success`.
Json app_info();

}  // namespace quox_app
