#pragma once
// The browser shell's inside, shared by its three files:
//   http_access.cpp   who may come in: the Host/Origin guard, the token, and the
//                     limits on connections (their number, their deadlines)
//   http_events.cpp   the event stream that carries the host's notifications
//   http_shell.cpp    the server: start and stop, the routes, operation calls,
//                     uploads and the page's files, and the --serve entry
// Only these files include it.
#include <microhttpd.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/host/log.h"
#include "app/host/page_message.h"
#include "app/shells/call_lanes.h"
#include "app/shells/http/http_shell.h"
#include "app/shells/page_call.h"

namespace quox_app {
namespace http {

inline const Logger logger("http_shell");

inline constexpr const char* TOKEN_HEADER = "X-Quox-Token";
inline constexpr const char* TOKEN_COOKIE = "quox_token";
// Pages that stop reading must not make the host hoard their events.
inline constexpr std::size_t MAX_QUEUED_EVENTS = 4096;
// A comment line on an idle stream lets a gone browser be noticed by the failed write.
inline constexpr auto KEEP_ALIVE_INTERVAL = std::chrono::seconds(15);
// What one connection may hold while it reads a request: the request line, the
// headers and the read buffer share it, so it bounds their size (and with it
// their number); a request that does not fit is answered 431 and closed.
inline constexpr std::size_t CONNECTION_MEMORY = 64 * 1024;
// Far more than any browser sends (about 20); checked once the headers are in.
inline constexpr std::size_t MAX_HEADER_COUNT = 100;
// An authenticated connection with no request on its way is closed after this
// long without traffic (a browser simply opens another one).
inline constexpr unsigned IDLE_TIMEOUT_SECONDS = 60;
// How often the deadlines are checked, and so how late a connection may close.
inline constexpr auto DEADLINE_CHECK_INTERVAL = std::chrono::milliseconds(200);
// Lanes of the work that is not yet, or never, an operation: reading a call's
// body, and the page-loaded handler.
inline constexpr const char* INTAKE_LANE = "call intake";
inline constexpr const char* PAGE_LOADED_LANE = "page loaded";
// An upload runs in the lane of the operation it answers as.
inline constexpr const char* UPLOAD_LANE = "select_local_firmware_file";
inline constexpr const char* NO_THREAD = "Cannot start the call: no thread available";

/// A random secret of 32 bytes as 64 hex digits, from the system's random source.
std::string make_token();
bool is_ipv4_literal(const std::string& text);

using Clock = std::chrono::steady_clock;
inline constexpr Clock::time_point NO_DEADLINE = Clock::time_point::max();

/// One open event stream.
struct Subscriber {
  std::deque<std::string> queue;  // event texts, oldest first
  std::string out;                // taken from the queue, not yet written
  MHD_Connection* connection = nullptr;
  int fd = -1;                    // its socket, watched for the browser leaving
  bool started = false;           // the retry line has been written
  bool gone = false;              // the browser has closed its end
  bool suspended = false;         // waits for an event; only then may it be resumed
  bool keep_alive_due = false;
  bool closed = false;
};

/// One client connection (libmicrohttpd's socket context).
struct Conn {
  int fd = -1;
  std::string address;
  Clock::time_point deadline = NO_DEADLINE;
  bool trusted = false;  // has sent a request with the token
  bool closing = false;  // shut down here; the loop closes it at its next turn
  std::list<Conn*>::iterator untrusted_pos;
  bool in_untrusted = false;
};

/// One request with a body (libmicrohttpd's request context).
struct Request {
  enum class Kind { Call, Upload } kind = Kind::Call;
  std::string body;
  std::string file_name;
  bool json = false;       // sent as application/json
  bool too_large = false;  // the body went past the cap and is being discarded
  bool running = false;    // handed to a worker; the connection is suspended
  bool ready = false;      // the worker's answer is in
  unsigned status = 0;
  std::string answer;
};

}  // namespace http

struct HttpShell::Impl {
  HttpShellOptions options;
  Invoke invoke;
  std::string token = http::make_token();
  // What the cookie carries: it opens the page's files and its event stream only.
  // Browsers send a host's cookies to every port of it, so the cookie must not be
  // the token that acts on units.
  std::string page_secret = http::make_token();
  MHD_Daemon* daemon = nullptr;
  std::unique_ptr<CallLanes> lanes;
  std::thread timer;
  int bound_port = 0;

  mutable std::mutex mutex;  // guards everything below
  std::condition_variable timer_wake;
  std::condition_variable resumed;
  std::list<std::shared_ptr<http::Subscriber>> subscribers;
  std::unordered_set<http::Conn*> conns;
  std::list<http::Conn*> untrusted;  // connections without the token yet, oldest first
  unsigned resumes_in_flight = 0;
  bool started = false;
  bool stopping = false;
  bool timer_stop = false;
  std::function<void()> page_loaded;
  std::vector<std::function<void()>> closed_handlers;
  std::filesystem::path upload_dir;
  unsigned upload_count = 0;

