// quox-config: the user's entry. Headless itself (the command line when the first
// argument is a command, the browser shell with --serve, the line shell with
// --stdio); for the window it hands over (exec) to the window program, so the
// command line, scripts and browser mode never load GTK or WebKit.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/host/host.h"
#include "app/shells/cli/cli.h"
#include "app/shells/entry.h"
#include "app/shells/http/http_shell.h"
#include "app/shells/stdio/stdio_shell.h"

namespace {

/// Ends the program without waiting for the host's background threads (unit
/// readers, restart and firmware workers): they must never keep it alive.
[[noreturn]] void finish(int status) {
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

/// Replaces this process with the window program, passing every argument on.
[[noreturn]] void run_window(int argc, char** argv) {
  if (const auto missing = quox_app::missing_display()) {
    std::fprintf(stderr, "quox-config: %s\n", missing->c_str());
    finish(1);
  }
  const auto program = quox_app::find_window_program(quox_app::executable_dir());
  if (!program) {
    std::fprintf(stderr, "quox-config: the window is not installed; %s\n", quox_app::WINDOW_ALTERNATIVES);
    finish(2);
  }
  std::vector<char*> args;
  std::string name = program->string();
  args.push_back(name.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(name.c_str(), args.data());
  std::fprintf(stderr, "quox-config: cannot start the window program %s: %s\n", name.c_str(),
               std::strerror(errno));
  finish(2);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef SIGPIPE
  // A reader that went away (a closed pipe, a peer that reset) is an error to
  // report, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  if (quox_app::cli::is_cli_command(argc, argv)) finish(quox_app::cli::run_cli(argc, argv));
  bool stdio = false, serve = false;
  std::optional<std::string> settings, bind;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--stdio") {
      stdio = true;
    } else if (a == "--serve") {
      serve = true;
    } else if (a == "--settings" || a == "--bind") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "quox-config: %s needs a value ('quox-config help' shows how to start)\n",
                     a.c_str());
        return 2;
      }
      (a == "--settings" ? settings : bind) = argv[++i];
    } else if (a == "--debug") {
      // Read by has_debug_flag below.
    } else if (a == "--help" || a == "-h") {
      quox_app::cli::print_help(std::cout);
      return 0;
    } else {
      // The program still runs: a stray word (say "--debugger", which must not
      // switch developer mode on) is worth a note, not a refusal to start.
      std::fprintf(stderr, "quox-config: ignoring unknown argument '%s'\n", a.c_str());
    }
  }
  if (stdio && serve) {
    std::fprintf(stderr, "quox-config: --stdio and --serve exclude each other\n");
    return 2;
  }
  if (!stdio && !serve) run_window(argc, argv);
  const bool debug = quox_app::has_debug_flag(argc, argv);

  std::optional<std::filesystem::path> settings_path;
  if (settings) settings_path = *settings;
  // Built once and never destroyed: background threads may still use it at exit.
  auto* bridge = new quox_app::Host(settings_path);

  if (stdio) finish(quox_app::run_stdio_shell(*bridge, std::cin, std::cout));
  finish(quox_app::run_http_shell(*bridge, bind.value_or(""), quox_app::get_html_path().string(), debug));
}
