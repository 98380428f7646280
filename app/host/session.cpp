// Session: connection, queries and the unit log.
#include "app/host/session.h"
#include "app/host/error_codes.h"
#include "app/host/orphan_guard.h"

#include <chrono>
#include <exception>
#include <stdexcept>

#include "app/host/page_args.h"
#include "app/host/result.h"
#include "app/host/unit_records.h"
#include "quox/exceptions.h"

namespace quox_app {
namespace {

// Seconds since the epoch as a double, with the fractional part kept; it stamps each log entry
// sent to the page.
double unix_time_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

Session::Session(PageLink& page, RestartingCheck restarting, Remember remember)
    : page_(page), restarting_(std::move(restarting)), remember_(std::move(remember)) {}

void Session::close() {
  // exchange swaps in null in one step, so only one caller gets the client to close; host, status
  // and generation are left as they were.
  if (auto client = active_client.exchange(nullptr)) client->close();
}

// ---- Connection ----------------------------------------------------------------------

Json Session::connect_bridge(const Json& host_arg, const Json& port_arg,
                                    const Json& timeout_arg) {
  // Each argument's type is checked before any lock is taken; a wrong type answers with the
  // connection error code and names the argument.
  const auto host = arg_text(host_arg);
  if (!host) return bad_argument(errors::CONNECTION_ERROR.code, "host", "a text");
  const auto port = arg_int(port_arg);
  if (!port) return bad_argument(errors::CONNECTION_ERROR.code, "port", "an integer");
  const auto timeout = arg_number(timeout_arg);
  if (!timeout) return bad_argument(errors::CONNECTION_ERROR.code, "timeout", "a number of seconds");

  // Held to the end, network calls included, so disconnect_bridge and a starting restart wait for
  // this attempt; queries load active_client without this lock.
  std::lock_guard conn(_conn_lock);
  // While a restart holds the connection it must not change, so this refusal comes before any
  // range check.
  if (restarting_ && restarting_())
    return error_result(errors::RESTART_HOLDS_CONNECTION);

  // Port 0 is accepted; the negated comparison on the timeout also rejects NaN, so only values in
  // (0, 3600] pass.
  if (*port < 0 || *port > 65535)
    return error_result(errors::CONNECTION_ERROR, {"port must be 0-65535"});
  if (!(*timeout > 0) || *timeout > 3600)
    return error_result(errors::CONNECTION_ERROR, {"timeout must be above 0 and at most 3600 seconds"});

  // Reconnecting to the same host and port drops the old client first and advances the generation,
  // so a restart worker for it no longer sees it as current; a different unit's client stays up
  // until the new one is ready.
  if (auto current = active_client.load();
      current && active_host == *host && active_port == *port) {
    ++_conn_generation;
    current->close();
    active_client.store(nullptr);
    active_status.store(nullptr);
  }

  std::shared_ptr<quox::BridgeClient> client;
  std::optional<quox::BridgeStatus> status;
  Json config = nullptr;
  Json telemetry = nullptr;
  try {
    client = std::make_shared<quox::BridgeClient>(*host, static_cast<int>(*port), *timeout);
    // Log lines arrive on the client's reader thread and go to _on_log_received.
    client->set_log_callback([this](const std::string& line) { _on_log_received(line); });
    client->connect();
    status = client->get_status();
    // An empty optional means the unit answered no status in time, which differs from a thrown
    // failure.
    if (!status) {
      client->close();
      return error_result(no_status_error_text());
    }
    // A unit in recovery is not asked for its configuration, so config stays null; a get_config
    // failure otherwise fails the whole connection.
    if (!status->is_recovery()) {
      if (auto c = client->get_config()) config = nvm_config_to_dict(*c);
    }
    try {
      if (auto t = client->get_telemetry()) telemetry = telemetry_to_dict(*t);
    } catch (const quox::NetworkError&) {
      // Telemetry is a nicety: a connection that cannot deliver it still stands.
    }
  } catch (const std::exception& e) {
    // The half-made client is closed, and the exception's message becomes the "why" of the
    // connection error.
    if (client) client->close();
    return error_result(connection_error_text(e.what()));
  }

  // The previous client is closed only now, so a failed attempt leaves the old connection
  // standing.
  if (auto previous = active_client.load()) previous->close();

  // Advancing the generation marks clients from earlier connections as stale for a restart worker;
  // the cached online image belonged to the old unit.
  ++_conn_generation;
  active_client.store(client);
  active_host = *host;
  active_port = static_cast<int>(*port);
  active_status.store(std::make_shared<const quox::BridgeStatus>(*status));
  cached_online_gbl.store(nullptr);

  // remember_ runs only after success and with _conn_lock still held.
  if (remember_) remember_(*host, static_cast<int>(*port), *status);

  Json r = ok_result();
  r["host"] = *host;
  r["port"] = *port;
  r["status"] = status_to_dict(*status);
  r["config"] = std::move(config);
  r["telemetry"] = std::move(telemetry);
  return r;
}

Json Session::disconnect_bridge() {
  // The lock is recursive because the restart worker calls this while it already holds it; the
  // generation advances even when nothing was connected, and active_port is kept.
  std::lock_guard conn(_conn_lock);
  ++_conn_generation;
  if (auto client = active_client.exchange(nullptr)) client->close();
  active_status.store(nullptr);
  active_host.clear();
  cached_online_gbl.store(nullptr);
  return ok_result();
}

// ---- Queries ---------------------------------------------------------------------------

Json Session::get_status() {
  // The local shared_ptr keeps the client alive for the whole query, even if a disconnect replaces
  // active_client meanwhile.
  const auto client = active_client.load();
  if (!client) return error_result(errors::NOT_CONNECTED);
  OrphanGuard guard(*this, client);
  try {
    auto status = client->get_status();
    if (!status) return error_result(errors::STATUS_TIMEOUT);
    auto shared = std::make_shared<const quox::BridgeStatus>(std::move(*status));
    // The fresh status replaces the stored one, so get_config's recovery check works from the
    // latest answer.
    active_status.store(shared);
    Json r = ok_result();
    r["status"] = status_to_dict(*shared);
    return r;
  } catch (const std::exception& e) {
    return error_result(errors::STATUS_QUERY_FAILED, {e.what()});
  }
}

Json Session::get_telemetry(const Json& reset_watermarks_arg) {
  // The type check runs before the connection is looked at, so a bad argument is reported even
  // when not connected.
  const auto reset_watermarks = arg_bool(reset_watermarks_arg);
  if (!reset_watermarks) return bad_argument(errors::TELEMETRY_QUERY_FAILED.code, "reset_watermarks", "a boolean");
  const auto client = active_client.load();
  if (!client) return error_result(errors::NOT_CONNECTED);
  OrphanGuard guard(*this, client);
  try {
    auto telemetry = client->get_telemetry(*reset_watermarks);
    if (!telemetry) return error_result(errors::TELEMETRY_TIMEOUT);
    Json r = ok_result();
    r["telemetry"] = telemetry_to_dict(*telemetry);
    return r;
  } catch (const std::exception& e) {
    return error_result(errors::TELEMETRY_QUERY_FAILED, {e.what()});
  }
}

Json Session::get_config() {
  const auto client = active_client.load();
  if (!client) return error_result(errors::NOT_CONNECTED);
  // This uses the last stored status, not a fresh query; with no stored status the request goes
  // ahead.
  if (auto status = active_status.load(); status && status->is_recovery())
    return error_result(errors::NVM3_IN_RECOVERY);
  OrphanGuard guard(*this, client);
  try {
    auto config = client->get_config();
    if (!config) return error_result(errors::CONFIG_TIMEOUT);
    Json r = ok_result();
    r["config"] = nvm_config_to_dict(*config);
    return r;
  } catch (const std::exception& e) {
    return error_result(errors::CONFIG_QUERY_FAILED, {e.what()});
  }
}

Json Session::ping() {
  const auto client = active_client.load();
  if (!client) return error_result(errors::NOT_CONNECTED);
  OrphanGuard guard(*this, client);
  try {
    client->ping();
    return ok_result();
  } catch (const std::exception& e) {
    return error_result(errors::PING_FAILED, {e.what()});
  }
}

// ---- Unit log ----------------------------------------------------------------------------

void Session::_on_log_received(const std::string& text) {
  {
    std::lock_guard lock(_log_lock);
    // Trimming from the front keeps the newest MAX_LOG_HISTORY lines; the 2001st line pushes out
    // the first.
    log_history.push_back(text);
    while (log_history.size() > MAX_LOG_HISTORY) log_history.pop_front();
  }
  // The page is notified after the lock is released, so a slow page never holds up get_logs or
  // clear_logs.
  Json entry = Json::object();
  entry["text"] = text;
  entry["timestamp"] = unix_time_now();
  page_._notify_page("onLogMessage", entry);
}

Json Session::get_logs() {
  Json logs = Json::array();
  {
    std::lock_guard lock(_log_lock);
    // Copied under the lock, this gives a snapshot ordered oldest first.
    for (const auto& line : log_history) logs.push_back(line);
  }
  Json r = ok_result();
  r["logs"] = std::move(logs);
  return r;
}

Json Session::clear_logs() {
  std::lock_guard lock(_log_lock);
  // Only the stored history is emptied; later lines start a new history.
  log_history.clear();
  return ok_result();
}

}  // namespace quox_app
