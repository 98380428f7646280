/*
 * Locates what a shell needs at start from where the running program sits: its folder, the window
 * program, the installed resource folder and the page file, which the no-argument get_html_path
 * combines in that order. It also checks whether a display is named, reads "--debug" and runs the
 * page's start hooks after each load.
 */
#include "app/shells/entry.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>

#include "app/host/log.h"
#include "app/host/window_shell.h"

namespace fs = std::filesystem;

namespace quox_app {
namespace {

const Logger& log() {
  static const Logger logger("app");
  return logger;
}

/// Calls the page's start hooks, each only if the page defines it.
constexpr const char* START_HOOKS_SCRIPT =
    "window.startApp && window.startApp(); window.scanDevices && window.scanDevices();";

}  // namespace

fs::path executable_dir() {
  std::error_code ec;
  // Reading /proc/self/exe works only on Linux; when that fails too, current_path leaves an empty
  // path, which the callers then search relative to.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec);
  return exe.parent_path();
}

std::optional<fs::path> find_window_program(const fs::path& exe_dir) {
  std::error_code ec;
  // Beside the entry in a build tree; under libexec once installed.
  for (const fs::path& p : {exe_dir / "quox-config-window",
                            exe_dir.parent_path() / "libexec" / "quox-config" / "quox-config-window"}) {
    // The error_code form does not throw, so an unreadable candidate counts as absent.
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

void on_page_loaded(Window& window) {
  try {
    window.evaluate_js(START_HOOKS_SCRIPT);
  } catch (const std::exception& e) {
    log().debug("Failed to initialize UI on window load: %s", e.what());
  } catch (...) {
    log().debug("Failed to initialize UI on window load: %s", "unknown exception");
  }
}

std::optional<std::string> missing_display() {
#ifdef __linux__
  auto named = [](const char* variable) {
    const char* value = std::getenv(variable);
    // A variable that is set but empty counts as unset.
    return value && *value;
  };
  if (!named("DISPLAY") && !named("WAYLAND_DISPLAY"))
    return std::string("no display to open the window on (DISPLAY and WAYLAND_DISPLAY are not set); ") +
           WINDOW_ALTERNATIVES;
#endif
  return std::nullopt;
}

bool has_debug_flag(int argc, const char* const* argv) {
  // Starts at 1 to skip the program name; null entries are skipped.
  for (int i = 1; i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], "--debug") == 0) return true;
  return false;
}

fs::path get_html_path(const std::optional<fs::path>& resource_dir, const fs::path& exe_dir) {
  std::error_code ec;
  if (resource_dir) {
    fs::path p = *resource_dir / "web" / "index.html";
    if (fs::is_regular_file(p, ec)) return p;
  }
  fs::path beside = exe_dir / "web" / "index.html";
  if (fs::is_regular_file(beside, ec)) return beside;
  // Unlike the two packaged places, this fallback is returned even when the file is missing.
  return fs::path(QUOX_SOURCE_WEB_DIR) / "index.html";
}

std::optional<fs::path> find_resource_dir(const fs::path& exe_dir) {
  std::error_code ec;
  // The entry is in <prefix>/bin, the window program in <prefix>/libexec/quox-config.
  for (const fs::path& prefix : {exe_dir.parent_path(), exe_dir.parent_path().parent_path()}) {
    fs::path share = prefix / "share" / "quox-config";
    if (fs::is_directory(share, ec)) return share;
  }
  return std::nullopt;
}

fs::path get_html_path() {
  const fs::path exe_dir = executable_dir();
  return get_html_path(find_resource_dir(exe_dir), exe_dir);
}

}  // namespace quox_app
