#pragma once
// What the server (sim_unit.cpp) and the command handler (sim_unit_commands.cpp)
// of a simulated unit both do to its state. Internal to the simulator.
#include <chrono>
#include <string>

#include "sim_unit.h"

namespace quox::sim::detail {

/// Seconds on the monotonic clock of uptimes and scheduled answers.
inline double now_sec() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// The 4 bytes of a dotted IPv4 text; 0.0.0.0 when it is not one.
Bytes ipv4_bytes(const std::string& text);
/// True for 0.0.0.0 and for anything that is not 4 bytes.
bool is_zero_address(const Bytes& b);
/// Sets the status fields of a unit in (or out of) a Zigbee network.
void set_joined(StatusResponse& s, bool joined);
/// Makes the status show what the stored configuration says.
void sync_status(UnitState& st, const Bytes& bound_ip);

}  // namespace quox::sim::detail
