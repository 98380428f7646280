// The window shell in this process: a real WebKit page, the host behind it, and
// the bridge between them. Runs under Xvfb inside a network namespace of its
// own (the operations include a discovery scan), see tests/CMakeLists.txt.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/host/log.h"
#include "app/host/operations.h"
#include "app/host/host.h"
#include "app/shells/entry.h"
#include "app/shells/gtk/clipboard_gtk.h"
#include "app/shells/gtk/window_gtk.h"
#include "support/host_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quox_app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using quox::test::LogCapture;
using quox::test::TempDir;

/// Opens a window on a page made of `page_script`, gives it to a host, and runs
/// `scenario` on a thread of its own while the GTK main loop runs here.
void with_window(const std::string& page_script,
                 const std::function<void(GtkWebWindow&, Host&, const TempDir&)>& scenario) {
  static bool gtk_ready = gtk_init_check(nullptr, nullptr);
  ASSERT_TRUE(gtk_ready) << "no display (run under xvfb-run)";
  quox::test::ScopedHost host("quox-gtk");
  const TempDir& dir = host.dir();
  {
    std::ofstream page(dir.path() / "index.html");
    page << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><script src=\"page.js\"></script>"
            "</body></html>";
    std::ofstream js(dir.path() / "page.js");
    js << "window.errors = [];\n"
          "window.addEventListener('error', function (e) { window.errors.push(String(e.message)); });\n"
          "function post(msg) { return window.webkit.messageHandlers.quox.postMessage(msg); }\n"
       << page_script;
  }
  Host& bridge = *host;
  GtkWindowOptions options;
  options.html_path = dir.path() / "index.html";
  auto window = GtkWebWindow::create(bridge, options);
  ASSERT_TRUE(window);
  attach_host(bridge, window);

  auto loaded = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<std::once_flag>();
  window->add_loaded_handler([loaded, once] { std::call_once(*once, [&] { loaded->set_value(); }); });

  std::thread worker([&, loaded_future = loaded->get_future()]() mutable {
    if (loaded_future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the page never loaded";
    } else {
      try {
        scenario(*window, bridge, dir);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "scenario failed: " << e.what();
      }
    }
    run_on_ui_thread([] { gtk_main_quit(); });
  });
  gtk_main();
  worker.join();
  window->close();
  // Let GTK finish the window's destruction before the next test.
  while (gtk_events_pending()) gtk_main_iteration();
}

/// Arguments that let each operation answer quickly without a unit and without
/// anything leaving the namespace.
Json quick_args(const std::string& op) {
  static const Json table = {
      {"copy_to_clipboard", {"copied by a test"}},
      {"connect_bridge", {"127.0.0.1", 1, 0.5}},
      {"save_config", {1, nullptr}},
      {"set_network_config", {"DHCP"}},
      {"set_hostname", {"unit"}},
      {"set_role", {0}},
      {"set_tx_power", {0}},
      {"zigbee_network_action", {"join", Json::array()}},
      {"set_language", {"de"}},
      {"forget_device", {"10.9.9.9"}},
      {"discover_devices", {0.3}},
      {"check_firmware_update", {"stable"}},
      {"start_firmware_flash", {"local", ""}},
      {"inspect_firmware_file", {""}},
      {"plan_restore", {"{}"}},
      {"apply_restore", {"{}"}},
      {"start_fleet_update", {Json::array()}},
      {"check_fleet_firmware", {Json::array()}},
      {"set_firmware_catalogue", {""}},
  };
  return table.contains(op) ? table[op] : Json::array();
}

