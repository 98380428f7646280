/*
 * Finds the page file by trying three places in order (an installed resource directory, the
 * executable's own directory, then the source tree) and taking the first web/index.html that is a
 * regular file. program_html_places derives the first two places from the running executable's
 * path, and filesystem errors along the way count as "not there" rather than throwing.
 */
#include "app/html_path.h"

#include <system_error>

namespace quox_app {
namespace fs = std::filesystem;

namespace {

// The error_code overload makes a missing or unreadable path count as absent instead of throwing.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  // Linux names the running executable here; elsewhere the lookup fails and
  // only the installed and source places remain.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

fs::path get_html_path(const HtmlPathPlaces& places) {
  if (places.resource_dir) {
    fs::path p = *places.resource_dir / "web" / "index.html";
    if (is_file(p)) return p;
  }
  if (places.exe_dir) {
    fs::path p = *places.exe_dir / "web" / "index.html";
    if (is_file(p)) return p;
  }
  // The last fallback is returned without a check, so a caller may get a path that does not exist.
  return places.source_web_dir / "index.html";
}

HtmlPathPlaces program_html_places() {
  HtmlPathPlaces places;
  places.exe_dir = executable_dir();
  // The resource directory is only set when the executable's directory is known; e.g. /usr/bin
  // yields /usr/share/quox-config.
  if (places.exe_dir) places.resource_dir = places.exe_dir->parent_path() / "share" / "quox-config";
  places.source_web_dir = fs::path(QUOX_SOURCE_WEB_DIR);
  return places;
}

fs::path get_html_path() { return get_html_path(program_html_places()); }

}  // namespace quox_app
