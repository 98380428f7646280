#include "app/shells/stdio/stdio_shell.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/host/json_text.h"
#include "app/host/operations.h"
#include "app/host/page_message.h"
#include "app/host/host.h"
#include "app/host/window_shell.h"
#include "app/shells/call_lanes.h"
#include "app/shells/page_call.h"
#include "app/shells/platform/clipboard.h"

namespace quox_app {
namespace {

Json error_line(const Json& id, const std::string& message) {
  Json line = Json::object();
  line["id"] = id;
  line["error"] = message;
  return line;
}

/// One call taken from the input, from the moment it is read until its answer
/// (or the note that it was given up) is out.
struct Call {
  uint64_t seq = 0;
  Json id;
  std::string op;
  Json args;
  bool started = false;   // under Lanes' lock
  bool answered = false;  // under LineWriter's lock
};

/// Writes whole lines, one at a time, each flushed at once. Once closed it
/// writes nothing more, so calls still running when the shell returns stay
/// silent.
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : out_(out) {}
  void write(const Json& value) {
    const std::string line = json_text(value) + "\n";
    std::lock_guard lock(mutex_);
    if (!closed_) put(line);
  }
  /// Writes `call`'s answer unless it has one already: a call is answered once,
  /// by its result or by the note that it was given up, whichever comes first.
  void answer(Call& call, const Json& value) {
    const std::string line = json_text(value) + "\n";
    std::lock_guard lock(mutex_);
    if (closed_ || call.answered) return;
    call.answered = true;
    put(line);
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

 private:
  void put(const std::string& line) {
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.flush();
  }
  std::mutex mutex_;
  std::ostream& out_;
  bool closed_ = false;
};

/// The page of the headless shell: every notification becomes an output line
/// with the script the window would run for it.
class StdioWindow final : public Window {
 public:
  explicit StdioWindow(std::shared_ptr<LineWriter> writer) : writer_(std::move(writer)) {}
  void notify(const std::string& hook, const Json& payload) override { write_script(page_call_script(hook, payload)); }
  void write_script(const std::string& script) {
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

/// The calls taken from the input and not yet answered. They run in one lane per
/// operation (CallLanes); at the end of input the ones left are answered with
/// the note that they were given up.
class Lanes : public std::enable_shared_from_this<Lanes> {
 public:
  Lanes(Host& bridge, std::shared_ptr<LineWriter> writer)
      : bridge_(bridge), writer_(std::move(writer)) {}

  /// Queues `call` on its operation's lane; false (and not taken) when no thread
  /// can be started for a lane that has none.
  bool submit(std::shared_ptr<Call> call) {
    {
      std::lock_guard lock(mutex_);
      call->seq = next_seq_++;
      unanswered_.emplace(call->seq, call);
    }
    if (lanes_.submit(call->op, [self = shared_from_this(), call] { self->work(*call); })) return true;
    std::lock_guard lock(mutex_);
    unanswered_.erase(call->seq);
    return false;
  }

  /// Waits until every call taken has answered, or until `deadline`. Then every
  /// call still waiting or running is answered with an error line that says so,
  /// no call starts any more, and nothing more is written.
  void finish(std::chrono::steady_clock::time_point deadline) {
    std::vector<std::pair<std::shared_ptr<Call>, bool>> left;
    {
      std::unique_lock lock(mutex_);
      all_answered_.wait_until(lock, deadline, [&] { return unanswered_.empty(); });
      closed_ = true;
      for (auto& [seq, call] : unanswered_) left.emplace_back(call, call->started);
    }
    lanes_.close();
    for (auto& [call, started] : left) {
      writer_->answer(*call, error_line(call->id, started ? "The input ended while this call was running; the "
                                                            "shell stopped waiting, so its outcome is unknown"
                                                          : "The input ended before this call started; it was "
                                                            "not run"));
    }
    writer_->close();
  }

 private:
  void work(Call& call) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      call.started = true;
    }
    writer_->answer(call, run(call));
    std::lock_guard lock(mutex_);
    unanswered_.erase(call.seq);
    if (unanswered_.empty()) all_answered_.notify_all();
  }

  Json run(const Call& call) {
    Json line = Json::object();
    line["id"] = call.id;
    try {
      line["result"] = call_operation(bridge_, call.op, call.args);
    } catch (const std::exception& e) {
      line = error_line(call.id, e.what());
    }
    return line;
  }

  Host& bridge_;
  std::shared_ptr<LineWriter> writer_;
  CallLanes lanes_;
  std::mutex mutex_;
  std::condition_variable all_answered_;
  // Taken and not yet answered, in the order they came.
  std::map<uint64_t, std::shared_ptr<Call>> unanswered_;
  uint64_t next_seq_ = 0;
  bool closed_ = false;
};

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

int run_stdio_shell(Host& bridge, std::istream& in, std::ostream& out) {
  auto writer = std::make_shared<LineWriter>(out);
  auto window = std::make_shared<StdioWindow>(writer);
  bridge.set_window(window);
  bridge.set_clipboard(clipboard::platform_clipboard());
  // The shell starts as a page that has just loaded: one line calls the start hooks.
  window->write_script(page_call_script(start_hooks()));

  auto lanes = std::make_shared<Lanes>(bridge, writer);
  std::string text;
  while (std::getline(in, text)) {
    StdioLine line = read_stdio_line(std::move(text));
    if (line.refusal) {
      writer->write(*line.refusal);
      continue;
    }
    auto call = std::make_shared<Call>();
    call->id = std::move(line.id);
    call->op = std::move(line.op);
    call->args = std::move(line.args);
    const Json id = call->id;
    if (!lanes->submit(std::move(call))) writer->write(error_line(id, "Cannot start the call: no thread available"));
  }
  lanes->finish(std::chrono::steady_clock::now() + END_OF_INPUT_GRACE);
  return 0;
}

}  // namespace quox_app
