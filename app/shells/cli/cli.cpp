/*
 * Parses the quox-config command line with CLI11 and runs the chosen subcommand. Parser builds the
 * app, the global options and, through the command groups, one runner per command in a Registry.
 * run_cli first blocks SIGINT and SIGTERM, refuses an unknown first word itself, lets CLI11 parse
 * and handles help and version. It then builds a Session, starts the signal thread on that
 * session's events and calls the runner. Exceptions become exit statuses: UsageError gives the
 * usage status, Failure its exit_code() and any other std::exception EXIT_FAILED, each also
 * written as a JSON document with --json.
 */
#include "app/shells/cli/cli.h"

#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/shells/cli/commands.h"

namespace quox_app::cli {
namespace {

constexpr const char* DESCRIPTION = "QUOX Config: find, read, configure and update QUOX units.";

constexpr const char* USAGE =
    "Usage:\n"
    "  quox-config COMMAND [options]           at a terminal or in scripts (the commands below)\n"
    "  quox-config                             the window\n"
    "  quox-config --serve [--bind ADDR:PORT]  the page in a web browser (no display needed)\n"
    "  quox-config --stdio                     one JSON call per input line, for programs\n"
    "Each takes --settings PATH to use another settings file.\n";

constexpr const char* FOOTER =
    "Exit status: 0 done, 1 the operation failed, 2 bad usage, 3 the unit could not be reached.\n"
    "Colours only on a terminal, never when NO_COLOR is set.\n"
    "\n"
    "Examples:\n"
    "  quox-config discover\n"
    "  quox-config status 192.168.1.20\n"
    "  quox-config set 192.168.1.20 hostname=lab-bridge tx-power=10\n"
    "  quox-config flash 192.168.1.20 firmware.gbl\n"
    "  quox-config --json status 192.168.1.20:6601\n"
    "\n"
    "'quox-config COMMAND --help' describes one command.";

// Options whose next argument is their value, so first_word skips that value: in 'quox-config
// --timeout 5 status', 5 is not taken for the command.
bool takes_value(const std::string& a) { return a == "--timeout" || a == "--settings" || a == "--bind"; }
bool is_headless_mode(const std::string& a) { return a == "--stdio" || a == "--serve"; }

/// The first word of the arguments that is neither an option nor an option's
/// value: the command a person meant, or nothing.
std::optional<std::string> first_word(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i] ? argv[i] : "";
    if (takes_value(a)) {
      // Skips the value as well; a trailing '--timeout' with no value simply ends the loop.
      ++i;
      continue;
    }
    if (a.starts_with("-")) continue;
    return a;
  }
  return std::nullopt;
}

bool has_argument(int argc, const char* const* argv, std::initializer_list<std::string_view> names) {
  for (int i = 1; i < argc; ++i)
    for (std::string_view n : names)
      if (argv[i] && n == argv[i]) return true;
  return false;
}

/// Ctrl-C and SIGTERM: a command that follows a stream stops and ends normally;
/// any other ends the program at once (status 130), as a shell expects.
void start_signal_thread(std::shared_ptr<Events> events, const sigset_t& set) {
  // The signal set is copied into the thread. sigwait can take these signals only because run_cli
  // blocked them before any thread started, and new threads inherit that mask.
  std::thread([events, set] {
    while (true) {
      int sig = 0;
      // A failed wait is retried.
      if (sigwait(&set, &sig) != 0) continue;
      // While the running command can be interrupted, a signal becomes a stop request and the
      // thread waits for the next one.
      if (events && events->interruptible()) {
        events->request_stop();
        continue;
      }
      std::cout.flush();
      std::cerr << '\n';
      // _Exit runs no destructors or exit handlers, so standard output gets only the flush above;
      // SIGINT (2), for example, gives status 130.
      std::_Exit(128 + sig);
    }
  }).detach();
}

/// The whole command line: global options, every command with its runner, and
/// "help".
struct Parser {
  CLI::App app{DESCRIPTION, "quox-config"};
  GlobalOptions options;
  // Copied into options.timeout only when the option was given, so otherwise the default of
  // GlobalOptions stays.
  double timeout = 0;
  CLI::Option* timeout_opt = nullptr;
  Registry registry;
  std::string help_topic;
  CLI::App* help = nullptr;

