#pragma once
// What every shell does the same way at start: find the page, call the page's start
// hooks once it has loaded, read "--debug".
#include <filesystem>
#include <optional>
#include <string>

namespace quox_app {

class Window;

/// Runs the page-loaded script ("window.startApp && window.startApp(); window.scanDevices
/// && window.scanDevices();") in `window`. A failure is logged at debug level and
/// otherwise ignored; the next page load tries again.
void on_page_loaded(Window& window);

/// What a person can use when the window cannot open: the page in a browser, or
/// the commands at the terminal.
inline constexpr const char* WINDOW_ALTERNATIVES =
    "'quox-config --serve' shows the same page in a web browser, 'quox-config help' lists the commands "
    "for the terminal";

/// On Linux, why no window can open when neither DISPLAY nor WAYLAND_DISPLAY is set
/// (both empty counts as unset), with WINDOW_ALTERNATIVES; nothing when a display
/// is named, and on other systems.
std::optional<std::string> missing_display();

/// True exactly when one argument equals "--debug".
bool has_debug_flag(int argc, const char* const* argv);

/// The page file. In the packaged form, web/index.html in `resource_dir` (when given)
/// and then beside the executable in `exe_dir`, the first that exists; otherwise the
/// page in the source tree, whether or not it exists.
std::filesystem::path get_html_path(const std::optional<std::filesystem::path>& resource_dir,
                                    const std::filesystem::path& exe_dir);

/// The folder of the running program (the working folder if it cannot be read).
std::filesystem::path executable_dir();

/// The window program: quox-config-window beside the entry (a build tree), then
/// ../libexec/quox-config/ (an installed tree); nothing when neither exists.
std::optional<std::filesystem::path> find_window_program(const std::filesystem::path& exe_dir);

/// The installed resource folder, share/quox-config under the installation prefix:
/// ../share/quox-config from the entry's folder (<prefix>/bin), then
/// ../../share/quox-config from the window program's (<prefix>/libexec/quox-config);
/// the first that exists, or nothing.
std::optional<std::filesystem::path> find_resource_dir(const std::filesystem::path& exe_dir);

/// get_html_path for this program: the executable's own folder, and as resource
/// folder find_resource_dir of it.
std::filesystem::path get_html_path();

}  // namespace quox_app
