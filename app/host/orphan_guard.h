#pragma once
// Shared by the parts that borrow the session's client for a command.
#include <memory>

#include "app/host/session.h"

namespace quox_app {

/// Closes a client taken from active_client once the command that used it is done,
/// when a concurrent connect or disconnect has meanwhile replaced or dropped it:
/// the client reconnects by itself on send, and a connection on a client that no
/// field refers to any more would stay open for good.
class OrphanGuard {
 public:
  OrphanGuard(const Session& session, std::shared_ptr<quox::BridgeClient> client)
      : session_(session), client_(std::move(client)) {}
  ~OrphanGuard() {
    if (session_.active_client.load() != client_) client_->close();
  }
  OrphanGuard(const OrphanGuard&) = delete;
  OrphanGuard& operator=(const OrphanGuard&) = delete;

 private:
  const Session& session_;
  std::shared_ptr<quox::BridgeClient> client_;
};

}  // namespace quox_app
