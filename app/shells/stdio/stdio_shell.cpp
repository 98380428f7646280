#include "app/shells/stdio/stdio_shell.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/shells/entry.h"
#include "app/host/json_text.h"
#include "app/host/operations.h"
#include "app/host/page_message.h"
#include "app/host/protocol_bridge.h"
#include "app/host/window_shell.h"

namespace quox_app {
namespace {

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

/// Runs calls on at most MAX_WORKERS threads, started as calls need them. A call
/// that finds every worker busy waits for the first to come free, and calls start
/// in the order they came. The destructor waits for every call taken, then for
/// the workers to end.
class CallPool {
 public:
  static constexpr size_t MAX_WORKERS = 16;

  CallPool() = default;
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;
  ~CallPool() {
    {
      std::unique_lock lock(mutex_);
      idle_all_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
      stopping_ = true;
    }
    work_.notify_all();
    for (auto& t : workers_) t.join();
  }

  /// Queues `call`; false when there is no worker to run it and none can be started.
  bool submit(std::function<void()> call) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(call));
    // Only a call that would otherwise wait starts a worker.
    if (queue_.size() > idle_ && workers_.size() < MAX_WORKERS) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        if (workers_.empty()) {
          queue_.pop_back();
          return false;
        }
      }
    }
    work_.notify_one();
    return true;
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;  // stopping, and nothing left
      std::function<void()> call = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      lock.unlock();
      call();  // calls catch their own failures
      lock.lock();
      --busy_;
      if (queue_.empty() && busy_ == 0) idle_all_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_all_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;
  size_t busy_ = 0;
  bool stopping_ = false;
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
  const PageCall call = read_page_call(text);
  if (call.problem == PageCall::Problem::kNotJson) return refuse(nullptr, "Invalid JSON: " + call.parse_error);
  if (call.problem == PageCall::Problem::kNotObject) return refuse(nullptr, "A call must be a JSON object");
  const Json id = call.message.contains("id") ? call.message["id"] : Json(nullptr);
  if (!call.ok()) return refuse(id, "A call needs a text \"op\"");
  const std::string& name = call.op;
  Json args = call.args();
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

  CallPool pool;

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

    const bool taken = pool.submit([&bridge, writer, id, name, args] {
      Json line = Json::object();
      line["id"] = id;
      try {
        line["result"] = call_operation(bridge, name, args);
      } catch (const std::exception& e) {
        line = error_line(id, e.what());
      }
      writer->write(line);
    });
    if (!taken) writer->write(error_line(id, "Cannot start the call: no thread available"));
  }
  // Leaving scope waits for every call taken.
  return 0;
}

}  // namespace quox_app
