#pragma once
// The command line: quox-config COMMAND [options], for people at a terminal and
// for scripts. Every command calls the host through the same operations as the
// page, so texts and rules stay one.
#include <iosfwd>

namespace quox_app::cli {

/// True when the arguments are for the command line: no --stdio or --serve, and
/// a word that is no option (a command, or a mistyped one) or --help, -h or
/// --version.
bool is_cli_command(int argc, const char* const* argv);

/// Writes what `quox-config help` shows: every way to start the program, every
/// command with one line, the global options and the exit statuses.
void print_help(std::ostream& out);

/// Parses the arguments and runs the subcommand. Returns the exit status: 0 done,
/// 1 the operation failed, 2 bad usage (an unknown command included), 3 the unit
/// could not be reached. With --json every failure, bad usage included, is also
/// a {"success": false, "error": ...} document on standard output.
int run_cli(int argc, const char* const* argv);

}  // namespace quox_app::cli
