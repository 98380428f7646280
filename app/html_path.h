#pragma once
// Where the program finds its page, web/index.html.
#include <filesystem>
#include <optional>

namespace quox_app {

struct HtmlPathPlaces {
  /// The installed package's data directory (holding web/), when the program
  /// runs from an installation.
  std::optional<std::filesystem::path> resource_dir;
  /// The directory of the executable file.
  std::optional<std::filesystem::path> exe_dir;
  /// The page's directory in the source tree (app/web).
  std::filesystem::path source_web_dir;
};

/// web/index.html in the resource directory if it exists there, else beside
/// the executable if it exists there, else the source tree's page, whether it
/// exists or not.
std::filesystem::path get_html_path(const HtmlPathPlaces& places);

/// The places of this program: <exe dir>/../share/quox-config as the resource
/// directory, the executable's directory, and the source tree's app/web.
HtmlPathPlaces program_html_places();

/// get_html_path for this program.
std::filesystem::path get_html_path();

}  // namespace quox_app