TEST(WindowBridge, EveryOperationIsReachableByNameAndAnswersJson) {
  Json calls = Json::array();
  for (const auto& info : page_operations()) {
    // The file dialog needs a user; it has a test of its own below.
    if (info.name == "select_local_firmware_file") continue;
    calls.push_back({{"op", info.name}, {"args", quick_args(info.name)}});
  }
  ASSERT_GE(calls.size(), 30u);
  with_window("", [&](GtkWebWindow& window, Host&, const TempDir&) {
    const Json replies = window.evaluate_for_result(
        "const calls = " + calls.dump() +
        ";\n"
        "const out = {};\n"
        "await Promise.all(calls.map(async (c) => { out[c.op] = await post(c); }));\n"
        "return out;");
    ASSERT_TRUE(replies.is_object()) << replies.dump();
    for (const auto& c : calls) {
      const std::string op = c["op"];
      ASSERT_TRUE(replies.contains(op)) << op << " got no answer";
      const Json& r = replies[op];
      if (op == "discover_devices" || op == "get_cached_devices") {
        EXPECT_TRUE(r.is_array()) << op << ": " << r.dump();
      } else if (op == "get_app_info") {
        EXPECT_TRUE(r.contains("app_version")) << r.dump();
      } else if (op == "get_restart_status" || op == "get_ota_progress" || op == "get_fleet_progress") {
        EXPECT_TRUE(r.is_object() && r.contains("in_progress")) << op << ": " << r.dump();
      } else {
        ASSERT_TRUE(r.is_object() && r.contains("success") && r["success"].is_boolean()) << op << ": " << r.dump();
        if (r["success"] == false) {
          EXPECT_TRUE(r["error"].is_string()) << op << ": " << r.dump();
        }
        // Only a missing connection may stop these: the name reached the host.
        EXPECT_EQ(r.value("error", std::string()).find("Missing argument"), std::string::npos) << op;
      }
    }
    EXPECT_EQ(replies["get_status"]["error"], "[Error 101] Not connected to a device");
    // Members compared without their order: the exact order is the settings tests'
    // concern, and it was seen to come back sorted once through the page bridge.
    EXPECT_EQ(nlohmann::json(replies["set_language"]), nlohmann::json::parse(R"({"success": true, "language": "de"})"));
    EXPECT_EQ(replies["forget_device"]["error"], "[Error 504] 10.9.9.9 is not in the saved units list");
    // The clipboard of the window's display took the text.
    EXPECT_EQ(replies["copy_to_clipboard"], Json::parse(R"({"success": true})"));
  });
}

TEST(WindowBridge, WrongCallsAreAnsweredWithAResultObject) {
  const Json bad = Json::array({
      Json::object({{"op", "connect_bridge"}, {"args", {123}}}),
      Json::object({{"op", "set_tx_power"}, {"args", {"loud"}}}),
      Json::object({{"op", "get_status"}, {"args", {1, 2, 3}}}),
      Json::object({{"op", "get_status"}, {"args", "not a list"}}),
      Json::object({{"op", "no_such_operation"}}),
      Json::object({{"op", "_notify_page"}, {"args", {"x", 1}}}),
      Json::object({{"op", "set_window"}}),
      Json::object({{"op", "copy_to_clipboard"}}),
      Json::object({{"op", 42}}),
      "get_status",
      nullptr,
  });
  with_window("", [&](GtkWebWindow& window, Host&, const TempDir&) {
    const Json replies = window.evaluate_for_result("const bad = " + bad.dump() +
                                                    ";\nconst out = [];\n"
                                                    "for (const m of bad) out.push(await post(m));\n"
                                                    "return {out: out, x: window.x === undefined};");
    ASSERT_EQ(replies["out"].size(), bad.size()) << replies.dump();
    for (size_t i = 0; i < bad.size(); ++i) {
      const Json& r = replies["out"][i];
      EXPECT_TRUE(r.is_object() && r["success"] == false && r["error"].is_string())
          << bad[i].dump() << " -> " << r.dump();
    }
    EXPECT_EQ(replies["x"], true) << "a private operation ran";
  });
}

TEST(WindowBridge, ResultsArriveAsDataNeverAsCode) {
  // Texts that would run if the answer were pasted into a script.
  const std::vector<std::string> hostile = {
      "\"); window.pwned = 1; (\"",
      "'); window.pwned = 1; ('",
      "</script><img src=x onerror=\"window.pwned=1\">",
      "\u2028window.pwned=1\u2029 caf\u00e9 \xf0\x9f\x98\x80",
  };
  with_window("", [&](GtkWebWindow& window, Host&, const TempDir&) {
    const Json out = window.evaluate_for_result("const texts = " + Json(hostile).dump() +
                                                ";\nconst errors = [];\n"
                                                "for (const t of texts) errors.push((await post({op: "
                                                "'forget_device', args: [t]})).error);\n"
                                                "return {errors: errors, pwned: window.pwned === undefined};");
    ASSERT_EQ(out["errors"].size(), hostile.size()) << out.dump();
    for (size_t i = 0; i < hostile.size(); ++i) {
      EXPECT_EQ(out["errors"][i], "[Error 504] " + hostile[i] + " is not in the saved units list");
    }
    EXPECT_EQ(out["pwned"], true);
  });
}