  Parser() {
    app.footer(FOOTER);
    // Exactly one subcommand must be given; none, or more than one, is a parse error that run_cli
    // reports as bad usage.
    app.require_subcommand(1);
    app.set_version_flag("--version", QUOX_APP_VERSION);
    app.add_flag("--json", options.json, "One JSON document per result, with stable member names");
    app.add_flag("-q,--quiet", options.quiet, "Only results and errors: no notes, spinner or progress");
    app.add_flag("-y,--yes", options.yes, "Answer yes to every confirmation question");
    // Accepts 0.1 to 600 seconds; any value outside that range is a parse error.
    timeout_opt = app.add_option("--timeout", timeout, "Seconds to wait for a unit to answer (default 1.5)")
                      ->check(CLI::Range(0.1, 600.0))
                      ->type_name("S");
    app.add_option("--settings", options.settings, "Settings file to use instead of the per-user one")
        ->type_name("PATH");
    add_query_commands(app, registry);
    add_change_commands(app, registry);
    add_firmware_commands(app, registry);
    add_care_commands(app, registry);
    add_settings_commands(app, registry);
    help = app.add_subcommand("help", "Describe every command, or one");
    help->add_option("command", help_topic, "The command to describe");
  }

  // Looks only at top-level subcommands, help included, so 'help' counts as a known word.
  bool is_command(const std::string& name) const {
    const auto subs = app.get_subcommands({});
    return std::any_of(subs.begin(), subs.end(), [&](const CLI::App* sub) { return sub->get_name() == name; });
  }

  /// Every way to start the program, every command with one line, the global
  /// options, exit statuses and examples.
  std::string overview() const {
    std::vector<std::pair<std::string, std::string>> commands;
    // A command with nested subcommands gets one row per nested command, written as 'parent
    // child', and none for itself.
    auto add = [&](const CLI::App* sub, const std::string& prefix) {
      const auto nested = sub->get_subcommands({});
      if (nested.empty()) {
        commands.emplace_back(prefix + sub->get_name(), sub->get_description());
        return;
      }
      for (const CLI::App* n : nested) commands.emplace_back(prefix + sub->get_name() + " " + n->get_name(), n->get_description());
    };
    // Rows follow the order of command_names(), not the order of registration; a command whose
    // name is missing from that list gets no row.
    for (const std::string& name : command_names())
      for (const CLI::App* sub : app.get_subcommands({}))
        if (sub->get_name() == name) add(sub, "");
    add(help, "");
    std::vector<std::pair<std::string, std::string>> globals;
    for (const CLI::Option* opt : app.get_options()) {
      // CLI11's own --help option is left out of the table.
      if (opt == app.get_help_ptr()) continue;
      std::string name = opt->get_name(false, true);
      // Turns CLI11's 'a,b' into 'a, b'; the search resumes two places on so that it passes the
      // comma it has just written.
      for (size_t at = name.find(','); at != std::string::npos; at = name.find(',', at + 2)) name.replace(at, 1, ", ");
      // The type's name without the range CLI11 adds after a colon.
      const std::string type = opt->get_type_name().substr(0, opt->get_type_name().find(':'));
      // Only options that take a value get a type name, so the rows read '--timeout S' but plain
      // '--json'.
      if (opt->get_type_size() != 0 && !type.empty()) name += " " + type;
      globals.emplace_back(name, opt->get_description());
    }
    // One width serves both tables, the longest name in either, and each name is padded to it plus
    // two spaces, so all descriptions line up.
    size_t width = 0;
    for (const auto& rows : {commands, globals})
      for (const auto& [name, text] : rows) width = std::max(width, name.size());
    auto rows_text = [&](const std::vector<std::pair<std::string, std::string>>& rows) {
      std::string text;
      for (const auto& [name, what] : rows) text += "  " + name + std::string(width - name.size() + 2, ' ') + what + "\n";
      return text;
    };
    return std::string(DESCRIPTION) + "\n\n" + USAGE + "\nCommands:\n" + rows_text(commands) +
           "\nGlobal options (before or after the command):\n" + rows_text(globals) + "\n" + FOOTER + "\n";
  }
};

