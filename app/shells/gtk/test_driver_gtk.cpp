/*
 * Reads the script named by QUOX_TEST_SCRIPT into a TestDriver and registers the "quoxTest" reply
 * handler on the view's content manager. Each message from the page is parsed as JSON and
 * dispatched by its "cmd" field to logging, exit, resize or screenshot. Every command is answered
 * through its reply, with true or an error text, except exit, which ends the process unanswered.
 */
#include "app/shells/gtk/test_driver_gtk.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/host/json.h"
#include "app/host/json_text.h"
#include "app/shells/gtk/window_gtk.h"

namespace quox_app {
namespace fs = std::filesystem;

namespace {

std::string error_message(GError* error) {
  return error && error->message ? std::string(error->message) : std::string("unknown error");
}

void reply_json(WebKitScriptMessageReply* reply, JSCContext* context, const Json& value) {
  JSCValue* v = jsc_value_new_from_json(context, json_text(value).c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

gboolean on_test_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer data) {
  auto* driver = static_cast<TestDriver*>(data);
  char* raw = jsc_value_to_json(value, 0);
  // Parsing runs without exceptions, so malformed input yields a non-object; cmd stays empty and
  // the message gets "unknown test command".
  Json msg = Json::parse(raw ? raw : "null", nullptr, false);
  g_free(raw);
  JSCContext* context = jsc_value_get_context(value);
  std::string cmd = msg.is_object() && msg.value("cmd", Json()).is_string() ? msg["cmd"].get<std::string>() : "";
  if (cmd == "log") {
    std::fprintf(stderr, "page: %s\n", msg.value("text", std::string()).c_str());
    reply_json(reply, context, true);
  } else if (cmd == "exit") {
    // Without a "code" the status is 1, so a bare exit reports failure; _exit skips destructors
    // and atexit handlers, hence the flush first.
    int code = msg.value("code", 1);
    std::string text = msg.value("message", std::string());
    if (!text.empty()) std::fprintf(stderr, "page: %s\n", text.c_str());
    std::fflush(nullptr);
    _exit(code);
  } else if (cmd == "resize") {
    // Absent sizes fall back to 1240 by 840.
    gtk_window_resize(GTK_WINDOW(driver->gtk_window), msg.value("width", 1240), msg.value("height", 840));
    reply_json(reply, context, true);
  } else if (cmd == "screenshot") {
    std::string name = msg.value("name", std::string("screenshot"));
    // Only plain names: the file always lands inside the artifact directory.
    bool plain = !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
    if (!plain) {
      reply_json(reply, context, "bad screenshot name");
      return TRUE;
    }
    struct Shot {
      WebKitScriptMessageReply* reply;
      JSCContext* context;
      std::string path;
    };
    // The snapshot completes after this handler has returned, so reply and context are referenced
    // here and released in the callback, which also frees the Shot through the unique_ptr.
    auto* shot = new Shot{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context)),
                          (driver->artifacts / (name + ".png")).string()};
    webkit_web_view_get_snapshot(
        driver->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Shot> s(static_cast<Shot*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          // The answer stays true on success; otherwise it becomes the snapshot error text or
          // "cannot write <path>".
          Json answer = true;
          if (!surface) {
            answer = error_message(error);
            if (error) g_error_free(error);
          } else {
            if (cairo_surface_write_to_png(surface, s->path.c_str()) != CAIRO_STATUS_SUCCESS) {
              answer = "cannot write " + s->path;
            }
            cairo_surface_destroy(surface);
          }
          reply_json(s->reply, s->context, answer);
          webkit_script_message_reply_unref(s->reply);
          g_object_unref(s->context);
        },
        shot);
  } else {
    reply_json(reply, context, "unknown test command");
  }
  return TRUE;
}

}  // namespace

std::unique_ptr<TestDriver> make_test_driver(const std::shared_ptr<GtkWebWindow>& window, WebKitWebView* view,
                                             GtkWidget* gtk_window) {
  const char* script_path = std::getenv("QUOX_TEST_SCRIPT");
  // An unset or empty variable means no driver and no "quoxTest" handler.
  if (!script_path || !*script_path) return nullptr;
  std::ifstream in(script_path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read QUOX_TEST_SCRIPT %s\n", script_path);
    return nullptr;
  }
  auto driver = std::make_unique<TestDriver>();
  std::ostringstream text;
  text << in.rdbuf();
  driver->script = text.str();
  driver->window = window;
  driver->view = view;
  driver->gtk_window = gtk_window;
  const char* artifacts = std::getenv("QUOX_TEST_ARTIFACTS");
  driver->artifacts = artifacts && *artifacts ? fs::path(artifacts) : fs::current_path();
  std::error_code ec;
  // A failure here is ignored; it surfaces later as "cannot write" from a screenshot.
  fs::create_directories(driver->artifacts, ec);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quoxTest", nullptr);
  // The raw driver pointer is the signal's data, so the returned unique_ptr must stay alive as
  // long as the page can send "quoxTest" messages.
  g_signal_connect(content, "script-message-with-reply-received::quoxTest", G_CALLBACK(on_test_message),
                   driver.get());
  return driver;
}

}  // namespace quox_app
