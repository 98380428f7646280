#include "app/shells/gtk/window_gtk.h"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "app/shells/call_lanes.h"
#include "app/shells/entry.h"
#include "app/shells/gtk/clipboard_gtk.h"
#include "app/shells/gtk/lean_web_process.h"
#include "app/shells/gtk/page_scheme_gtk.h"
#include "app/shells/gtk/test_driver_gtk.h"
#include "app/shells/page_call.h"
#include "app/host/json_text.h"
#include "app/host/log.h"
#include "app/host/page_message.h"
#include "app/host/host.h"

namespace quox_app {
namespace fs = std::filesystem;

namespace {

const Logger shell_log("window_gtk");

std::string error_message(GError* error) {
  return error && error->message ? std::string(error->message) : std::string("unknown error");
}

// ---- UI thread hand-over --------------------------------------------------------

using Action = std::function<void()>;

gboolean run_action(gpointer data) {
  try {
    (*static_cast<Action*>(data))();
  } catch (const std::exception& e) {
    shell_log.debug("UI action failed: %s", e.what());
  } catch (...) {
    shell_log.debug("UI action failed: %s", "unknown failure");
  }
  return G_SOURCE_REMOVE;
}

void free_action(gpointer data) { delete static_cast<Action*>(data); }

std::atomic<bool> ui_thread_known{false};
std::thread::id ui_thread_id;

void mark_ui_thread() {
  ui_thread_id = std::this_thread::get_id();
  ui_thread_known = true;
}

bool on_ui_thread() { return ui_thread_known && std::this_thread::get_id() == ui_thread_id; }

// Open windows of this process, for the host's liveness test. UI thread only
// writes it; the host reads it from any thread.
std::mutex open_windows_lock;
std::vector<const Window*> open_window_list;

// The lanes of every window's page calls, for the life of the process.
CallLanes& page_call_lanes() {
  static CallLanes lanes;
  return lanes;
}

// The operation a page call names, read from the message without parsing all
// of it on the UI thread; a message without one goes to a lane of its own and
// is refused there.
std::string lane_of(JSCValue* message) {
  std::string op;
  if (!jsc_value_is_object(message)) return op;
  JSCValue* name = jsc_value_object_get_property(message, "op");
  if (name && jsc_value_is_string(name)) {
    char* text = jsc_value_to_string(name);
    if (text) op = text;
    g_free(text);
  }
  if (name) g_object_unref(name);
  return op;
}

// Turns the labelled filters of the host into GTK ones. "*.*" means every file
// to the user; GTK would match only names with a dot, so it becomes "*". GTK 3
// patterns are case-sensitive: each extension is also accepted in upper case.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.label.c_str());
    for (const auto& group : f.patterns) {
      std::stringstream parts(group);
      std::string pattern;
      while (std::getline(parts, pattern, ';')) {
        if (pattern.empty()) continue;
        if (pattern == "*.*") pattern = "*";
        gtk_file_filter_add_pattern(filter, pattern.c_str());
        std::string upper = pattern;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        if (upper != pattern) gtk_file_filter_add_pattern(filter, upper.c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

}  // namespace

void run_on_ui_thread(std::function<void()> action) {
  auto* data = new Action(std::move(action));
  g_idle_add_full(G_PRIORITY_DEFAULT, run_action, data, free_action);
}

UiDispatcher gtk_ui_dispatcher() {
  return [](std::function<void()> action) { run_on_ui_thread(std::move(action)); };
}

// ---- the window -------------------------------------------------------------------

struct GtkWebWindow::Impl {
  GtkWebWindow* self = nullptr;
  Host* bridge = nullptr;
  GtkWindowOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // The web context is shared by every view of the process and outlives this
  // window: its download handler is ours to take off again.
  WebKitWebContext* context = nullptr;
  gulong download_handler = 0;
  std::atomic<bool> closed{false};
  std::atomic<bool> destroyed{false};

  // Texts of the file dialogs in the page's language, as the page last sent
  // them; English until it does. Read and written on the UI thread only.
  struct DialogTexts {
    std::string save_title = "Save";
    std::string open_title = "Open";
    std::string cancel = "_Cancel";
    std::string save = "_Save";
    std::string open = "_Open";
  } dialog_texts;

  std::mutex handlers_lock;
  std::vector<std::function<void()>> closed_handlers;
  std::vector<std::function<void()>> loaded_handlers;

  // Page calls run on workers, in the lane of their operation (CallLanes); the
  // answer is handed back to the UI thread, which alone may touch the reply object.
  static gboolean on_page_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    char* raw = jsc_value_to_json(value, 0);
    std::string message = raw ? raw : "null";
    g_free(raw);
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    Host* bridge = impl->bridge;
    const bool taken = page_call_lanes().submit(lane_of(value), [bridge, message = std::move(message), context,
                                                                  reply]() {
      Json answer = handle_page_message(*bridge, message);
      // The answer travels as JSON data and is rebuilt into a value by the
      // JSON parser: nothing of it is ever run as code.
      std::string text = json_text(answer);
      run_on_ui_thread([context, reply, text]() {
        JSCValue* result = jsc_value_new_from_json(context, text.c_str());
        if (result) {
          webkit_script_message_reply_return_value(reply, result);
          g_object_unref(result);
        } else {
          webkit_script_message_reply_return_error_message(reply, "answer is not valid JSON");
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    });
    if (!taken) {
      webkit_script_message_reply_return_error_message(reply, "Cannot start the call: no thread available");
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* impl = static_cast<Impl*>(data);
    std::vector<std::function<void()>> handlers;
    {
      std::lock_guard<std::mutex> lock(impl->handlers_lock);
      handlers = impl->loaded_handlers;
    }
    for (auto& h : handlers) h();
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Impl*>(data)->mark_closed();
    return FALSE;  // let GTK destroy the window
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->mark_closed();
    impl->destroyed = true;
    impl->window = nullptr;
    impl->view = nullptr;
    impl->stop_download_handling();
  }

  void stop_download_handling() {
    if (context && download_handler) g_signal_handler_disconnect(context, download_handler);
    download_handler = 0;
    if (context) g_object_unref(context);
    context = nullptr;
  }

  ~Impl() { stop_download_handling(); }

  void mark_closed() {
    if (closed.exchange(true)) return;
    {
      std::lock_guard<std::mutex> lock(open_windows_lock);
      open_window_list.erase(std::remove(open_window_list.begin(), open_window_list.end(), self),
                             open_window_list.end());
    }
    std::vector<std::function<void()>> handlers;
    {
      std::lock_guard<std::mutex> lock(handlers_lock);
      handlers = closed_handlers;
    }
    for (auto& h : handlers) {
      try {
        h();
      } catch (const std::exception& e) {
        shell_log.debug("Window closed handler failed: %s", e.what());
      }
    }
  }

  // Navigation stays on the page's own files: a link or a redirect to any other
  // place is refused rather than shown inside the tool's window.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (impl->is_page_uri(uri ? uri : "")) return FALSE;
    shell_log.debug("Refused navigation to %s", uri ? uri : "");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static bool is_page_uri(const std::string& uri) {
    return uri.rfind("blob:", 0) == 0 || uri.rfind("about:", 0) == 0 || uri.rfind(PAGE_ORIGIN, 0) == 0;
  }

  // The page's own messages to the window (not operations of the host): the
  // texts of the file dialogs in the page's language. Unknown or malformed
  // messages are ignored; a text that is empty or absent keeps the last one.
  static gboolean on_shell_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    char* raw = jsc_value_to_json(value, 0);
    Json msg = Json::parse(raw ? raw : "null", nullptr, false);
    g_free(raw);
    JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
    if (!msg.is_object() || !msg.contains("dialog_texts") || !msg["dialog_texts"].is_object()) return TRUE;
    const Json& texts = msg["dialog_texts"];
    auto take = [&texts](const char* name, std::string& into) {
      auto it = texts.find(name);
      if (it != texts.end() && it->is_string() && !it->get<std::string>().empty() && it->get<std::string>().size() < 200)
        into = it->get<std::string>();
    };
    take("save_title", impl->dialog_texts.save_title);
    take("open_title", impl->dialog_texts.open_title);
    take("cancel", impl->dialog_texts.cancel);
    take("save", impl->dialog_texts.save);
    take("open", impl->dialog_texts.open);
    return TRUE;
  }

  /// Tells the page how a save it offered ended: saved (with the file name),
  /// cancelled in the dialog, or failed (with the reason).
  void report_save(const Json& outcome) {
    evaluate_now(page_call_script("onSaveResult", outcome));
  }

  static constexpr const char* SAVE_OUTCOME_KEY = "quox-save-outcome";

  static void on_download_finished(WebKitDownload* download, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // "finished" follows "failed" too; a failure was reported already.
    if (g_object_get_data(G_OBJECT(download), SAVE_OUTCOME_KEY)) return;
    g_object_set_data(G_OBJECT(download), SAVE_OUTCOME_KEY, GINT_TO_POINTER(1));
    std::string name;
    if (const char* uri = webkit_download_get_destination(download)) {
      if (char* file = g_filename_from_uri(uri, nullptr, nullptr)) {
        name = fs::path(file).filename().string();
        g_free(file);
      }
    }
    impl->report_save(Json{{"saved", true}, {"name", name}});
  }

  static void on_download_failed(WebKitDownload* download, GError* error, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (g_object_get_data(G_OBJECT(download), SAVE_OUTCOME_KEY)) return;
    g_object_set_data(G_OBJECT(download), SAVE_OUTCOME_KEY, GINT_TO_POINTER(1));
    impl->report_save(Json{{"saved", false}, {"error", error && error->message ? error->message : ""}});
  }

  // Saving the log: the page offers a file as a download; the user picks where
  // it goes, and nothing is written without that choice.
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Other windows' downloads are theirs to place.
    if (!impl->view || webkit_download_get_web_view(download) != impl->view) return;
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
  }

  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const DialogTexts& texts = impl->dialog_texts;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        texts.save_title.c_str(), impl->window ? GTK_WINDOW(impl->window) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
        texts.cancel.c_str(), GTK_RESPONSE_CANCEL, texts.save.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    if (suggested) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggested);
    bool saved = false;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      char* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog));
      if (uri) {
        webkit_download_set_allow_overwrite(download, TRUE);
        webkit_download_set_destination(download, uri);
        saved = true;
        g_free(uri);
      }
    }
    gtk_widget_destroy(dialog);
    if (saved) {
      g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), data);
      g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), data);
    } else {
      // Marked first, so that the failure the cancel raises is not reported too.
      g_object_set_data(G_OBJECT(download), SAVE_OUTCOME_KEY, GINT_TO_POINTER(1));
      webkit_download_cancel(download);
      impl->report_save(Json{{"saved", false}, {"cancelled", true}});
    }
    return TRUE;
  }

  std::optional<std::string> run_file_dialog(const std::vector<FileFilter>& filters) {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        dialog_texts.open_title.c_str(), window ? GTK_WINDOW(window) : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
        dialog_texts.cancel.c_str(), GTK_RESPONSE_CANCEL, dialog_texts.open.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    add_filters(GTK_FILE_CHOOSER(dialog), filters);
    std::optional<std::string> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      if (name) {
        chosen = std::string(name);
        g_free(name);
      }
    }
    gtk_widget_destroy(dialog);
    return chosen;
  }

  void evaluate_now(const std::string& script) {
    if (destroyed || !view) throw ShellError("the window is gone");
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value) g_object_unref(value);
          if (error) {
            shell_log.debug("Script failed in the page: %s", error_message(error));
            g_error_free(error);
          }
        },
        nullptr);
  }
};