/// A usage error as the person or the script reads it: one line on standard
/// error, and with --json also {"success": false, "error": ...} on standard output.
int usage_error(bool json, const std::string& where, const std::string& text) {
  // A local Output with JSON on and quiet off writes the document before the message goes to
  // standard error.
  if (json) {
    const Output out(true, false);
    out.document(Json{{"success", false}, {"error", text}});
  }
  std::cerr << where << ": " << text << '\n';
  return EXIT_USAGE;
}

}  // namespace

bool is_cli_command(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && is_headless_mode(argv[i])) return false;
  // Example: 'quox-config --json' alone has no word and no help flag, so it is not for the command
  // line, while 'quox-config sttaus' is, and is then refused as unknown.
  return first_word(argc, argv).has_value() || has_argument(argc, argv, {"--help", "-h", "--version"});
}

void print_help(std::ostream& out) { out << Parser().overview() << std::flush; }

int run_cli(int argc, const char* const* argv) {
  // Before any thread starts, so that only the signal thread takes them.
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGINT);
  sigaddset(&stop_set, SIGTERM);
  // Threads started later inherit this mask, so SIGINT and SIGTERM reach only the signal thread's
  // sigwait.
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);

  // Read before parsing: a usage error may stop the parser before it sees --json.
  const bool json = has_argument(argc, argv, {"--json"});
  Parser parser;
  CLI::App& app = parser.app;
  // Checked before CLI11 parses, so a mistyped command gets this message and the usage status
  // instead of whatever CLI11 would report.
  if (const auto word = first_word(argc, argv); word && !parser.is_command(*word)) {
    return usage_error(json, "quox-config",
                       "unknown command '" + *word + "' ('quox-config help' lists the commands)");
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // --help after a command shows that command's help; --help alone shows the overview built here
    // instead of CLI11's own.
    if (!app.get_subcommands().empty()) return app.exit(e);
    std::cout << parser.overview() << std::flush;
    return EXIT_OK;
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string where = "quox-config";
    // The error names the commands parsed so far, for example 'quox-config status' for a bad
    // option after status.
    for (const auto* sub : app.get_subcommands()) where += " " + sub->get_name();
    return usage_error(json, where, std::string(e.what()) + " (see " + where + " --help)");
  }
  GlobalOptions& options = parser.options;
  // help has no runner in the registry, so it has to return before registry.at is reached.
  if (parser.help->parsed()) {
    if (parser.help_topic.empty()) {
      std::cout << parser.overview() << std::flush;
      return EXIT_OK;
    }
    for (const auto* sub : app.get_subcommands({})) {
      // Only top-level commands other than help itself match, so 'help help' is refused as
      // unknown.
      if (sub->get_name() == parser.help_topic && sub != parser.help) {
        std::cout << sub->help();
        return EXIT_OK;
      }
    }
    return usage_error(json, "quox-config help",
                       "unknown command '" + parser.help_topic + "' ('quox-config help' lists the commands)");
  }
  if (parser.timeout_opt->count() > 0) options.timeout = parser.timeout;

  // The subcommand rule and the help check above leave exactly one parsed subcommand here, the
  // front one.
  const CLI::App* chosen = app.get_subcommands().front();
  const Output out(options.json, options.quiet);
  try {
    Session session(options);
    // The signal thread starts only once a session exists; signals that arrive before then stay
    // pending for its sigwait.
    start_signal_thread(session.shared_events(), stop_set);
    // at throws std::out_of_range for a subcommand with no runner, and that is reported below as a
    // general failure.
    return parser.registry.at(chosen)(session, out);
  } catch (const UsageError& e) {
    return usage_error(out.json(), "quox-config " + chosen->get_name(), e.what());
  } catch (const Failure& e) {
    // With --json, a failure is both a document on standard output and an error line.
    if (out.json()) out.document(Json{{"success", false}, {"error", e.what()}});
    out.error(e.what());
    return e.exit_code();
  } catch (const std::exception& e) {
    if (out.json()) out.document(Json{{"success", false}, {"error", e.what()}});
    out.error(e.what());
    return EXIT_FAILED;
  }
}

}  // namespace quox_app::cli
