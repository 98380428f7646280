#include "app/shells/cli/cli.h"

#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "app/shells/cli/commands.h"

namespace quox_app::cli {
namespace {

constexpr const char* DESCRIPTION =
    "QUOX Config: find, read, configure and update QUOX units.\n"
    "Without a command, quox-config opens its window; --stdio and --serve run it headless.";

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

bool takes_value(const std::string& a) { return a == "--timeout" || a == "--settings"; }
bool is_flag(const std::string& a) {
  return a == "--json" || a == "-q" || a == "--quiet" || a == "-y" || a == "--yes" ||
         a.starts_with("--timeout=") || a.starts_with("--settings=");
}

/// Ctrl-C and SIGTERM: a command that follows a stream stops and ends normally;
/// any other ends the program at once (status 130), as a shell expects.
void start_signal_thread(std::shared_ptr<Events> events, const sigset_t& set) {
  std::thread([events, set] {
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (events && events->interruptible()) {
        events->request_stop();
        continue;
      }
      std::cout.flush();
      std::cerr << '\n';
      std::_Exit(128 + sig);
    }
  }).detach();
}

}  // namespace

bool is_cli_command(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i] ? argv[i] : "";
    if (takes_value(a)) {
      ++i;
      continue;
    }
    if (is_flag(a)) continue;
    if (a == "help") return true;
    for (const auto& name : command_names())
      if (a == name) return true;
    return false;
  }
  return false;
}

int run_cli(int argc, const char* const* argv) {
  // Before any thread starts, so that only the signal thread takes them.
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGINT);
  sigaddset(&stop_set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);

  CLI::App app{DESCRIPTION, "quox-config"};
  app.footer(FOOTER);
  app.require_subcommand(1);
  app.set_version_flag("--version", QUOX_APP_VERSION);
  GlobalOptions options;
  double timeout = 0;
  app.add_flag("--json", options.json, "One JSON document per result, with stable member names");
  app.add_flag("-q,--quiet", options.quiet, "Only results and errors: no notes, spinner or progress");
  app.add_flag("-y,--yes", options.yes, "Answer yes to every confirmation question");
  auto* timeout_opt = app.add_option("--timeout", timeout, "Seconds to wait for a unit to answer (default 1.5)")
                          ->check(CLI::Range(0.1, 600.0));
  app.add_option("--settings", options.settings, "Settings file to use instead of the per-user one");

  Registry registry;
  add_query_commands(app, registry);
  add_change_commands(app, registry);
  add_firmware_commands(app, registry);
  add_care_commands(app, registry);
  add_settings_commands(app, registry);
  std::string help_topic;
  auto* help = app.add_subcommand("help", "Describe every command, or one");
  help->add_option("command", help_topic, "The command to describe");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string where = "quox-config";
    for (const auto* sub : app.get_subcommands()) where += " " + sub->get_name();
    std::cerr << where << ": " << e.what() << " (see " << where << " --help)\n";
    return EXIT_USAGE;
  }
  if (help->parsed()) {
    if (help_topic.empty()) {
      std::cout << app.help();
      return EXIT_OK;
    }
    for (const auto* sub : app.get_subcommands({})) {
      if (sub->get_name() == help_topic && sub != help) {
        std::cout << sub->help();
        return EXIT_OK;
      }
    }
    std::cerr << "quox-config help: unknown command '" << help_topic << "'\n";
    return EXIT_USAGE;
  }
  if (timeout_opt->count() > 0) options.timeout = timeout;

  const CLI::App* chosen = app.get_subcommands().front();
  const Output out(options.json, options.quiet);
  try {
    Session session(options);
    start_signal_thread(session.shared_events(), stop_set);
    return registry.at(chosen)(session, out);
  } catch (const UsageError& e) {
    std::cerr << "quox-config " << chosen->get_name() << ": " << e.what() << '\n';
    return EXIT_USAGE;
  } catch (const Failure& e) {
    if (out.json()) out.document(Json{{"success", false}, {"error", e.what()}});
    out.error(e.what());
    return e.exit_code();
  } catch (const std::exception& e) {
    out.error(e.what());
    return EXIT_FAILED;
  }
}

}  // namespace quox_app::cli