TEST(WindowBridge, HooksMissingFromThePageAreNoError) {
  LogCapture logs;
  with_window("window.throwingHook = function () { throw new Error('hook failed'); };\n",
              [&](GtkWebWindow& window, Host& bridge, const TempDir&) {
    on_page_loaded(window);
    bridge.page()._notify_page("onLogMessage", Json{{"text", "x"}, {"timestamp", 1.5}});
    bridge.page()._notify_page("onRestartComplete", Json{{"in_progress", false}, {"success", true}});
    bridge.page()._notify_page("onOtaProgress", Json{{"state", "IDLE"}});
    const Json errors = window.evaluate_for_result("return window.errors;");
    EXPECT_EQ(errors, Json::array());
    EXPECT_EQ(logs.messages_starting("Script failed in the page").size(), 0u);
    // The same path does report a hook that fails, so the silence above means something.
    bridge.page()._notify_page("throwingHook");
    window.evaluate_for_result("return 1;");
  });
  EXPECT_EQ(logs.messages_starting("Script failed in the page").size(), 1u);
}

TEST(WindowBridge, PayloadsReachTheHooksAsTheyWereSent) {
  // Texts that would break out of a script or a script element if written raw.
  const Json payload = {{"text", "</script><!-- \"); window.pwned = 1; (\" \xE2\x80\xA8\xE2\x80\xA9 & caf\xC3\xA9 \xF0\x9F\x98\x80"},
                        {"timestamp", 1.5}};
  with_window("window.got = [];\nwindow.onLogMessage = function (e) { window.got.push(e); };\n",
              [&](GtkWebWindow& window, Host& bridge, const TempDir&) {
                bridge.page()._notify_page("onLogMessage", payload);
                const Json out = window.evaluate_for_result("return {got: window.got, safe: window.pwned === undefined};");
                EXPECT_EQ(out["got"], Json::array({payload}));
                EXPECT_EQ(out["safe"], true);
              });
}

TEST(WindowClipboard, ADispatcherThatCannotHandOverIsAFailureNotACrash) {
  LogCapture logs;
  auto board = gtk_clipboard([](std::function<void()>) { throw std::runtime_error("UI thread stopped"); });
  Json r = board->copy("text");
  EXPECT_EQ(r, Json::parse(R"({"success": false, "error": "UI thread stopped"})"));
  EXPECT_EQ(logs.messages_starting("Linux GTK clipboard copy failed: UI thread stopped").size(), 1u);
}

TEST(WindowBridge, ScriptsFromSeveralThreadsReachThePageInOrderPerThread) {
  constexpr int threads = 4;
  constexpr int per_thread = 250;
  with_window(
      "window.got = [];\n"
      "window.onLogMessage = function (e) { window.got.push(e.text); };\n",
      [&](GtkWebWindow& window, Host& bridge, const TempDir&) {
        std::vector<std::thread> senders;
        for (int t = 0; t < threads; ++t) {
          senders.emplace_back([&bridge, t] {
            for (int i = 0; i < per_thread; ++i) {
              bridge.page()._notify_page("onLogMessage",
                                  Json{{"text", std::to_string(t) + ":" + std::to_string(i)}, {"timestamp", 0}});
            }
          });
        }
        for (auto& s : senders) s.join();
        // Queued after every notification above, so it sees all of them.
        const Json got = window.evaluate_for_result("return window.got;");
        ASSERT_EQ(got.size(), static_cast<size_t>(threads * per_thread));
        std::vector<int> next(threads, 0);
        for (const auto& item : got) {
          const std::string s = item;
          const int t = std::stoi(s.substr(0, s.find(':')));
          const int i = std::stoi(s.substr(s.find(':') + 1));
          ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
          ++next[t];
        }
      });
}

/// What the test saw of a file chooser it answered.
struct DialogSeen {
  std::vector<std::string> filters;
  std::string suggested_name;  // the name a save dialog offered before it was changed
  std::string title;
};

