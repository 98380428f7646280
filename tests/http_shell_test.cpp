// Browser shell: the access token, the Host/Origin guard, upload limits, operation
// calls and hook events over the event stream. Everything runs on 127.0.0.1 with
// port 0.
#include "app/shells/http/http_shell.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/host/operations.h"
#include "app/shells/entry.h"
#include "support/child_process.h"

namespace fs = std::filesystem;
using quox_app::HttpShell;
using quox_app::HttpShellOptions;
using quox_app::Json;

namespace {

// Body cap handed to the shell. The oversize test sends 4097 and 16384 bytes expecting 413, then
// exactly 4096 expecting 200. The 1,500-deep case in the malformed test is 21 + 3000 + 2 = 3023
// bytes, so it stays under this cap and reaches the parser.
constexpr std::size_t kMaxUpload = 4096;

// Each test gets a fresh shell on a port chosen by the system, serving a small web root named
// after the process id and the test. Its operation handler is the fixture's own invoke, which
// counts every call that gets past the shell's checks.
class HttpShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name in the path keeps each test's web root apart from the others run by the same
    // process.
    web_ = fs::temp_directory_path() / ("quox-web-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(web_ / "js");
    std::ofstream(web_ / "index.html") << "<!doctype html><title>QUOX Config</title>";
    std::ofstream(web_ / "js" / "app.js") << "window.ok = true;";

    HttpShellOptions options;
    options.bind_host = "127.0.0.1";
    options.port = 0;
    options.web_root = web_;
    options.max_upload_bytes = kMaxUpload;
    // The handler captures this and reaches shell_ inside invoke for the file dialog, so shell_ is
    // assigned before start() lets any request in.
    shell_ = std::make_shared<HttpShell>(options, [this](const std::string& op, const Json& args) {
      return invoke(op, args);
    });
    // Port 0 was requested, so start() returns the port actually bound. Every client in the tests
    // connects to it.
    port_ = shell_->start();
    ASSERT_GT(port_, 0);
  }

  void TearDown() override {
    // The shell is stopped before its web root is removed. The upload test has already called
    // stop() once by the time this runs.
    shell_->stop();
    fs::remove_all(web_);
  }

  /// The fake host: echoes calls, refuses unknown names as the registry does and
  /// answers the file dialog's operation from the shell's dialog.
  Json invoke(const std::string& op, const Json& args) {
    // Counted before any branch, so refused names count too. Tests compare this with the number of
    // requests that should have reached the host at all.
    ++calls_;
    if (op == "echo") return Json{{"success", true}, {"op", op}, {"args", args}};
    if (op == "select_local_firmware_file") {
      // During an upload the dialog yields the stored file's path. Outside one it yields nothing,
      // and the call answers as a cancel.
      auto path = shell_->open_file_dialog({});
      if (!path) return Json{{"success", false}, {"cancelled", true}};
      return Json{{"success", true}, {"file_path", *path}, {"file_name", fs::path(*path).filename().string()},
                  {"file_size", fs::file_size(*path)}};
    }
    // Unknown names throw as the registry does. The shell turns that into a 400, as the
    // malformed-call test expects.
    throw quox_app::OperationRefused("Unknown operation: " + op);
  }

  // A new client for each request, with a 10 s read timeout, so a server that never answers fails
  // the test instead of stalling it.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }
  // Only the header form of the token is added. Headers passed in, such as Host, stay, and this
  // one is appended to them.
  httplib::Headers with_token(httplib::Headers h = {}) {
    h.emplace("X-Quox-Token", shell_->token());
    return h;
  }
  httplib::Result call(const Json& body, httplib::Headers headers) {
    return client().Post("/api/call", headers, body.dump(), "application/json");
  }

  fs::path web_;
  std::shared_ptr<HttpShell> shell_;
  int port_ = 0;
  // Atomic because invoke runs on the shell's threads while the test thread reads the count.
  std::atomic<int> calls_{0};
};

