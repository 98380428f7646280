/*
 * Runs quox-config in its --stdio form as a child process and talks to it in lines: each call goes
 * out as one JSON line on standard input, and every output line read is parsed and kept in lines_,
 * in output order. wait_for and finish both add to that list, so an answer read while waiting for
 * another id is still found by a later wait_for, and scripts() sees every script line read so far.
 * finish closes the input and reaps the child, so it ends the conversation.
 */
#include "support/stdio_host.h"

#include <signal.h>
#include <sys/wait.h>

#include <stdexcept>

namespace quox::test {

namespace {

// The program path and --stdio go in front of the caller's arguments, so {"-v"} becomes
// {QUOX_CONFIG_BIN, "--stdio", "-v"}.
std::vector<std::string> stdio_command(std::vector<std::string> args) {
  args.insert(args.begin(), {QUOX_CONFIG_BIN, "--stdio"});
  return args;
}

}  // namespace

StdioHost::StdioHost(std::vector<std::string> args, std::map<std::string, std::string> env)
    : child_(stdio_command(std::move(args)), ChildProcess::Stdin | ChildProcess::Stdout, env) {}

void StdioHost::send_line(const std::string& line) {
  if (!child_.write(line + "\n")) throw std::runtime_error("write to quox-config failed");
}

void StdioHost::send_call(const Json& id, const std::string& op, const Json& args) {
  Json call = Json::object();
  call["id"] = id;
  call["op"] = op;
  call["args"] = args;
  send_line(call.dump());
}

std::optional<std::string> StdioHost::read_raw_line(std::chrono::milliseconds limit) {
  return child_.read_line(limit);
}

// The kept lines are searched first, because an earlier wait_for may already have read this id's
// answer while it was looking for another one. Lines without "result" or "error" (script lines,
// for instance) are kept but never end the wait. A line that is not JSON makes Json::parse throw.
StdioHost::Json StdioHost::wait_for(const Json& id, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& l : lines_)
    if (l.contains("id") && l["id"] == id && (l.contains("result") || l.contains("error")))
      return l;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Every read gets only what is left of one shared deadline, and a passed deadline is handed on
    // as zero rather than as a negative time.
    auto raw = read_raw_line(std::max(left, std::chrono::milliseconds(0)));
    if (!raw) throw std::runtime_error("no answer for id " + id.dump());
    Json line = Json::parse(*raw);
    lines_.push_back(line);
    if (line.contains("id") && line["id"] == id && (line.contains("result") || line.contains("error")))
      return line;
  }
}

StdioHost::Json StdioHost::call(const std::string& op, const Json& args,
                                std::chrono::milliseconds limit) {
  const int id = next_id_++;
  send_call(id, op, args);
  Json line = wait_for(id, limit);
  if (!line.contains("result")) throw std::runtime_error("call refused: " + line.dump());
  return line["result"];
}

std::vector<std::string> StdioHost::scripts() const {
  std::vector<std::string> out;
  for (const auto& l : lines_)
    if (l.contains("script")) out.push_back(l["script"].get<std::string>());
  return out;
}

void StdioHost::close_input() { child_.close_input(); }

int StdioHost::finish(std::chrono::milliseconds limit) {
  close_input();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto raw = read_raw_line(left);
    if (!raw) break;
    lines_.push_back(Json::parse(*raw));
  }
  // Reaching the deadline means the output did not end in time, so the child is killed and -1 is
  // returned without waiting for it.
  if (std::chrono::steady_clock::now() >= deadline) {
    child_.stop(SIGKILL);
    return -1;
  }
  // Output ended: the program closed its standard output, which it does only by
  // exiting, so this wait is short.
  const int status = child_.wait();
  // A signal death is mapped the way a shell reports it: SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace quox::test