  // Set on a worker thread while it runs the page-loaded handler or the file
  // dialog's operation for one upload; tagged with the shell they belong to.
  static thread_local Impl* t_owner;
  static thread_local http::Subscriber* t_target;
  static thread_local const std::string* t_upload;

  std::string authority() const;
  /// DNS rebinding guard: a browser sends the name it resolved in Host, so only the
  /// address we serve is accepted. Listening on every interface, any IPv4 literal
  /// with our port is fine: no name lookup is involved.
  bool host_allowed(const std::string& host) const;

  // -- Event streams ---------------------------------------------------------

  void enqueue(http::Subscriber& sub, std::string text);
  /// Takes a waiting stream out of its wait; the caller holds the lock and then
  /// calls resume() without it.
  void wake_locked(http::Subscriber& sub, std::vector<MHD_Connection*>& out);
  void resume(const std::vector<MHD_Connection*>& connections);
  void publish(const HookEvent& event, http::Subscriber* only);

  struct EventStream {
    Impl* shell;
    std::shared_ptr<http::Subscriber> sub;
  };

  /// Writes what the stream has; with nothing to write the connection waits,
  /// suspended, until publish() or the keep-alive timer resumes it.
  static ssize_t read_events(void* cls, uint64_t, char* buf, size_t max);
  static void free_events(void* cls);

  // -- Connections and their limits -----------------------------------------

  /// Closes a connection from outside the loop: shutting the socket makes the loop
  /// read its end and close it. The descriptor stays ours until the loop reports
  /// the connection closed, which needs this lock.
  void close_locked(http::Conn& conn, const char* why);
  void trust_locked(http::Conn& conn);
  static http::Conn* conn_of(MHD_Connection* c);
  void set_deadline(MHD_Connection* c, http::Clock::time_point deadline);
  static void on_connection(void* cls, MHD_Connection* c, void** context, MHD_ConnectionNotificationCode code);
  /// A new connection has until the deadline to show the token. Beyond the number
  /// of such connections allowed, from its address or in all, the oldest goes: a
  /// flood cannot keep out a client that sends its request at once.
  void connection_started(http::Conn& conn);
  /// A later request on an authenticated connection starts its own deadline.
  static void* on_uri(void* cls, const char*, MHD_Connection* c);
  static void on_completed(void* cls, MHD_Connection* c, void** context, MHD_RequestTerminationCode);
  /// Checks the deadlines, ends the streams whose browser has left and keeps the
  /// others alive, until stopped.
  void run_timer();
  static void log_mhd(void* cls, const char* format, va_list args);

  // -- Answers ---------------------------------------------------------------

  static void add_security_headers(MHD_Response* res);
  static MHD_Result send(MHD_Connection* c, MHD_Response* res, unsigned status, const char* type, bool close,
                         const std::string& cookie = {});
  static MHD_Result send_text(MHD_Connection* c, unsigned status, const std::string& body, const char* type,
                              bool close = false);
  /// A refusal: the connection closes after it, so nothing it sent on is read.
  static MHD_Result refuse(MHD_Connection* c, unsigned status, const char* text);
  static MHD_Result send_json(MHD_Connection* c, unsigned status, const Json& value, bool close = false);

  // -- Requests --------------------------------------------------------------

  static MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                               const char* upload, size_t* upload_size, void** context);
  static std::string header(MHD_Connection* c, const char* name);
  /// Called once the headers are in: the guard, then the route.
  MHD_Result begin_request(MHD_Connection* c, const std::string& url, const std::string& method, void** context);
  MHD_Result dispatch(MHD_Connection* c, http::Request* r);
  bool shutting_down() const;
  /// On a worker: reads the request and queues it in the lane of its operation.
  void take_request(MHD_Connection* c, http::Request* r);
  /// Stores the answer of the request and resumes its connection.
  void answer_request(MHD_Connection* c, http::Request* r, const std::pair<unsigned, Json>& answer);
  std::pair<unsigned, Json> handle_call(const PageCall& call);
  /// Writes the image into a directory of its own inside the private upload
  /// directory; only this user can read it, and a name can never clash or escape.
  std::string save_upload(const std::string& raw_name, const std::string& data);
  std::pair<unsigned, Json> handle_upload(const http::Request& r);
  MHD_Result open_event_stream(MHD_Connection* c, const std::string& cookie);
  /// The page file that `url` names (find_page_file), or nothing.
  std::optional<std::filesystem::path> page_file(const std::string& url) const;
  MHD_Result serve_file(MHD_Connection* c, const std::string& url, const std::string& cookie);
  /// Browsers ask for it by themselves: the page directory's icon, else nothing,
  /// rather than an error in the console.
  MHD_Result serve_favicon(MHD_Connection* c);
};

}  // namespace quox_app