// Applied to refusals as well as successes. Every response, 401 included, must carry the same
// framing, sniffing, referrer and script rules.
void expect_security_headers(const httplib::Response& res) {
  EXPECT_EQ(res.get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(res.get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.get_header_value("Referrer-Policy"), "no-referrer");
  std::string csp = res.get_header_value("Content-Security-Policy");
  EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos) << csp;
  // The check is narrowed to the script-src directive, from its name up to the next ';'. For
  // example, "script-src 'self'; style-src 'unsafe-inline'" passes, because 'unsafe-inline'
  // appears only after the ';'.
  std::string script_src = csp.substr(csp.find("script-src"));
  script_src = script_src.substr(0, script_src.find(';'));
  EXPECT_EQ(script_src.find("unsafe-inline"), std::string::npos) << csp;
}

}  // namespace

TEST_F(HttpShellTest, TokenIsLongRandomAndInTheUrl) {
  // At least 32 characters. The second shell is never started, yet its token already differs, so
  // constructing a shell is enough to draw a new token.
  EXPECT_GE(shell_->token().size(), 32u);
  EXPECT_EQ(shell_->url(), "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + shell_->token());
  HttpShellOptions options;
  options.port = 0;
  HttpShell other(options, [](const std::string&, const Json&) { return Json(); });
  EXPECT_NE(other.token(), shell_->token());
}

TEST_F(HttpShellTest, EveryRequestWithoutTheRightTokenIsRefused) {
  // Same length as the real token, so a length comparison alone cannot accept it.
  const std::string wrong(shell_->token().size(), 'a');
  struct Case {
    const char* what;
    std::function<httplib::Result(httplib::Client&)> send;
  };
  const std::vector<Case> cases = {
      {"page without token", [&](httplib::Client& c) { return c.Get("/"); }},
      {"asset without token", [&](httplib::Client& c) { return c.Get("/js/app.js"); }},
      {"page with wrong token", [&](httplib::Client& c) { return c.Get("/?token=" + wrong); }},
      {"page with a prefix of the token",
       [&](httplib::Client& c) { return c.Get("/?token=" + shell_->token().substr(0, 16)); }},
      {"event stream without token", [&](httplib::Client& c) { return c.Get("/api/events"); }},
      {"event stream with wrong token", [&](httplib::Client& c) { return c.Get("/api/events?token=" + wrong); }},
      {"call without token",
       [&](httplib::Client& c) { return c.Post("/api/call", R"({"op":"echo","args":[]})", "application/json"); }},
      {"call with wrong header token",
       [&](httplib::Client& c) {
         return c.Post("/api/call", {{"X-Quox-Token", wrong}}, R"({"op":"echo","args":[]})", "application/json");
       }},
      // A cookie is attached by the browser on its own: it must not be enough to act.
      {"call with the cookie only",
       [&](httplib::Client& c) {
         return c.Post("/api/call", {{"Cookie", "quox_token=" + shell_->token()}}, R"({"op":"echo","args":[]})",
                       "application/json");
       }},
      {"call with the query token only",
       [&](httplib::Client& c) {
         return c.Post("/api/call?token=" + shell_->token(), R"({"op":"echo","args":[]})", "application/json");
       }},
      {"upload without token",
       [&](httplib::Client& c) { return c.Post("/api/upload", std::string(16, 'x'), "application/octet-stream"); }},
  };
  // Each case uses its own client. Besides the 401, a refusal must not echo the token, must not
  // set a cookie, and must still carry the security headers.
  for (const auto& tc : cases) {
    auto c = client();
    auto res = tc.send(c);
    ASSERT_TRUE(res) << tc.what << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 401) << tc.what;
    EXPECT_EQ(res->body.find(shell_->token()), std::string::npos) << tc.what;
    EXPECT_TRUE(res->get_header_value("Set-Cookie").empty()) << tc.what;
    expect_security_headers(*res);
  }
  // No refused request reached the host.
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(HttpShellTest, TokenInTheAddressOpensThePageAndSetsAStrictCookie) {
  auto c = client();
  auto res = c.Get("/?token=" + shell_->token());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("QUOX Config"), std::string::npos);
  expect_security_headers(*res);
  std::string cookie = res->get_header_value("Set-Cookie");
  ASSERT_EQ(cookie.rfind("quox_token=", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  // Browsers hand a host's cookies to all its ports: the cookie is not the token.
  const std::string secret = cookie.substr(std::strlen("quox_token="), cookie.find(';') - std::strlen("quox_token="));
  EXPECT_GE(secret.size(), 32u);
  EXPECT_EQ(cookie.find(shell_->token()), std::string::npos) << cookie;

  // The page's assets and event stream then load with the cookie alone...
  auto asset = client().Get("/js/app.js", {{"Cookie", "other=1; quox_token=" + secret}});
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->status, 200);
  EXPECT_EQ(asset->body, "window.ok = true;");
  // ...but it never acts on units, and the token itself is no cookie.
  auto act = client().Post("/api/call", {{"Cookie", "quox_token=" + secret}, {"X-Quox-Token", secret}},
                           R"({"op":"echo","args":[]})", "application/json");
  ASSERT_TRUE(act);
  EXPECT_EQ(act->status, 401);
  auto token_cookie = client().Get("/js/app.js", {{"Cookie", "quox_token=" + shell_->token()}});
  ASSERT_TRUE(token_cookie);
  EXPECT_EQ(token_cookie->status, 401);
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(HttpShellTest, OnlyThePageItselfAndAddressesTheUserOpensAreServed) {
  // Pages on other ports of this host are "same-site" to a browser.
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 200}, {"none", 200}, {"same-origin", 200}, {"same-site", 403}, {"cross-site", 403}};
  // An absent header and "none" count as the user opening the address. Only "same-origin" is also
  // allowed.
  for (const auto& [site, status] : cases) {
    httplib::Headers headers = with_token();
    if (!site.empty()) headers.emplace("Sec-Fetch-Site", site);
    auto res = call(Json{{"op", "echo"}, {"args", Json::array()}}, headers);
    ASSERT_TRUE(res) << site;
    EXPECT_EQ(res->status, status) << "Sec-Fetch-Site: " << site;
  }
}

