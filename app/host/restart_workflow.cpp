// RestartWorkflow: restarting the connected unit.
//
// restart() answers at once; a detached worker sends the restart command over the
// noted client, drops the session's connection when it is still the one the restart
// was for, and reports the outcome through onRestartComplete. Lock order: the
// session's _conn_lock before _restart_lock. The worker takes them one after the
// other, never one inside the other, and holds neither while it waits for the unit or while the
// page is notified.
#include <exception>
#include <string>
#include <thread>

#include "app/host/error_codes.h"
#include "app/host/log.h"
#include "app/host/restart_workflow.h"
#include "app/host/result.h"

namespace quox_app {
namespace {

const Logger& log() {
  static const Logger logger("protocol_bridge");
  return logger;
}

}  // namespace

RestartWorkflow::RestartWorkflow(Session& session, PageLink& page, const WorkerLifeline& lifeline)
    : session_(session), page_(page), lifeline_(lifeline) {
  restart_state = Json::object();
  restart_state["in_progress"] = false;
  restart_state["success"] = nullptr;
  restart_state["disconnected"] = false;
  restart_state["error"] = nullptr;
}

bool RestartWorkflow::in_progress() {
  std::lock_guard restart_guard(_restart_lock);
  return _restart_in_progress;
}

Json RestartWorkflow::restart() {
  std::shared_ptr<quox::BridgeClient> client;
  std::uint64_t generation = 0;
  std::string host;
  {
    std::lock_guard conn(session_._conn_lock);
    client = session_.active_client.load();
    if (!client) return error_result(errors::NOT_CONNECTED);
    generation = session_._conn_generation.load();
    host = session_.active_host;
    std::lock_guard restart_guard(_restart_lock);
    if (_restart_in_progress) return error_result(errors::RESTART_IN_PROGRESS);
    _restart_in_progress = true;
    Json state = Json::object();
    state["in_progress"] = true;
    state["success"] = nullptr;
    state["disconnected"] = false;
    state["error"] = nullptr;
    state["host"] = host;
    state["generation"] = generation;
    restart_state = std::move(state);
  }

  try {
    std::thread([this, lifeline = lifeline_.share(), client, generation, host]() mutable {
      // The restart command itself touches only the client; the worker enters the
      // host afterwards, and not at all once the host is gone.
      worker(this, std::move(lifeline), std::move(client), generation, std::move(host));
    }).detach();
  } catch (const std::exception& e) {
    // No thread: end the restart here so that the host does not stay locked in it.
    Json result = Json::object();
    result["success"] = false;
    result["disconnected"] = false;
    result["error"] = error_text(errors::RESTART_FAILED, {e.what()});
    result["host"] = host;
    result["generation"] = generation;
    _notify_restart_result(result);
    return error_result(result["error"].get<std::string>());
  }

  Json r = ok_result();
  r["pending"] = true;
  return r;
}

void RestartWorkflow::worker(RestartWorkflow* self, std::shared_ptr<WorkerLifeline::State> lifeline,
                             std::shared_ptr<quox::BridgeClient> client, std::uint64_t generation,
                             std::string host) {
  // Everything up to the end of the wait runs without a host lock and without the host.
  std::string error;
  bool acknowledged = false;
  try {
    client->restart(5.0);
    acknowledged = true;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown failure";
  }

  std::lock_guard alive(lifeline->mutex);
  if (!lifeline->host_alive) {
    client->close();
    return;
  }

  bool disconnected = false;
  try {
    std::lock_guard conn(self->session_._conn_lock);
    const bool current =
        self->session_._conn_generation.load() == generation && self->session_.active_client.load() == client;
    if (acknowledged) {
      if (current) {
        // Re-enters the (re-entrant) lock; closes the client, advances the generation.
        self->session_.disconnect_bridge();
        disconnected = true;
      } else {
        client->close();
      }
    } else if (!current) {
      // A failed restart leaves the host's connection alone, but a client the host
      // dropped meanwhile must not stay open.
      client->close();
    }
  } catch (const std::exception& e) {
    acknowledged = false;
    disconnected = false;
    error = e.what();
  }

  Json result = Json::object();
  result["success"] = acknowledged;
  result["disconnected"] = disconnected;
  if (acknowledged) {
    result["error"] = nullptr;
  } else {
    result["error"] =
        error.rfind("[Error ", 0) == 0 ? error : error_text(errors::RESTART_FAILED, {error});
    log().warning("Restart of %s failed: %s", host, error);
  }
  result["host"] = host;
  result["generation"] = generation;
  self->_notify_restart_result(result);
}

void RestartWorkflow::_notify_restart_result(const Json& payload) {
  Json copy;
  {
    std::lock_guard guard(_restart_lock);
    // Clearing the flag and merging happen in one hold, so a restart accepted right
    // after this one never receives this result.
    _restart_in_progress = false;
    if (!restart_state.is_object()) restart_state = Json::object();
    if (payload.is_object()) {
      for (auto it = payload.begin(); it != payload.end(); ++it) restart_state[it.key()] = it.value();
    }
    restart_state["in_progress"] = false;
    copy = restart_state;
  }
  page_._notify_page("onRestartComplete", copy);
}

Json RestartWorkflow::get_restart_status() {
  std::lock_guard guard(_restart_lock);
  return restart_state;
}

}  // namespace quox_app
