#pragma once
#include <exception>
#include <string>
#include <utility>

namespace quox_app {

/// The error text ("[Error 4NN] ...") a failed firmware update shows, and the stage
/// it halted on ("Upgrade halted on error", "... on timeout", "... on model mismatch").
std::pair<std::string, std::string> describe_ota_failure(std::exception_ptr failure);

}  // namespace quox_app