GtkWebWindow::GtkWebWindow() : impl_(std::make_unique<Impl>()) { impl_->self = this; }

GtkWebWindow::~GtkWebWindow() {
  std::lock_guard<std::mutex> lock(open_windows_lock);
  open_window_list.erase(std::remove(open_window_list.begin(), open_window_list.end(), this),
                         open_window_list.end());
}

std::shared_ptr<GtkWebWindow> GtkWebWindow::create(Host& bridge, const GtkWindowOptions& options) {
  mark_ui_thread();
  std::shared_ptr<GtkWebWindow> self(new GtkWebWindow());
  Impl* impl = self->impl_.get();
  impl->bridge = &bridge;
  impl->options = options;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "quox", nullptr)) {
    g_object_unref(content);
    return nullptr;
  }
  g_signal_connect(content, "script-message-with-reply-received::quox", G_CALLBACK(Impl::on_page_call), impl);
  if (webkit_user_content_manager_register_script_message_handler_with_reply(content, "quoxShell", nullptr)) {
    g_signal_connect(content, "script-message-with-reply-received::quoxShell", G_CALLBACK(Impl::on_shell_message),
                     impl);
  }

  WebKitSettings* settings = webkit_settings_new();
  trim_settings(settings);
  webkit_settings_set_enable_developer_extras(settings, options.debug ? TRUE : FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.debug ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // The settings go in at construction, so the web process starts with them.
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", page_context(),
                                                     "user-content-manager", content, "settings", settings,
                                                     nullptr));
  g_object_unref(content);  // the view holds it
  g_object_unref(settings);
  if (!view) return nullptr;

  GdkRGBA background;
  if (gdk_rgba_parse(&background, options.background.c_str())) {
    webkit_web_view_set_background_color(view, &background);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return nullptr;
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  GdkGeometry hints{};
  hints.min_width = options.min_width;
  hints.min_height = options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  {
    // Paint the window itself in the page colour so that no white flashes
    // before the first frame of the page.
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = "window { background-color: " + options.background + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  impl->window = window;
  impl->view = view;

  g_signal_connect(window, "delete-event", G_CALLBACK(Impl::on_delete), impl);
  g_signal_connect(window, "destroy", G_CALLBACK(Impl::on_destroy), impl);
  g_signal_connect(view, "load-changed", G_CALLBACK(Impl::on_load_changed), impl);
  g_signal_connect(view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), impl);
  impl->context = WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_view_get_context(view)));
  impl->download_handler =
      g_signal_connect(impl->context, "download-started", G_CALLBACK(Impl::on_download_started), impl);

  {
    std::lock_guard<std::mutex> lock(open_windows_lock);
    open_window_list.push_back(self.get());
  }

  load_page(view, options.html_path);
  gtk_widget_show_all(window);
  return self;
}

