#include "app/shells/gtk/page_scheme_gtk.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "app/host/log.h"
#include "app/shells/gtk/lean_web_process.h"
#include "app/shells/page_files.h"

namespace quox_app {
namespace fs = std::filesystem;

namespace {

const Logger scheme_log("window_gtk");

constexpr const char* PAGE_SCHEME = "quox";
// The page folder of a view, kept on the view itself; the mark of a context that
// serves the scheme.
constexpr const char* PAGE_ROOT_KEY = "quox-page-root";
constexpr const char* PAGE_SCHEME_KEY = "quox-page-scheme";

/// The page file that a page URI names (find_page_file), or nothing for any
/// other URI or an escape that does not decode.
std::optional<fs::path> page_file(const fs::path& root, const std::string& uri) {
  const std::string origin = PAGE_ORIGIN;
  if (uri.rfind(origin, 0) != 0) return std::nullopt;
  std::string rel = uri.substr(origin.size());
  rel = rel.substr(0, rel.find_first_of("?#"));
  char* plain = g_uri_unescape_string(rel.c_str(), nullptr);
  if (!plain) return std::nullopt;
  rel = plain;
  g_free(plain);
  return find_page_file(root, rel);
}

void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* root = view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), PAGE_ROOT_KEY)) : nullptr;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<fs::path> file = root && uri ? page_file(root, uri) : std::nullopt;
  std::string body;
  if (file) {
    std::ifstream in(*file, std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      body = text.str();
    } else {
      file.reset();
    }
  }
  if (!file) {
    scheme_log.debug("Not a file of the page: %s", uri ? uri : "");
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not a file of the page");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_content_type(response, page_content_type(*file));
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

/// Serves the page's scheme in `context`, once for each context.
void serve_page_scheme(WebKitWebContext* context) {
  if (g_object_get_data(G_OBJECT(context), PAGE_SCHEME_KEY)) return;
  webkit_web_context_register_uri_scheme(context, PAGE_SCHEME, serve_page_file, nullptr, nullptr);
  g_object_set_data(G_OBJECT(context), PAGE_SCHEME_KEY, GINT_TO_POINTER(1));
}

}  // namespace

// The one web context of the process, made on first use and kept for its life.
// The page is one local document talking to its own host, so the context is
// made for exactly that: nothing kept on disk (no cookies, caches or databases
// to open at start) and one web process shared by the views. The cache model is
// the document browser's, whose small memory cache keeps what the preload
// scanner fetched while the parser waits for a script: the document viewer's
// has none, and the page's scripts were each fetched twice, the second time one
// after the other.
WebKitWebContext* page_context() {
  static WebKitWebContext* context = [] {
    // Also for windows made without run_gtk_window (the tests): read by the
    // web process as it starts.
    prefer_lean_web_process();
    WebKitWebContext* c = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(c, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    webkit_web_context_set_spell_checking_enabled(c, FALSE);
    return c;
  }();
  return context;
}

// Switches off what the page never uses, so the web process neither loads nor
// starts it: GPU compositing (the page draws plain boxes and a 2D chart;
// compositing would bring up EGL and a GL driver in both processes), WebGL,
// audio and video, media capture, WebRTC, and the back/forward page cache.
void trim_settings(WebKitSettings* settings) {
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_media_capabilities(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_site_specific_quirks(settings, FALSE);
}

void load_page(WebKitWebView* view, const fs::path& page_path) {
  const fs::path page = fs::absolute(page_path);
  g_object_set_data_full(G_OBJECT(view), PAGE_ROOT_KEY, g_strdup(page.parent_path().c_str()), g_free);
  serve_page_scheme(webkit_web_view_get_context(view));
  char* name = g_uri_escape_string(page.filename().c_str(), nullptr, FALSE);
  webkit_web_view_load_uri(view, (std::string(PAGE_ORIGIN) + name).c_str());
  g_free(name);
}

}  // namespace quox_app