TEST_F(HttpShellTest, ForeignHostOrOriginIsRefusedEvenWithTheToken) {
  const std::string self = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string host;
    std::string origin;  // empty: no Origin header
    int status;
  };
  const std::vector<Case> cases = {
      {self, "", 200},
      {self, "http://" + self, 200},
      // DNS rebinding: an attacker's name resolving to 127.0.0.1.
      {"evil.example:" + std::to_string(port_), "", 403},
      {"evil.example", "", 403},
      {"127.0.0.1:" + std::to_string(port_ + 1), "", 403},
      {"", "", 403},
      // Cross-site requests from another page in the same browser.
      {self, "http://evil.example", 403},
      {self, "null", 403},
      {self, "https://" + self, 403},
      {self, "http://" + self + ".evil.example", 403},
  };
  // Every case is sent both as a call and as a page load with the same Host and Origin, and each
  // must reach the same status.
  for (const auto& tc : cases) {
    httplib::Headers headers = with_token({{"Host", tc.host}});
    if (!tc.origin.empty()) headers.emplace("Origin", tc.origin);
    auto res = call(Json{{"op", "echo"}, {"args", Json::array()}}, headers);
    ASSERT_TRUE(res) << tc.host << " " << tc.origin;
    EXPECT_EQ(res->status, tc.status) << "Host " << tc.host << ", Origin " << tc.origin;

    auto page = client().Get("/?token=" + shell_->token(), headers);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, tc.status) << "page: Host " << tc.host << ", Origin " << tc.origin;
  }
  // Only the two allowed cases reach the host. Page loads never invoke an operation.
  EXPECT_EQ(calls_.load(), 2);
}

TEST_F(HttpShellTest, OperationCallRoundTripsItsArgumentsAndResult) {
  // Covers text, an integer, a float, null, an object holding non-ASCII text and a nested array.
  // The echo must return all of them unchanged.
  Json args = Json::array({"192.168.1.20", 6601, 1.5, nullptr, Json{{"k", "\u00e9"}}, Json::array({true})});
  auto res = call(Json{{"op", "echo"}, {"args", args}}, with_token());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  Json answer = Json::parse(res->body);
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["op"], "echo");
  EXPECT_EQ(answer["args"], args);
  // Non-ASCII text travels escaped, so no charset question arises.
  EXPECT_NE(res->body.find("\\u00e9"), std::string::npos) << res->body;
}

