#pragma once
// Backup: a unit's settings as one document, and restoring them. A restore
// changes only what differs, through the unit configuration's own operations,
// with the address last (the connection is lost once the unit takes a new one).
#include "app/host/json.h"
#include "app/host/session.h"
#include "app/host/settings_store.h"
#include "app/host/unit_config.h"
#include "app/host/unit_discovery.h"

namespace quox_app {

class Backup {
 public:
  /// `settings` and `discovery` tell which units already use an address.
  Backup(Session& session, UnitConfig& config, SettingsStore& settings, UnitDiscovery& discovery)
      : session_(session), config_(config), settings_(settings), discovery_(discovery) {}
  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;

  /// The connected unit's identity and every setting this tool writes, as one
  /// backup document, with a file name to save it under.
  Json backup_unit();
  /// Checks a backup (document or its text) and lists the settings that differ
  /// from the connected unit; a backup of another model is refused unless
  /// `force_model` is true. `warnings` says whether the backup is another
  /// unit's and what is known against the address it sets (_restore_warnings).
  /// Sends nothing that changes the unit.
  Json plan_restore(const Json& backup, const Json& force_model = false);
  /// Applies the differences of plan_restore through the setting operations, the
  /// address last; stops at the first failure and says what was applied.
  Json apply_restore(const Json& backup, const Json& force_model = false);

  /// What a restore plan must tell before it is applied: whether the backup is
  /// another unit's (`other_unit`, `backup_unit` with its hostname and MAC), the
  /// listed units that already use the address it sets (`address_users`), and
  /// whether that address lies outside this computer's networks
  /// (`outside_network`, `local_networks`).
  Json _restore_warnings(const Json& doc, const Json& status, const Json& wanted);


 private:
  Session& session_;
  UnitConfig& config_;
  SettingsStore& settings_;
  UnitDiscovery& discovery_;
};

}  // namespace quox_app
