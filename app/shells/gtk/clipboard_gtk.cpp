#include "app/shells/gtk/clipboard_gtk.h"

#include <gtk/gtk.h>

#include <chrono>
#include <exception>
#include <future>
#include <string>

#include "app/host/log.h"
#include "app/shells/platform/clipboard.h"

namespace quox_app {
namespace {

// The clipboard serves the host's copy_to_clipboard: its warnings carry the host's name.
const Logger log_("protocol_bridge");

class DisplayClipboard final : public Clipboard {
 public:
  explicit DisplayClipboard(UiDispatcher dispatcher) : dispatcher_(std::move(dispatcher)) {}

  Json copy(const std::string& text) override {
    std::string error;
    auto done = std::make_shared<std::promise<Json>>();
    auto answer = done->get_future();
    try {
      dispatcher_([text, done]() {
        GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (!board) {
          done->set_value(clipboard::failure("GTK clipboard unavailable"));
          return;
        }
        gtk_clipboard_set_text(board, text.data(), static_cast<gint>(text.size()));
        // Hands the text to the clipboard manager, so that it stays after the
        // program has ended.
        gtk_clipboard_store(board);
        done->set_value(Json{{"success", true}});
      });
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (error.empty()) {
      // The UI thread may be gone (window closing); do not wait forever for it.
      if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        error = "the window did not answer";
      } else {
        return answer.get();
      }
    }
    log_.warning("Linux GTK clipboard copy failed: %s", error);
    return clipboard::failure(error);
  }

 private:
  UiDispatcher dispatcher_;
};

}  // namespace

std::shared_ptr<Clipboard> gtk_clipboard(UiDispatcher dispatcher) {
  return std::make_shared<DisplayClipboard>(std::move(dispatcher));
}

}  // namespace quox_app