TEST_F(HttpShellTest, MalformedAndRefusedCallsAreClientErrors) {
  struct Case {
    const char* what;
    std::string body;
    std::string type;
    int status;
  };
  const std::vector<Case> cases = {
      {"unknown operation", R"({"op":"_private","args":[]})", "application/json", 400},
      {"not JSON", "op=echo", "application/json", 400},
      // Refused while parsing, beyond the call depth (the fixture's body cap
      // keeps this one small; the parser is the one that refuses any depth).
      {"arguments nested 1,500 deep",
       R"({"op":"echo","args":[)" + std::string(1500, '[') + std::string(1500, ']') + "]}", "application/json",
       400},
      {"op missing", R"({"args":[]})", "application/json", 400},
      {"op not a text", R"({"op":5})", "application/json", 400},
      // A form post from another site could not set this type.
      {"form content type", R"({"op":"echo","args":[]})", "application/x-www-form-urlencoded", 415},
  };
  for (const auto& tc : cases) {
    // Each body goes out with its own content type. Every failure must still be a JSON object with
    // success false.
    auto res = client().Post("/api/call", with_token(), tc.body, tc.type.c_str());
    ASSERT_TRUE(res) << tc.what;
    EXPECT_EQ(res->status, tc.status) << tc.what << ": " << res->body;
    Json answer = Json::parse(res->body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << tc.what;
    EXPECT_EQ(answer["success"], false) << tc.what;
  }
  // The registry refusal is the only case that calls invoke. Parse, shape and type failures are
  // answered before it.
  EXPECT_EQ(calls_.load(), 1);  // only the unknown name reached the registry
}

TEST_F(HttpShellTest, UploadIsStoredPrivatelyAndAnsweredAsTheFileDialog) {
  const std::string image(1000, '\x5a');
  // The name is percent-encoded and carries parent-directory steps. The expected stored name,
  // "quox_fw.gbl", shows only the last part kept and the space replaced by '_'.
  auto res = client().Post("/api/upload", with_token({{"X-File-Name", "..%2F..%2Fetc%2Fquox%20fw.gbl"}}), image,
                           "application/octet-stream");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  Json answer = Json::parse(res->body);
  ASSERT_EQ(answer["success"], true) << answer.dump();
  std::string path = answer["file_path"];
  EXPECT_EQ(answer["file_name"], "quox_fw.gbl");
  // The upload is answered as the file dialog operation, with the stored path, its base name and
  // its size in bytes.
  EXPECT_EQ(answer["file_size"], image.size());

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file is readable only by its owner, and the directory two levels above it is private to
  // the owner (0700).
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(path).parent_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), image);

  // Outside an upload the browser has no dialog to show: the call is a cancel.
  auto plain = call(Json{{"op", "select_local_firmware_file"}, {"args", Json::array()}}, with_token());
  ASSERT_TRUE(plain);
  EXPECT_EQ(Json::parse(plain->body), (Json{{"success", false}, {"cancelled", true}}));

  // Uploads go when the shell stops.
  shell_->stop();
  // Stored uploads are removed by stop(), not by the fixture's teardown.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(HttpShellTest, OversizedUploadIsRefusedAndNotStored) {
  // ASSERT_TRUE(res) demands a real 413 answer, not a dropped connection, for both one byte over
  // and four times the cap.
  for (std::size_t size : {kMaxUpload + 1, 4 * kMaxUpload}) {
    auto res = client().Post("/api/upload", with_token({{"X-File-Name", "big.gbl"}}), std::string(size, 'x'),
                             "application/octet-stream");
    ASSERT_TRUE(res) << size << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 413) << size;
  }
  // The largest allowed image still passes.
  auto res = client().Post("/api/upload", with_token({{"X-File-Name", "edge.gbl"}}), std::string(kMaxUpload, 'x'),
                           "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  // Only the upload at exactly the cap reached the host, through the dialog operation. The
  // oversized ones stored nothing and called nothing.
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(HttpShellTest, AnUploadNameCutToItsLastCharactersNeverStartsWithADot) {
  struct Case {
    std::string raw;
    std::string stored;
  };
  // Names are cut to their last 120 characters, then leading dots are stripped. For example, 50
  // 'a' + '.' + 119 'b' is 170 characters. Its last 120 are '.' followed by 119 'b', which leaves
  // 119 'b'. In the third case, 224 characters cut to 120 leave 111 dots before "image.gbl", and
  // those dots go.
  const std::vector<Case> cases = {
      // The cut lands on a dot: the name would be hidden.
      {std::string(50, 'a') + "." + std::string(119, 'b'), std::string(119, 'b')},
      {"dir/" + std::string(200, '.') + "gbl", "gbl"},
      {std::string(100, 'x') + std::string(115, '.') + "image.gbl", "image.gbl"},
      // Nothing but dots is no name at all.
      {std::string(300, '.'), "firmware.gbl"},
      // A name within the length keeps its inner dots.
      {"..hidden.v1.gbl", "hidden.v1.gbl"},
  };
  for (const auto& tc : cases) {
    auto res = client().Post("/api/upload", with_token({{"X-File-Name", tc.raw}}), std::string(10, 'z'),
                             "application/octet-stream");
    ASSERT_TRUE(res) << tc.raw;
    ASSERT_EQ(res->status, 200) << res->body;
    const std::string name = Json::parse(res->body)["file_name"];
    EXPECT_EQ(name, tc.stored) << tc.raw;
    // Whatever the input, the stored name never begins with a dot and never exceeds 120
    // characters.
    EXPECT_NE(name.front(), '.') << tc.raw;
    EXPECT_LE(name.size(), 120u) << tc.raw;
  }
}

TEST_F(HttpShellTest, NothingOutsideThePageFolderIsServed) {
  const fs::path outside = web_.string() + "-outside";
  fs::create_directories(outside);
  std::ofstream(outside / "secret.txt") << "not for the page";
  // A symlink inside the web root leading outside it. Following it must give 404, not the file's
  // contents.
  fs::create_symlink(outside / "secret.txt", web_ / "link.txt");
  const std::string name = outside.filename().string();
  const std::vector<std::pair<std::string, int>> cases = {
      {"/", 200},
      {"/js/app.js", 200},
      {"/link.txt", 404},
      {"/%2e%2e/" + name + "/secret.txt", 404},
      {"/js/..%2f..%2f" + name + "%2fsecret.txt", 404},
      {"/js", 404},
      {"/no-such-file.js", 404},
  };
  auto c = client();
  // Without this the client would re-encode the '%' signs, and the encoded ".." steps would not
  // reach the server as written.
  c.set_url_encode(false);
  for (const auto& [path, status] : cases) {
    auto res = c.Get(path, with_token());
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, status) << path;
    // Besides the status, no answer may contain the outside file's text.
    EXPECT_EQ(res->body.find("not for the page"), std::string::npos) << path;
  }
  fs::remove_all(outside);
}

