/*
 * Holds what the command groups share: the fixed order of command names used by the help, the
 * common setup of each subcommand, and two helpers that name a unit and start its JSON result.
 */
#include "app/shells/cli/commands.h"

#include <CLI/CLI.hpp>

namespace quox_app::cli {

const std::vector<std::string>& command_names() {
  static const std::vector<std::string> names = {"discover", "status",  "telemetry", "config",
                                                 "log",      "set",     "join",      "leave",
                                                 "restart",  "factory-reset", "firmware", "flash",
                                                 "backup",   "restore", "survey",    "settings"};
  return names;
}

CLI::App* add_command(CLI::App& app, const std::string& name, const std::string& description,
                      const std::string& examples) {
  CLI::App* sub = app.add_subcommand(name, description);
  // Global options may follow the command's own: "status HOST --json".
  sub->fallthrough();
  sub->footer("Examples:\n" + examples +
              "\nGlobal options (before or after the command): --json, --quiet, --yes, --timeout S, "
              "--settings PATH.\n"
              "HOST is an IPv4 address or host name, with :PORT when the unit does not listen on 6601.");
  return sub;
}

std::string unit_name(const Json& status, const Target& target) {
  const std::string hostname = status.is_object() ? status.value("hostname", std::string()) : std::string();
  return hostname.empty() ? target.text() : hostname + " (" + target.text() + ")";
}

Json unit_document(const Target& target) {
  // Scripts can rely on success, host and port being present before the members each command adds.
  return Json{{"success", true}, {"host", target.host}, {"port", target.port}};
}

}  // namespace quox_app::cli
