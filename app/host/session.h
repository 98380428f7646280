#pragma once
// Session: the connection to the unit the page works with, the queries over it
// and the unit's log lines. It owns the active client and what is known about
// it; the other parts borrow the client through it and never keep it.
//
// Fields read without the connection lock are Guarded (one short lock per
// load/store) or atomic; the others are written only under `_conn_lock`.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/host/guarded.h"
#include "app/host/json.h"
#include "app/host/page_link.h"
#include "quox/client.h"
#include "quox/models.h"

namespace quox_app {

/// The log history keeps at most this many lines.
inline constexpr size_t MAX_LOG_HISTORY = 2000;

class Session {
 public:
  /// Whether a restart holds the connection (it may not change meanwhile).
  using RestartingCheck = std::function<bool()>;
  /// Records a unit after a successful connection (host, port, its status).
  using Remember = std::function<void(const std::string&, int, const quox::BridgeStatus&)>;

  Session(PageLink& page, RestartingCheck restarting, Remember remember);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Json connect_bridge(const Json& host, const Json& port = quox::DEFAULT_MGMT_PORT, const Json& timeout = 1.5);
  Json disconnect_bridge();
  Json get_status();
  Json get_telemetry(const Json& reset_watermarks = false);
  Json get_config();
  Json ping();
  Json get_logs();
  Json clear_logs();

  /// Closes the active client so that its reader no longer calls in.
  void close();

  /// Log callback of every client that connect_bridge makes (runs on its reader).
  void _on_log_received(const std::string& text);

  Guarded<std::shared_ptr<quox::BridgeClient>> active_client;      // changed under _conn_lock
  Guarded<std::shared_ptr<const quox::BridgeStatus>> active_status;
  std::string active_host;                                          // _conn_lock
  int active_port = quox::DEFAULT_MGMT_PORT;                        // _conn_lock
  /// The online image last fetched for the active unit; dropped with the connection.
  Guarded<std::shared_ptr<const quox::Bytes>> cached_online_gbl;   // changed under _conn_lock
  std::recursive_mutex _conn_lock;
  std::atomic<std::uint64_t> _conn_generation{0};                   // changed under _conn_lock

  std::mutex _log_lock;
  std::deque<std::string> log_history;                              // _log_lock

 private:
  PageLink& page_;
  RestartingCheck restarting_;
  Remember remember_;
};

}  // namespace quox_app
