// quox-config: the window (default), the browser shell (--serve) or the headless
// shell (--stdio).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "app/entry.h"
#include "app/http_shell.h"
#include "app/protocol_bridge.h"
#include "app/stdio_shell.h"
#ifdef QUOX_HAVE_GTK
#include "app/window_gtk.h"
#endif

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: quox-config [--debug] [--settings PATH]\n"
               "       quox-config --stdio [--settings PATH]\n"
               "       quox-config --serve [--bind ADDR:PORT] [--settings PATH]\n");
}

/// Ends the program without waiting for the host's background threads (unit
/// readers, restart and firmware workers): they must never keep it alive.
[[noreturn]] void finish(int status) {
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef SIGPIPE
  // A reader that went away (a closed pipe, a peer that reset) is an error to
  // report, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
#endif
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
        std::fprintf(stderr, "quox-config: %s needs a value\n", a.c_str());
        usage();
        return 2;
      }
      (a == "--settings" ? settings : bind) = argv[++i];
    } else if (a == "--debug") {
      // Read by has_debug_flag below.
    } else if (a == "--help" || a == "-h") {
      usage();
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
  const bool debug = quox_app::has_debug_flag(argc, argv);

  std::optional<std::filesystem::path> settings_path;
  if (settings) settings_path = *settings;
  // Built once and never destroyed: background threads may still use it at exit.
  auto* bridge = new quox_app::ProtocolBridge(settings_path);

  if (stdio) finish(quox_app::run_stdio_shell(*bridge, std::cin, std::cout));
  if (serve)
    finish(quox_app::run_http_shell(*bridge, bind.value_or(""),
                                    quox_app::get_html_path().string(), debug));
#ifdef QUOX_HAVE_GTK
  finish(quox_app::run_gtk_window(*bridge, debug));
#else
  std::fprintf(stderr, "quox-config: window mode not built; use --stdio or --serve\n");
  finish(2);
#endif
}
