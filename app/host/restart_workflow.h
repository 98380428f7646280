#pragma once
// RestartWorkflow: restarting the connected unit. restart() answers at once; a
// detached worker sends the command, drops the session's connection when it is
// still the one the restart was for, and reports through onRestartComplete. It
// owns whether a restart is under way and what the last one came to.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/host/json.h"
#include "app/host/page_link.h"
#include "app/host/session.h"
#include "app/host/worker_lifeline.h"

namespace quox_app {

class RestartWorkflow {
 public:
  /// `lifeline` may not be constructed yet; it is used only once a restart starts.
  RestartWorkflow(Session& session, PageLink& page, const WorkerLifeline& lifeline);
  RestartWorkflow(const RestartWorkflow&) = delete;
  RestartWorkflow& operator=(const RestartWorkflow&) = delete;

  Json restart();
  /// A copy of restart_state (not a result object).
  Json get_restart_status();
  /// Whether a restart is under way (the connection may not change meanwhile).
  bool in_progress();

  /// Ends a restart: merges the worker's result into restart_state and notifies the page.
  void _notify_restart_result(const Json& payload);

  std::mutex _restart_lock;
  bool _restart_in_progress = false;  // _restart_lock
  Json restart_state;                 // _restart_lock

 private:
  /// Body of the restart worker thread; `lifeline` was taken when it was started.
  /// Static: `self` is used only while the lifeline shows the host alive.
  static void worker(RestartWorkflow* self, std::shared_ptr<WorkerLifeline::State> lifeline,
                     std::shared_ptr<quox::BridgeClient> client, std::uint64_t generation, std::string host);

  Session& session_;
  PageLink& page_;
  const WorkerLifeline& lifeline_;
};

}  // namespace quox_app