TEST_F(HttpShellTest, TheBrowsersIconRequestIsAnsweredWithoutAnError) {
  // No token is sent, yet the icon request gets an empty 204 rather than a 401.
  auto res = client().Get("/favicon.ico");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_TRUE(res->body.empty());
  // The address checks still come first.
  auto foreign = client().Get("/favicon.ico", {{"Host", "evil.example:" + std::to_string(port_)}});
  ASSERT_TRUE(foreign);
  // A foreign Host is still refused with 403 before the icon rule applies.
  EXPECT_EQ(foreign->status, 403);
  // A page directory with an icon serves it.
  std::ofstream(web_ / "favicon.ico") << "ICON";
  auto icon = client().Get("/favicon.ico");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(icon->body, "ICON");
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(HttpShellTest, OneRawRequestCanBeFedThroughASocketPair) {
  // The seam for fuzzing: a request written to one end of a socketpair whose
  // other end the shell serves like any client.
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string request;
    std::string status_line;
    bool half_close = false;  // the writer's end shut after the request
  };
  const std::vector<Case> cases = {
      {"GET /?token=" + shell_->token() + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200"},
      {"GET /js/app.js?token=" + shell_->token() + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 200",
       true},
      {"POST /api/call HTTP/1.1\r\nHost: " + host + "\r\nX-Quox-Token: " + shell_->token() +
           "\r\nContent-Type: application/json\r\nContent-Length: 25\r\nConnection: close\r\n\r\n"
           R"({"op":"echo","args":[7]})" "\n",
       "HTTP/1.1 200"},
      {"GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n", "HTTP/1.1 401"},
      // Not HTTP at all: closed, with no answer or a 400.
      {"GARBAGE\r\n\r\n", ""},
  };
  for (const auto& tc : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Served with the default address. The test keeps the other end, writes the raw request into
    // it and reads the answer back.
    shell_->serve_socket(fds[0]);
    // The whole request must go in one write. A short write fails the case instead of sending half
    // a request.
    ASSERT_EQ(::write(fds[1], tc.request.data(), tc.request.size()), static_cast<ssize_t>(tc.request.size()));
    // The second request has no "Connection: close". Shutting the write side lets the server end
    // the exchange instead of waiting for another request.
    if (tc.half_close) ::shutdown(fds[1], SHUT_WR);
    std::string answer;
    char buf[4096];
    for (;;) {
      pollfd p{fds[1], POLLIN, 0};
      // Reading ends at the server's close or after 10 s of silence, whichever comes first.
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::read(fds[1], buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
    if (tc.status_line.empty()) {
      // For bytes that are not HTTP, either no answer or a 400 is accepted.
      EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 400", 0) == 0) << tc.request << "\n->\n" << answer;
    } else {
      EXPECT_EQ(answer.rfind(tc.status_line, 0), 0u) << tc.request << "\n->\n" << answer;
    }
  }
  // Only the echo call reaches the host. The page, asset, 401 and garbage cases call nothing.
  EXPECT_EQ(calls_.load(), 1);
}

namespace {

/// Reads an event stream and hands each event's data to `on_event` until it says stop.
class EventReader {
 public:
  // The stream is read on its own thread. Data arrives in chunks, is split on blank lines, and
  // each "data: " block is parsed and handed on. Returning false from on_event, or the 30 s read
  // timeout, ends the request.
  EventReader(int port, const std::string& token, std::function<bool(const Json&)> on_event)
      : client_("127.0.0.1", port) {
    client_.set_read_timeout(30, 0);
    thread_ = std::thread([this, token, on_event = std::move(on_event)] {
      std::string buffer;
      auto res = client_.Get("/api/events?token=" + token, [&](const char* data, std::size_t len) {
        buffer.append(data, len);
        std::size_t end;
        // A block may be split across chunks, so text after the last blank line stays in buffer
        // until the next chunk completes it.
        while ((end = buffer.find("\n\n")) != std::string::npos) {
          std::string block = buffer.substr(0, end);
          buffer.erase(0, end + 2);
          // Blocks that are not data, such as the stream's opening "retry:" line, are skipped.
          if (block.rfind("data: ", 0) != 0) continue;
          // Parsed without exceptions. A malformed block becomes a discarded value and is still
          // recorded.
          Json event = Json::parse(block.substr(6), nullptr, false);
          {
            std::lock_guard lock(mutex_);
            // Recorded under the lock before the callback runs, because events() may be called
            // from the test thread meanwhile.
            events_.push_back(event);
          }
          // Returning false from the receiver aborts the GET, and the thread then records the
          // status and finishes.
          if (!on_event(event)) return false;
        }
        return true;
      });
      status_ = res ? res->status : -1;
      done_.set_value();
    });
  }
  ~EventReader() {
    // Joins when wait() was never called. After wait() the thread is no longer joinable, so there
    // is no second join.
    if (thread_.joinable()) thread_.join();
  }
  void wait() {
    // Blocks until the reader thread has set the promise, then joins it.
    done_.get_future().wait();
    thread_.join();
  }
  std::vector<Json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int status() const { return status_; }

 private:
  httplib::Client client_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Json> events_;
  std::promise<void> done_;
  int status_ = 0;
};

}  // namespace

TEST_F(HttpShellTest, NotificationsReachTheEventStreamAsData) {
  // The page-loaded handler calls the start hooks, as the window does.
  shell_->set_page_loaded_handler([this] { quox_app::on_page_loaded(*shell_); });
  // The log text holds "</script>" and non-ASCII, so it must arrive as plain data, equal to what
  // was sent.
  const Json entry = {{"text", "boot: ok (1); </script> \u00e9"}, {"timestamp", 12.5}};
  EventReader reader(port_, shell_->token(), [&](const Json& event) {
    // The log notification is sent only once scanDevices has arrived, so exactly three events come
    // in order before the reader stops at onLogMessage.
    if (event.value("hook", "") == "scanDevices") shell_->notify("onLogMessage", entry);
    return event.value("hook", "") != "onLogMessage";
  });
  reader.wait();
  std::vector<Json> events = reader.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (Json{{"hook", "startApp"}, {"payload", nullptr}}));
  EXPECT_EQ(events[1], (Json{{"hook", "scanDevices"}, {"payload", nullptr}}));
  EXPECT_EQ(events[2]["hook"], "onLogMessage");
  EXPECT_EQ(events[2]["payload"], entry);
}

TEST_F(HttpShellTest, StartHooksGoOnlyToThePageThatJustLoaded) {
  // startApp is sent from the page-loaded handler through the same notify used for broadcasts.
  shell_->set_page_loaded_handler([this] { shell_->notify("startApp", nullptr); });
  std::promise<void> first_started;
  EventReader first(port_, shell_->token(), [&](const Json& event) {
    if (event["hook"] == "startApp") first_started.set_value();
    return event["hook"] != "onOtaProgress";
  });
  // Waiting makes sure the first reader is subscribed and started before the second stream opens.
  first_started.get_future().wait();
  EventReader second(port_, shell_->token(), [&](const Json& event) {
    if (event["hook"] == "startApp") {
      // Sent from outside the page-loaded handler, so both readers receive it. This ends both
      // readers.
      shell_->notify("onOtaProgress", Json{{"percent", 100}});
    }
    return event["hook"] != "onOtaProgress";
  });
  first.wait();
  second.wait();
  auto hooks = [](const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["hook"]);
    return out;
  };
  // The first reader never sees the second page's startApp. The start hook reached only the page
  // that had just loaded, while onOtaProgress reached both.
  EXPECT_EQ(hooks(first.events()), (std::vector<std::string>{"startApp", "onOtaProgress"}));
  EXPECT_EQ(hooks(second.events()), (std::vector<std::string>{"startApp", "onOtaProgress"}));
}

TEST(BindAddress, Parses) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    int port;
  };
  // A bare number is a port and a bare address gets port 8765. An empty host and "localhost"
  // become 127.0.0.1. Ports beyond 0..65535, named ports, other host names, IPv6 and empty text
  // are errors.
  const std::vector<Case> cases = {
      {"127.0.0.1:9000", true, "127.0.0.1", 9000},
      {"0.0.0.0:8080", true, "0.0.0.0", 8080},
      {":0", true, "127.0.0.1", 0},
      {"9001", true, "127.0.0.1", 9001},
      {"192.168.1.5", true, "192.168.1.5", 8765},
      {"localhost:7000", true, "127.0.0.1", 7000},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"127.0.0.1:http", false, "", 0},
      {"example.com:80", false, "", 0},
      {"[::1]:80", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& tc : cases) {
    HttpShellOptions options;
    auto error = quox_app::parse_bind_address(tc.text, options);
    // parse_bind_address returns an error text on failure. Options are checked only when it
    // succeeds.
    EXPECT_EQ(!error.has_value(), tc.ok) << tc.text << ": " << error.value_or("");
    if (tc.ok && !error) {
      EXPECT_EQ(options.bind_host, tc.host) << tc.text;
      EXPECT_EQ(options.port, tc.port) << tc.text;
    }
  }
}

