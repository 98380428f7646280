#pragma once
// The subcommands, in five groups: reading units (discover, status, telemetry,
// config, log), changing them (set, join, leave, restart, factory-reset), their
// firmware (firmware, flash), taking care of them (backup, restore, survey), and
// this program's own settings (settings catalogue).
// Each group adds its subcommands to the parser and leaves a runner for each in
// the registry.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/shells/cli/output.h"
#include "app/shells/cli/session.h"

namespace CLI {
class App;
}

namespace quox_app::cli {

/// Runs one parsed subcommand; returns its exit status or throws Failure /
/// UsageError.
using Runner = std::function<int(Session&, const Output&)>;
using Registry = std::map<const CLI::App*, Runner>;

/// The subcommand names, in the order of the help.
const std::vector<std::string>& command_names();

void add_query_commands(CLI::App& app, Registry& registry);
void add_change_commands(CLI::App& app, Registry& registry);
void add_firmware_commands(CLI::App& app, Registry& registry);
void add_care_commands(CLI::App& app, Registry& registry);
void add_settings_commands(CLI::App& app, Registry& registry);

/// Gives `sub` what every subcommand has: the global options after its name, a
/// footer with examples and the global options.
CLI::App* add_command(CLI::App& app, const std::string& name, const std::string& description,
                      const std::string& examples);

/// The connected unit as a person names it: "quox-0001 (127.0.0.1)".
std::string unit_name(const Json& status, const Target& target);

/// The result members every JSON document of a unit starts with.
Json unit_document(const Target& target);

}  // namespace quox_app::cli
