#pragma once
// A unit's records as the page reads them: every record field, then the values
// derived from them, under the names the page uses.
#include <string>

#include "app/host/json.h"
#include "quox/discovery.h"
#include "quox/models.h"

namespace quox_app {

Json status_to_dict(const quox::BridgeStatus& status);
Json telemetry_to_dict(const quox::BridgeTelemetry& telemetry);
Json nvm_config_to_dict(const quox::models::BridgeNvmConfig& config);
Json discovered_bridge_to_dict(const quox::models::DiscoveredBridge& bridge);
/// Model display name of a unit from its status.
std::string status_model_name(const quox::BridgeStatus& status);

}  // namespace quox_app
