#pragma once
// The page's place in WebKit: its own scheme, its web context and the settings
// of its views.
//
// The window shows the page as quox://page/..., served from the page's folder and
// nothing else. As a file:// page it would have no origin of its own, since file
// URLs may not read one another (allowing that would open every local file to the
// page), and a page without an origin cannot load its ES modules. Under its own
// scheme the page is one origin and its modules are same-origin loads.
#include <webkit2/webkit2.h>

#include <filesystem>

namespace quox_app {

/// Where the page's own files are: every other address is not the page.
inline constexpr const char* PAGE_ORIGIN = "quox://page/";

/// The one web context of the process, made for the page on first use.
WebKitWebContext* page_context();

/// Switches off in `settings` what the page never uses.
void trim_settings(WebKitSettings* settings);

/// Serves the folder of `page` (the page file) to `view` under the page's
/// scheme and starts loading `page` there (UI thread only).
void load_page(WebKitWebView* view, const std::filesystem::path& page);

}  // namespace quox_app