void GtkWebWindow::notify(const std::string& hook, const Json& payload) { run_script(page_call_script(hook, payload)); }

void GtkWebWindow::run_script(const std::string& script) {
  if (impl_->destroyed) throw ShellError("the window is gone");
  if (on_ui_thread()) {
    impl_->evaluate_now(script);
    return;
  }
  // From another thread the script is queued for the UI thread; idle actions
  // run in the order they were added, so one thread's scripts keep their order.
  std::weak_ptr<GtkWebWindow> weak = weak_from_this();
  run_on_ui_thread([weak, script]() {
    if (auto self = weak.lock()) {
      if (!self->impl_->destroyed) self->impl_->evaluate_now(script);
    }
  });
}

bool GtkWebWindow::is_closed() const { return impl_->closed; }
bool GtkWebWindow::is_destroyed() const { return impl_->destroyed; }

bool GtkWebWindow::add_closed_handler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(impl_->handlers_lock);
  impl_->closed_handlers.push_back(std::move(handler));
  return true;
}

void GtkWebWindow::add_loaded_handler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(impl_->handlers_lock);
  impl_->loaded_handlers.push_back(std::move(handler));
}

std::optional<std::vector<const Window*>> GtkWebWindow::open_windows() const {
  std::lock_guard<std::mutex> lock(open_windows_lock);
  return open_window_list;
}

