#pragma once
// The command line: quox-config COMMAND [options], for people at a terminal and
// for scripts. Every command calls the host through the same operations as the
// page, so texts and rules stay one.
namespace quox_app::cli {

/// True when the arguments name a subcommand, either first or after global
/// options only (--json, --quiet, --yes, --timeout S, --settings PATH).
bool is_cli_command(int argc, const char* const* argv);

/// Parses the arguments and runs the subcommand. Returns the exit status: 0 done,
/// 1 the operation failed, 2 bad usage, 3 the unit could not be reached.
int run_cli(int argc, const char* const* argv);

}  // namespace quox_app::cli
