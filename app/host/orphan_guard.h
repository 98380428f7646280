#pragma once
// Shared by the host's query files.
#include <memory>

#include "app/host/host.h"

namespace quox_app {

/// Closes a client taken from active_client once the command that used it is done,
/// when a concurrent connect or disconnect has meanwhile replaced or dropped it:
/// the client reconnects by itself on send, and a connection on a client that no
/// field refers to any more would stay open for good.
class OrphanGuard {
 public:
  OrphanGuard(const Host& host, std::shared_ptr<quox::BridgeClient> client)
      : host_(host), client_(std::move(client)) {}
  ~OrphanGuard() {
    if (host_.active_client.load() != client_) client_->close();
  }
  OrphanGuard(const OrphanGuard&) = delete;
  OrphanGuard& operator=(const OrphanGuard&) = delete;

 private:
  const Host& host_;
  std::shared_ptr<quox::BridgeClient> client_;
};

}  // namespace quox_app
