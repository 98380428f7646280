#include "app/shells/stdio/stdio_shell.h"

#include <condition_variable>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "app/shells/entry.h"
#include "app/host/json_text.h"
#include "app/host/operations.h"
#include "app/host/protocol_bridge.h"
#include "app/host/window_shell.h"

namespace quox_app {
namespace {

/// Input lines nest a few levels at most; deeper ones are answered as bad lines.
constexpr int MAX_LINE_DEPTH = 128;

/// Writes whole lines, one at a time, each flushed at once.
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : out_(out) {}
  void write(const Json& value) {
    const std::string line = json_text(value) + "\n";
    std::lock_guard lock(mutex_);
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.flush();
  }

 private:
  std::mutex mutex_;
  std::ostream& out_;
};

/// The page of the headless shell: every script becomes an output line.
class StdioWindow final : public Window {
 public:
  explicit StdioWindow(std::shared_ptr<LineWriter> writer) : writer_(std::move(writer)) {}
  void evaluate_js(const std::string& script) override {
    Json line = Json::object();
    line["script"] = script;
    writer_->write(line);
  }
  // Standard output does not close like a window does.
  bool add_closed_handler(std::function<void()>) override { return false; }
  // There is nobody to pick a file: the dialog counts as cancelled.
  std::optional<std::string> open_file_dialog(const std::vector<FileFilter>&) override {
    return std::nullopt;
  }

 private:
  std::shared_ptr<LineWriter> writer_;
};

/// Counts calls in flight so the end of input can wait for them.
class InFlight {
 public:
  void begin() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void end() {
    std::lock_guard lock(mutex_);
    --count_;
    done_.notify_all();
  }
  void wait_all() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  size_t count_ = 0;
};

Json error_line(const Json& id, const std::string& message) {
  Json line = Json::object();
  line["id"] = id;
  line["error"] = message;
  return line;
}

}  // namespace

StdioLine read_stdio_line(std::string text) {
  StdioLine line;
  auto refuse = [&line](const Json& id, const std::string& message) {
    line.refusal = error_line(id, message);
    return std::move(line);
  };
  if (!text.empty() && text.back() == '\r') text.pop_back();
  Json call;
  try {
    call = parse_json_limited(text, MAX_LINE_DEPTH);
  } catch (const std::exception& e) {
    return refuse(nullptr, std::string("Invalid JSON: ") + e.what());
  }
  if (!call.is_object()) return refuse(nullptr, "A call must be a JSON object");
  const Json id = call.contains("id") ? call["id"] : Json(nullptr);
  auto op = call.find("op");
  if (op == call.end() || !op->is_string()) return refuse(id, "A call needs a text \"op\"");
  const std::string name = op->get<std::string>();
  Json args = call.contains("args") ? call["args"] : Json::array();
  const OperationInfo* info = find_operation(name);
  if (!info) {
    const bool is_private = !name.empty() && (name.front() == '_' || name == "set_window");
    return refuse(id, is_private ? "Operation '" + name + "' is private" : "Unknown operation '" + name + "'");
  }
  if (!args.is_array()) return refuse(id, "\"args\" must be an array");
  if (args.size() > info->params.size()) {
    return refuse(id, "Too many arguments for '" + name + "': takes at most " +
                          std::to_string(info->params.size()) + ", got " + std::to_string(args.size()));
  }
  line.id = id;
  line.op = name;
  line.args = std::move(args);
  return line;
}

int run_stdio_shell(ProtocolBridge& bridge, std::istream& in, std::ostream& out) {
  auto writer = std::make_shared<LineWriter>(out);
  auto window = std::make_shared<StdioWindow>(writer);
  bridge.set_window(window);
  // The shell starts as a page that has just loaded.
  on_page_loaded(*window);

  // Shared with the call threads, which are detached: the last thing each does is
  // end(), after which it touches nothing of the shell.
  auto in_flight = std::make_shared<InFlight>();

  std::string text;
  while (std::getline(in, text)) {
    StdioLine line = read_stdio_line(std::move(text));
    if (line.refusal) {
      writer->write(*line.refusal);
      continue;
    }
    const Json id = std::move(line.id);
    const std::string name = std::move(line.op);
    const Json args = std::move(line.args);

    in_flight->begin();
    try {
      std::thread([&bridge, writer, in_flight, id, name, args] {
        Json line = Json::object();
        line["id"] = id;
        try {
          line["result"] = call_operation(bridge, name, args);
        } catch (const std::exception& e) {
          line = error_line(id, e.what());
        }
        writer->write(line);
        in_flight->end();
      }).detach();
    } catch (const std::system_error& e) {
      in_flight->end();
      writer->write(error_line(id, std::string("Cannot start the call: ") + e.what()));
    }
  }
  in_flight->wait_all();
  return 0;
}

}  // namespace quox_app
