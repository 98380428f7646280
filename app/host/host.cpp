// Host: the parts and their wiring.
#include "app/host/host.h"

namespace quox_app {

// discovery_ is declared before settings_, so its cache exists here. The session's callbacks reach
// restart_ and settings_ through this only when called. The lifeline is passed before it is
// constructed.
Host::Host(std::optional<std::filesystem::path> path)
    : settings_(path ? std::move(*path) : SettingsStore::default_settings_path(), discovery_.cached_devices),
      session_(
          page_,
          [this] { return restart_.in_progress(); },
          [this](const std::string& host, int port, const quox::BridgeStatus& status) {
            settings_._remember_device(host, port, status);
          }),
      restart_(session_, page_, _worker_lifeline),
      survey_(session_),
      config_(session_, discovery_),
      backup_(session_, config_, settings_, discovery_),
      firmware_(session_, page_, settings_, _worker_lifeline),
      fleet_(page_, firmware_, _worker_lifeline) {}

// Runs before any member is destroyed, so the client's reader stops first.
Host::~Host() { session_.close(); }

}  // namespace quox_app