/// Finds the visible file chooser from the UI thread and answers it: with `file`
/// once the chooser has it selected, or by cancelling when `file` is empty.
DialogSeen answer_file_dialog(const std::string& file) {
  DialogSeen seen_dialog;
  bool first_look = true;
  int selected_polls = 0;
  for (;;) {
    std::promise<bool> seen;
    auto f = seen.get_future();
    run_on_ui_thread([&] {
      bool answered = false;
      GList* tops = gtk_window_list_toplevels();
      for (GList* l = tops; l; l = l->next) {
        if (!GTK_IS_FILE_CHOOSER_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(l->data);
        const bool saving = gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE;
        if (first_look) {
          first_look = false;
          const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
          seen_dialog.title = title ? title : "";
          GSList* filters = gtk_file_chooser_list_filters(chooser);
          for (GSList* g = filters; g; g = g->next) {
            seen_dialog.filters.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(g->data)));
          }
          g_slist_free(filters);
          if (saving) {
            char* name = gtk_file_chooser_get_current_name(chooser);
            seen_dialog.suggested_name = name ? name : "";
            g_free(name);
          }
        }
        if (file.empty()) {
          gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
          answered = true;
        } else {
          // The chooser loads folders in the background: a selection made
          // before the folder has loaded can be dropped when it arrives, and
          // an answer then ends the dialog without a file. Answer only once
          // the file has stayed selected over several polls.
          char* current = gtk_file_chooser_get_filename(chooser);
          if (current && file == current) {
            if (++selected_polls >= 5) {
              gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_ACCEPT);
              answered = true;
            }
          } else {
            selected_polls = 0;
            if (saving) {
              const fs::path target(file);
              gtk_file_chooser_set_current_folder(chooser, target.parent_path().c_str());
              gtk_file_chooser_set_current_name(chooser, target.filename().c_str());
            } else {
              gtk_file_chooser_set_filename(chooser, file.c_str());
            }
          }
          g_free(current);
        }
        break;
      }
      g_list_free(tops);
      seen.set_value(answered);
    });
    if (f.get()) return seen_dialog;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TEST(WindowBridge, FileDialogRunsOnTheUiThreadWhileTheCallerWaits) {
  with_window("", [&](GtkWebWindow&, Host& bridge, const TempDir& dir) {
    const fs::path image = dir.path() / "unit.gbl";
    std::ofstream(image) << "GBL";
    auto answer = std::async(std::launch::async, [&bridge] { return bridge.firmware().select_local_firmware_file(); });
    const DialogSeen dialog = answer_file_dialog(image.string());
    EXPECT_EQ(dialog.filters, (std::vector<std::string>{"GBL Firmware (*.gbl;*.bin)", "All files (*.*)"}));
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << "the caller never got the dialog's answer";
    const Json chosen = answer.get();
    EXPECT_EQ(chosen["success"], true) << chosen.dump();
    EXPECT_EQ(chosen["file_name"], "unit.gbl");
    EXPECT_EQ(chosen["file_size"], 3);

    auto cancelled = std::async(std::launch::async, [&bridge] { return bridge.firmware().select_local_firmware_file(); });
    answer_file_dialog("");
    ASSERT_EQ(cancelled.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(cancelled.get(), Json::parse(R"({"success": false, "cancelled": true})"));
  });
}

// The window serves the page under a scheme of its own: one origin, so its ES
// modules load, and no file outside the page's folder.
TEST(WindowBridge, ThePageIsOneOriginServedFromItsFolderOnly) {
  TempDir outside("quox-gtk-outside");
  {
    std::ofstream(outside.path() / "secret.txt") << "not for the page";
  }
  with_window("", [&](GtkWebWindow& window, Host&, const TempDir& dir) {
    fs::create_directories(dir.path() / "js" / "views");
    std::ofstream(dir.path() / "js" / "views" / "part.js") << "export const part = 'from a module';\n";
    std::ofstream(dir.path() / "js" / "main.js")
        << "import { part } from './views/part.js';\nexport const answer = part + ' graph';\n";
    fs::create_symlink(outside.path() / "secret.txt", dir.path() / "link.txt");

    EXPECT_EQ(window.evaluate_for_result("return location.href;"), "quox://page/index.html");
    // ES modules load, with their own imports, as loads of the page's origin.
    EXPECT_EQ(window.evaluate_for_result("return (await import('./js/main.js')).answer;"), "from a module graph");
    // Nothing outside the folder: not through a link, an escaped climb, or a file URL.
    const std::string refused = "return fetch(URL).then((r) => r.text(), () => 'refused');";
    auto fetch_of = [&](const std::string& url) {
      std::string script = refused;
      script.replace(script.find("URL"), 3, Json(url).dump());
      return window.evaluate_for_result(script);
    };
    EXPECT_EQ(fetch_of("js/views/part.js"), "export const part = 'from a module';\n");
    EXPECT_EQ(fetch_of("link.txt"), "refused");
    EXPECT_EQ(fetch_of("quox://page/..%2f" + outside.path().filename().string() + "%2fsecret.txt"), "refused");
    EXPECT_EQ(fetch_of("quox://page/%2e%2e/" + outside.path().filename().string() + "/secret.txt"), "refused");
    EXPECT_EQ(fetch_of("quox://other/index.html"), "refused");
    EXPECT_EQ(fetch_of("file://" + (outside.path() / "secret.txt").string()), "refused");
    EXPECT_EQ(fetch_of("no-such-file.js"), "refused");
  });
}

// The page saves the log as a download of text it made itself; the window asks
// where it goes and writes nothing without an answer.
TEST(WindowBridge, ADownloadFromThePageIsWrittenOnlyWhereTheUserChose) {
  const std::string page =
      "window.offer = function (text, name) {\n"
      "  var a = document.createElement('a');\n"
      "  a.href = URL.createObjectURL(new Blob([text], {type: 'text/plain;charset=utf-8'}));\n"
      "  a.download = name;\n"
      "  document.body.appendChild(a);\n"
      "  a.click();\n"
      "};\n"
      "window.outcomes = [];\n"
      "window.onSaveResult = function (r) { window.outcomes.push(r); };\n";
  with_window(page, [&](GtkWebWindow& window, Host&, const TempDir& dir) {
    // How each save ended, as the page learns it: one outcome per offer.
    auto outcomes_after = [&](size_t n) {
      const auto until = std::chrono::steady_clock::now() + 30s;
      Json seen = window.evaluate_for_result("return window.outcomes;");
      while (seen.size() < n && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
        seen = window.evaluate_for_result("return window.outcomes;");
      }
      return seen;
    };
    // The page passes the dialog's texts in its own language.
    window.evaluate_for_result(
        "window.webkit.messageHandlers.quoxShell.postMessage({dialog_texts: {save_title: 'Protokoll speichern', "
        "cancel: '_Abbrechen', save: '_Speichern'}}); return 1;");
    const std::string text = "12:00:01 first line\n12:00:02 caf\u00e9 \xf0\x9f\x98\x80\n";
    const fs::path target = dir.path() / "chosen" / "saved-log.txt";
    fs::create_directories(target.parent_path());

    window.evaluate_for_result("window.offer(" + Json(text).dump() + ", 'quox-log-20261216-120000.txt'); return 1;");
    const DialogSeen dialog = answer_file_dialog(target.string());
    EXPECT_EQ(dialog.suggested_name, "quox-log-20261216-120000.txt");
    EXPECT_EQ(dialog.title, "Protokoll speichern");
    const auto until = std::chrono::steady_clock::now() + 30s;
    auto read_all = [&] {
      std::ifstream in(target, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    while (read_all() != text && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(read_all(), text);
    Json outcomes = outcomes_after(1);
    ASSERT_EQ(outcomes.size(), 1u) << outcomes.dump();
    EXPECT_EQ(outcomes[0].value("saved", false), true) << outcomes.dump();
    EXPECT_EQ(outcomes[0].value("name", ""), "saved-log.txt");

    // Cancelled: the download ends, and nothing lands where a web view would
    // put a download by itself.
    const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    const fs::path fallback = downloads ? fs::path(downloads) : fs::path(g_get_home_dir());
    window.evaluate_for_result("window.offer('not wanted', 'unwanted-7f3a.txt'); return 1;");
    const DialogSeen cancelled = answer_file_dialog("");
    EXPECT_EQ(cancelled.suggested_name, "unwanted-7f3a.txt");
    window.evaluate_for_result("return 1;");
    EXPECT_FALSE(fs::exists(fallback / "unwanted-7f3a.txt"));
    EXPECT_FALSE(fs::exists(dir.path() / "unwanted-7f3a.txt"));
    // The cancel is reported once, as a cancel and not as a failed download.
    outcomes = outcomes_after(2);
    window.evaluate_for_result("return 1;");
    outcomes = window.evaluate_for_result("return window.outcomes;");
    ASSERT_EQ(outcomes.size(), 2u) << outcomes.dump();
    EXPECT_EQ(outcomes[1].value("saved", true), false) << outcomes.dump();
    EXPECT_EQ(outcomes[1].value("cancelled", false), true);
  });
}

}  // namespace
}  // namespace quox_app