std::optional<std::string> GtkWebWindow::open_file_dialog(const std::vector<FileFilter>& filters) {
  if (impl_->destroyed) throw ShellError("the window is gone");
  if (on_ui_thread()) return impl_->run_file_dialog(filters);
  // The calling worker waits while the dialog runs on the UI thread.
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = done->get_future();
  std::weak_ptr<GtkWebWindow> weak = weak_from_this();
  run_on_ui_thread([weak, filters, done]() {
    auto self = weak.lock();
    if (!self || self->impl_->destroyed) {
      done->set_exception(std::make_exception_ptr(ShellError("the window is gone")));
      return;
    }
    try {
      done->set_value(self->impl_->run_file_dialog(filters));
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  return answer.get();
}

Json GtkWebWindow::evaluate_for_result(const std::string& script) {
  if (on_ui_thread()) throw ShellError("evaluate_for_result must not run on the UI thread");
  struct Wait {
    std::promise<Json> promise;
  };
  auto wait = std::make_shared<Wait>();
  auto answer = wait->promise.get_future();
  std::weak_ptr<GtkWebWindow> weak = weak_from_this();
  run_on_ui_thread([weak, script, wait]() {
    auto self = weak.lock();
    if (!self || self->impl_->destroyed || !self->impl_->view) {
      wait->promise.set_exception(std::make_exception_ptr(ShellError("the window is gone")));
      return;
    }
    auto* holder = new std::shared_ptr<Wait>(wait);
    webkit_web_view_call_async_javascript_function(
        self->impl_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Wait>> w(static_cast<std::shared_ptr<Wait>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            (*w)->promise.set_exception(std::make_exception_ptr(ShellError(error_message(error))));
            if (error) g_error_free(error);
            return;
          }
          Json out = nullptr;
          if (!jsc_value_is_undefined(value)) {
            char* text = jsc_value_to_json(value, 0);
            if (text) {
              out = Json::parse(text, nullptr, false);
              if (out.is_discarded()) out = nullptr;
              g_free(text);
            }
          }
          g_object_unref(value);
          (*w)->promise.set_value(std::move(out));
        },
        holder);
  });
  return answer.get();
}

void* GtkWebWindow::native_window() const { return impl_->window; }
void* GtkWebWindow::native_view() const { return impl_->view; }

void GtkWebWindow::close() {
  if (on_ui_thread()) {
    if (impl_->window) {
      impl_->mark_closed();
      gtk_widget_destroy(impl_->window);
    }
    return;
  }
  std::weak_ptr<GtkWebWindow> weak = weak_from_this();
  run_on_ui_thread([weak]() {
    if (auto self = weak.lock()) self->close();
  });
}

void present_windows() {
  std::vector<const Window*> windows;
  {
    std::lock_guard lock(open_windows_lock);
    windows = open_window_list;
  }
  // Every entry is a GtkWebWindow, and entries leave on the UI thread, so none
  // is gone while this runs.
  for (const Window* w : windows)
    if (auto* widget = static_cast<GtkWidget*>(static_cast<const GtkWebWindow*>(w)->native_window()))
      gtk_window_present(GTK_WINDOW(widget));
}

void attach_host(Host& bridge, const std::shared_ptr<GtkWebWindow>& window) {
  bridge.set_window(window, gtk_ui_dispatcher());
  bridge.set_clipboard(gtk_clipboard(gtk_ui_dispatcher()));
}

int run_gtk_window(Host& bridge, bool debug) {
  // The desktop entry's id (dist/): the window's X11 class and Wayland app id, so
  // the desktop shows the entry's name and icon for it.
  g_set_prgname(QUOX_APP_ID);
  gdk_set_program_class(QUOX_APP_ID);
  prefer_lean_web_process();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Failed to create webview window\nquox-config: no window could be opened; %s\n",
                 WINDOW_ALTERNATIVES);
    return 1;
  }
  GtkWindowOptions options;
  options.html_path = get_html_path();
  options.debug = debug;
  auto window = GtkWebWindow::create(bridge, options);
  if (!window) {
    std::fprintf(stderr, "Failed to create webview window\nquox-config: no window could be opened; %s\n",
                 WINDOW_ALTERNATIVES);
    return 1;
  }
  attach_host(bridge, window);

  auto* gtk_window = static_cast<GtkWidget*>(window->native_window());
  auto* view = static_cast<WebKitWebView*>(window->native_view());
  std::unique_ptr<TestDriver> driver = view ? make_test_driver(window, view, gtk_window) : nullptr;

  std::weak_ptr<GtkWebWindow> weak = window;
  TestDriver* test = driver.get();
  window->add_loaded_handler([weak, test]() {
    auto self = weak.lock();
    if (!self) return;
    on_page_loaded(*self);
    if (test && !test->started) {
      test->started = true;
      self->run_script(test->script);
    }
  });
  window->add_closed_handler([]() { gtk_main_quit(); });

  gtk_main();
  // The window is closed: end now. Page calls, unit readers and restart or
  // firmware workers may still run; none of them may keep the program alive,
  // and the host is not torn down under their feet.
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace quox_app