namespace {

/// quox-config --serve as a child process with its standard output and error piped.
class ServeProcess {
 public:
  explicit ServeProcess(std::vector<std::string> args) {
    // The child gets its own HOME and XDG_CONFIG_HOME under a temporary folder, so its settings
    // stay apart from the user's.
    home_ = fs::temp_directory_path() / ("quox-serve-" + std::to_string(::getpid()));
    fs::create_directories(home_);
    std::vector<std::string> command = {QUOX_CONFIG_BIN, "--serve", "--settings", (home_ / "settings.json").string()};
    command.insert(command.end(), args.begin(), args.end());
    child_ = std::make_unique<quox::test::ChildProcess>(
        std::move(command), quox::test::ChildProcess::Stdout | quox::test::ChildProcess::Stderr,
        std::map<std::string, std::string>{{"HOME", home_.string()},
                                           {"XDG_CONFIG_HOME", (home_ / "config").string()}});
  }
  ~ServeProcess() {
    child_.reset();  // the program first, so nothing writes into the folder being removed
    fs::remove_all(home_);
  }

  /// Reads standard output until a whole line is there; empty at end or after 20 s.
  std::string first_line() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Stops at the first newline, at end of output, or at the 20 s deadline. Without a newline,
    // everything read so far is returned.
    while (out_text_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (!read_some(child_->out_fd(), out_text_, deadline)) break;
    }
    return out_text_.substr(0, out_text_.find('\n'));
  }

