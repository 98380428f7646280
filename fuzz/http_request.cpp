// HTTP requests to the browser shell: raw request bytes go over a loopback
// connection to a running shell. Whatever arrives, the shell answers with an HTTP
// response or closes the connection, stays up for the next request, runs no
// operation for a request that does not carry the access token, and never sends
// the token to a client that did not send it.
//
// Input: the request bytes; "@T" in them becomes the shell's token and "@H" its
// host:port, so the fuzzer gets past the checks into the handlers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "app/host/operations.h"
#include "app/shells/http/http_shell.h"
#include "fuzz/fuzz_support.h"

namespace fs = std::filesystem;
using quox_app::Json;

namespace {

std::atomic<int> calls{0};

quox_app::HttpShell& shell() {
  static quox_app::HttpShell* instance = [] {
    ::signal(SIGPIPE, SIG_IGN);
    const fs::path web = quox_fuzz::process_folder("http") / "web";
    fs::create_directories(web / "js");
    std::ofstream(web / "index.html") << "<!doctype html><title>QUOX Config</title>";
    std::ofstream(web / "js" / "app.js") << "window.ok = true;";
    quox_app::HttpShellOptions options;
    options.bind_host = "127.0.0.1";
    options.port = 0;
    options.web_root = web;
    options.max_upload_bytes = 4096;
    // Kept for the life of the process: the shell's threads outlive any one input.
    auto* s = new quox_app::HttpShell(options, [](const std::string& op, const Json& args) -> Json {
      ++calls;
      if (op == "echo") return Json{{"success", true}, {"op", op}, {"args", args}};
      throw quox_app::OperationRefused("Unknown operation: " + op);
    });
    s->start();
    return s;
  }();
  return *instance;
}

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

/// Sends `request`, closes the sending side and reads until the shell closes or
/// stays silent for `quiet`.
std::string exchange(int port, const std::string& request, std::chrono::milliseconds quiet) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the shell may close on a bad request before reading it all
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quox_app::HttpShell& s = shell();
  const std::string token = s.token();
  const std::string host = "127.0.0.1:" + std::to_string(s.port());
  const std::string request =
      replaced(replaced(std::string(reinterpret_cast<const char*>(data), size), "@T", token), "@H", host);

  const int before = calls.load();
  const std::string answer = exchange(s.port(), request, std::chrono::milliseconds(300));
  const bool has_token = request.find(token) != std::string::npos;
  if (!answer.empty()) FUZZ_CHECK(answer.rfind("HTTP/1.", 0) == 0);
  if (!has_token) {
    FUZZ_CHECK(calls.load() == before);
    FUZZ_CHECK(answer.find(token) == std::string::npos);
  }

  // Still serving: a plain request with the token is answered.
  static unsigned runs = 0;
  if (++runs % 16 != 0) return 0;
  const std::string check = exchange(s.port(),
                                     "GET /?token=" + token + " HTTP/1.1\r\nHost: " + host +
                                         "\r\nConnection: close\r\n\r\n",
                                     std::chrono::milliseconds(5000));
  if (check.rfind("HTTP/1.1 200", 0) != 0) std::fprintf(stderr, "answer: [%s]\n", check.substr(0, 300).c_str());
  FUZZ_CHECK(check.rfind("HTTP/1.1 200", 0) == 0);
  return 0;
}