  /// Stops the program (SIGTERM, or waits for it to end by itself) and collects
  /// the rest of both streams. Returns the exit status, or -1 when it was killed.
  int finish(bool terminate) {
    // Without terminate, the program is expected to exit by itself, as it does on a bad bind
    // address.
    if (terminate) child_->signal(SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Standard output is drained to its end before standard error. Both share one 20 s deadline.
    while (read_some(child_->out_fd(), out_text_, deadline)) {
    }
    while (read_some(child_->err_fd(), err_text_, deadline)) {
    }
    const int status = child_->wait();
    // A program ended by a signal, rather than by exiting, gives -1 here.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

 private:
  static bool read_some(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Returns false at the deadline, on a poll timeout or error, and at end of stream or a read
    // error. Callers stop reading on any of these.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  fs::path home_;
  std::unique_ptr<quox::test::ChildProcess> child_;
  std::string out_text_;
  std::string err_text_;
};

std::size_t occurrences(const std::string& text, const std::string& word) {
  std::size_t count = 0;
  // The search resumes one character after each match, so overlapping matches are counted too.
  for (std::size_t pos = text.find(word); pos != std::string::npos; pos = text.find(word, pos + 1)) ++count;
  return count;
}

}  // namespace

TEST(ServeProgram, PrintsOneUrlServesThePageAndNeverLogsTheToken) {
  ServeProcess serve({"--bind", "127.0.0.1:0", "--debug"});
  std::string line = serve.first_line();
  auto at = line.find("http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << line;
  std::string url = line.substr(at);
  std::string token = url.substr(url.find("?token=") + 7);
  int port = std::stoi(url.substr(17, url.find('/', 17) - 17));
  ASSERT_GT(port, 0);
  ASSERT_GE(token.size(), 32u);

  httplib::Client c("127.0.0.1", port);
  auto refused = c.Get("/?token=" + std::string(token.size(), 'f'));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto foreign = c.Get("/?token=" + token, {{"Host", "rebound.example:" + std::to_string(port)}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  auto page = c.Get("/?token=" + token);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The program serves its own page, which loads js/transport.js, not the test's web root.
  EXPECT_NE(page->body.find("js/transport.js"), std::string::npos);
  auto info = c.Post("/api/call", {{"X-Quox-Token", token}}, R"({"op":"get_app_info","args":[]})", "application/json");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_TRUE(Json::parse(info->body).contains("app_version")) << info->body;

  EXPECT_EQ(serve.finish(/*terminate=*/true), 0);
  // With --debug on, the token still appears exactly once in standard output (the printed URL) and
  // never in standard error.
  EXPECT_EQ(occurrences(serve.out(), token), 1u) << serve.out();
  EXPECT_EQ(occurrences(serve.err(), token), 0u) << serve.err();
  // The refusals were logged (so the absence of the token above means something).
  EXPECT_NE(serve.err().find("Refused"), std::string::npos) << serve.err();
}

TEST(ServeProgram, RefusesABadBindAddress) {
  for (const char* bind : {"127.0.0.1:70000", "not-an-address:80"}) {
    ServeProcess serve({"--bind", bind});
    // Both a port above 65535 and a host name that is neither an address nor localhost end the
    // program with status 2, before any URL is printed.
    EXPECT_EQ(serve.finish(/*terminate=*/false), 2) << bind;
    EXPECT_EQ(serve.out().find("token="), std::string::npos) << bind;
    EXPECT_NE(serve.err().find("Bind"), std::string::npos) << bind << ": " << serve.err();
  }
}
