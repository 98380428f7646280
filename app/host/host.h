#pragma once
// Host: the host object whose public operations the page calls.
//
// Page operations. The page passes arguments by position as JSON values; every
// page operation takes `const Json&` parameters in that order, with the defaults
// below for trailing arguments the page may leave out, and answers a Json value
// (as a rule a result object, see app/host/result.h). An argument of the wrong type
// never throws: the operation answers as its own rules say, or, where they say
// nothing, {"success": false, "error": "[Error NNN] Invalid argument '<name>':
// expected ..."} with the operation's own code (app/host/page_args.h). No operation
// throws towards the page.
//
// Names with a leading underscore are internal to the host: the shells never let
// the page call them (app/host/operations.h), nor `set_window`.
//
// The host is split by concern over several files:
//   host.cpp            state, window notification, clipboard, connection, queries, log
//   host_settings.cpp   settings file and saved units
//   host_config.cpp     unit configuration and network actions
//   host_rules.cpp      judging settings before they are sent
//   host_restart.cpp    restart workflow
//   host_firmware.cpp   firmware update workflow
//   host_fleet.cpp      the update of several units (FleetUpdate, fleet_update.cpp)
//   host_backup.cpp     backup and restore of a unit's settings
//   host_survey.cpp     radio survey and the checks before an update
//   host_discovery.cpp  discovery and local network
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/host/device_cache.h"
#include "app/host/guarded.h"
#include "app/host/firmware_gate.h"
#include "app/host/json.h"
#include "app/host/window_shell.h"
#include "quox/catalogue.h"
#include "quox/client.h"
#include "quox/frames.h"
#include "quox/models.h"
#include "quox/netif.h"

namespace quox_app {

/// Language codes the page has texts for (compared exactly).
extern const char* const UI_LANGUAGES[14];
inline constexpr const char* DEFAULT_UI_LANGUAGE = "en";
inline constexpr size_t MAX_SAVED_DEVICES = 50;
/// The log history keeps at most this many lines.
inline constexpr size_t MAX_LOG_HISTORY = 2000;

/// The longest a scan listens, whatever timeout it is asked for: units answer
/// within a second or two, and a longer wait only holds the caller.
inline constexpr double MAX_DISCOVERY_SECONDS = 60.0;

/// The answer of the online firmware operations while no usable catalogue
/// address is set (none, or the build's placeholder).
inline constexpr int NO_CATALOGUE_CODE = 416;
inline constexpr const char* NO_CATALOGUE_TEXT =
    "No firmware catalogue is set. Enter its address in the settings, or flash a local firmware file";

/// True when `code` is one of UI_LANGUAGES.
bool is_ui_language(std::string_view code);

class FleetUpdate;

class Host {
 public:
  /// Uses `settings_path`, or default_settings_path() when none is given.
  explicit Host(std::optional<std::filesystem::path> settings_path = std::nullopt);
  /// Closes the active client so that its reader no longer calls into the host.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // ---- Entry and window ------------------------------------------------------

  /// Makes `window` the host's window. A given dispatcher replaces the stored one;
  /// without one, a dispatcher stored earlier stays.
  void set_window(const std::shared_ptr<Window>& window, UiDispatcher dispatcher = nullptr);

  /// Makes `clipboard` the one copy_to_clipboard uses (the shell's way to the
  /// system clipboard); none: copying fails.
  void set_clipboard(std::shared_ptr<Clipboard> clipboard);

  /// Puts `text` on the system clipboard through the shell's clipboard. Answers
  /// without an error code.
  Json copy_to_clipboard(const Json& text);

  // ---- Connection, queries and unit log -------------------------------------

  /// {"app_version", "proto_version", "build", "min_firmware_version"}; no `success`.
  Json get_app_info();
  Json connect_bridge(const Json& host, const Json& port = quox::DEFAULT_MGMT_PORT,
                      const Json& timeout = 1.5);
  Json disconnect_bridge();
  Json get_status();
  Json get_telemetry(const Json& reset_watermarks = false);
  Json get_config();
  Json ping();
  Json get_logs();
  Json clear_logs();

  // ---- Unit configuration and network actions ---------------------------------

  Json save_config(const Json& mode, const Json& target_ip, const Json& auto_discover = false);
  Json set_network_config(const Json& mode, const Json& ip = nullptr, const Json& netmask = nullptr,
                          const Json& gateway = nullptr, const Json& dns = nullptr,
                          const Json& hostname = nullptr);
  Json set_hostname(const Json& hostname);
  Json set_role(const Json& role);
  Json set_tx_power(const Json& power_dbm);
  Json zigbee_network_action(const Json& action, const Json& targets);
  Json reset_target();
  Json reset_nvram();
  Json reset_peer_nvram();
  Json steer_peer();
  /// Judges settings before they are sent, by the rules the command line applies
  /// too (settings_rules.h), against this computer's networks and the units the
  /// scans found (the connected unit left out). Sends nothing. `settings` holds
  /// the members to judge: "ip_mode", "ip", "netmask", "gateway", "dns",
  /// "hostname", "master", "tx_power_dbm". Answers "ok", "problems", "questions", "values"
  /// and "limits".
  Json check_settings(const Json& settings);

  // ---- Restart workflow -------------------------------------------------------

  Json restart();
  /// A copy of restart_state (not a result object).
  Json get_restart_status();

  // ---- Firmware update workflow -----------------------------------------------

  Json check_firmware_update(const Json& channel = "stable");
  Json select_local_firmware_file();
  /// Reads a firmware file without sending anything: whether it is a whole GBL
  /// image, its product id and version, and whether that model suits the unit the
  /// host last saw. Lets the page judge a file the moment it is picked.
  Json inspect_firmware_file(const Json& file_path);
  /// `allow` names what the user explicitly asked for (see flash_consent):
  /// without it, an image below the minimum version, the installed version or
  /// an older one is refused before the unit's slot is touched.
  Json start_firmware_flash(const Json& source_type = "online", const Json& file_path = "",
                            const Json& channel = "stable", const Json& download_url = "",
                            const Json& allow = nullptr);
  /// A copy of ota_state (not a result object).
  Json get_ota_progress();
  /// Updates several units at once, each on a connection of its own (the active
  /// connection stays as it is), at most `parallel` at a time. `units` lists
  /// "host", "host:port" or {"ip", "port"}; the source is a local file (checked
  /// whole before anything is sent) or each unit's latest catalogue image.
  /// Progress goes to the page as onFleetProgress and stays readable through
  /// get_fleet_progress.
  /// A unit already on the image's version is skipped (unless `allow` says
  /// "reflash"), one on a newer version too (unless "downgrade").
  Json start_fleet_update(const Json& units, const Json& source_type = "local", const Json& file_path = "",
                          const Json& channel = "stable", const Json& parallel = 4, const Json& allow = nullptr);
  /// The newest image the catalogue offers on `channel` for each OTA device id
  /// in `device_ids`, without a connected unit: {"success", "channel",
  /// "models": [{"ota_device_id", "version", "link"} or {"ota_device_id", "error"}]}.
  Json check_fleet_firmware(const Json& device_ids, const Json& channel = "stable");
  Json get_fleet_progress();
  /// What the page should say before an update: a Zigbee host attached through the
  /// unit (it will be cut off), a unit in recovery (which image it needs).
  Json get_flash_preflight();

  // ---- Backup and restore --------------------------------------------------------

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

  // ---- Radio survey --------------------------------------------------------------

  /// Asks the unit for a beacon scan of channels 11-26 (its radio is busy for some
  /// 2 s) and answers the networks heard per channel, the unit's own channel and
  /// the quiet ones.
  Json survey_channels();

  // ---- Settings and saved units -----------------------------------------------

  Json get_ui_settings();
  Json set_language(const Json& language);
  /// The firmware catalogue's address: "url" the user's own (null: none),
  /// "default_url" the build's, "effective_url" the one in use (QUOX_OTA_API_URL
  /// replaces both), "from_environment", and "usable" (false for none or the
  /// build's placeholder).
  Json get_firmware_catalogue();
  /// Keeps `url` as the catalogue's address after checking it (https, http only
  /// to this computer, no user name or password, a length bound); null or ""
  /// goes back to the build's default. Answers as get_firmware_catalogue.
  Json set_firmware_catalogue(const Json& url);
  Json get_saved_devices();
  Json forget_device(const Json& ip);

  /// <per-user config folder>/QUOX-Config/settings.json (APPDATA on Windows,
  /// ~/Library/Application Support on macOS, XDG_CONFIG_HOME or ~/.config elsewhere).
  static std::filesystem::path default_settings_path();

  // ---- Discovery and local network --------------------------------------------

  /// A JSON array of discovered-unit objects (no result object). Arguments it
  /// cannot use (not numbers, a port outside 0 to 65535) answer an empty array at
  /// once, and nothing is sent. A timeout above MAX_DISCOVERY_SECONDS listens that
  /// long.
  Json discover_devices(const Json& timeout = 4.0, const Json& port = quox::DEFAULT_DISC_PORT);
  Json get_local_network();
  /// A JSON array of every object in the discovery cache (no result object).
  Json get_cached_devices();
  /// The first three octets of the interface's address and a dot, e.g. "10.1.2.".
  static std::string manual_ip_prefix(const quox::IPv4Interface& iface);

  // ---- Record conversions -------------------------------------------------------

  Json _status_to_dict(const quox::BridgeStatus& status) const;
  Json _telemetry_to_dict(const quox::BridgeTelemetry& telemetry) const;
  Json _nvm_config_to_dict(const quox::models::BridgeNvmConfig& config) const;
  Json nvm_config_to_dict(const quox::models::BridgeNvmConfig& config) const {
    return _nvm_config_to_dict(config);
  }
  static Json _discovered_bridge_to_dict(const quox::models::DiscoveredBridge& bridge);

  // ---- Internals -------------------------------------------------------------------

  /// True when `window` is the current, open window (see the liveness rules in
  /// host.cpp).
  bool _is_window_alive(const std::shared_ptr<Window>& window) const;
  /// The UI notification: calls the page hook `hook` with `payload` (null: no
  /// argument) through the window, if one is alive; never fails, never throws.
  void _notify_page(const std::string& hook, const Json& payload = nullptr);
  /// Log callback of every client that connect_bridge makes (runs on its reader).
  void _on_log_received(const std::string& text);

  /// The settings file as an object; empty when there is no usable file. Never throws.
  Json _read_settings() const;
  /// _read_settings, and in `unusable` whether a file is there that gave no
  /// settings (unreadable, not JSON, not an object) and so must be kept aside
  /// rather than replaced.
  Json _read_settings(bool& unusable) const;
  /// Writes `settings` atomically; throws std::filesystem::filesystem_error or
  /// std::runtime_error carrying the reason.
  void _write_settings(const Json& settings) const;
  /// One read-modify-write of the settings file, under `_settings_lock` and the
  /// lock file that other programs sharing the file take too. `change` edits
  /// the settings read and returns whether to write them; an unusable file is
  /// kept aside before it is replaced. Returns the settings as written (or as
  /// read). Throws when the write fails, which leaves the file as it was.
  Json _change_settings(const std::function<bool(Json&)>& change);
  /// The saved unit entries of a settings object, in order (moved out of it:
  /// entries may nest deeper than a recursive copy can go).
  static Json _saved_devices(Json settings);
  /// Records a unit after a successful connection. Never fails.
  void _remember_device(const std::string& host, int port, const quox::BridgeStatus& status);
  /// Model display name of a unit from its status.
  static std::string _status_model_name(const quox::BridgeStatus& status);

  /// Ends a restart: merges the worker's result into restart_state and notifies the page.
  void _notify_restart_result(const Json& payload);
  /// Runs one Zigbee network action on one unit; returns its per-unit result object.
  Json _zigbee_action_on(const std::string& action, const std::string& ip, int port);
  /// Runs a tunnel-peer command of the active client; maps a failure to `error`.
  Json _peer_action(const std::function<std::string(quox::BridgeClient&)>& action,
                    const std::string& error);
  /// What a restore plan must tell before it is applied: whether the backup is
  /// another unit's (`other_unit`, `backup_unit` with its hostname and MAC), the
  /// listed units that already use the address it sets (`address_users`), and
  /// whether that address lies outside this computer's networks
  /// (`outside_network`, `local_networks`).
  Json _restore_warnings(const Json& doc, const Json& status, const Json& wanted);

  /// The adapter list behind get_local_network: the platform's, or a test's own
  /// (a failing enumeration cannot be brought about on a real machine at will).
  /// Set before the first call.
  quox::AdapterEnumerator _enumerate_adapters = quox::enumerate_adapters;

  /// The scan behind discover_devices (listening seconds, port): empty for the
  /// network's own (discover_sync), or a test's, which sees how long the host lets
  /// a scan listen without waiting that long. Set before the first call.
  std::function<std::vector<quox::models::DiscoveredBridge>(double, int)> _discover_sync;

  // ---- State ------------------------------------------------------------------------
  // Fields read without a host lock are Guarded (one short lock per load/store) or
  // atomic; the others are written only under the lock named beside them.

  const std::filesystem::path settings_path;
  std::mutex _settings_lock;

  Guarded<std::shared_ptr<quox::BridgeClient>> active_client;      // changed under _conn_lock
  Guarded<std::shared_ptr<const quox::BridgeStatus>> active_status;
  std::string active_host;                                          // _conn_lock
  int active_port = quox::DEFAULT_MGMT_PORT;                        // _conn_lock
  Guarded<std::shared_ptr<const quox::Bytes>> cached_online_gbl;   // changed under _conn_lock
  DeviceCache cached_devices;

  Guarded<std::weak_ptr<Window>> _window;
  std::atomic<bool> _window_closed{false};
  Guarded<UiDispatcher> _ui_dispatcher;
  Guarded<std::shared_ptr<Clipboard>> _clipboard;

  std::recursive_mutex _conn_lock;
  std::atomic<std::uint64_t> _conn_generation{0};                   // changed under _conn_lock

  std::mutex ota_lock;
  std::mutex _fleet_lock;
  std::shared_ptr<FleetUpdate> _fleet;  // under _fleet_lock
  std::mutex _restart_lock;
  bool _restart_in_progress = false;                                // _restart_lock
  Json restart_state;                                               // _restart_lock

  std::mutex _log_lock;
  std::deque<std::string> log_history;                              // _log_lock
  Json ota_state;                                                   // ota_lock

  // Helpers of the restart and firmware workflows are declared below by their files.

  // Restart workflow (host_restart.cpp).
  /// Lets a detached worker outlive the host: the worker enters it before touching
  /// host state and finds it closed once the host is being destroyed. Declared last
  /// so that it closes before any other member goes away.
  class WorkerLifeline {
   public:
    struct State {
      std::mutex mutex;
      bool host_alive = true;
    };
    WorkerLifeline() : state_(std::make_shared<State>()) {}
    ~WorkerLifeline() {
      std::lock_guard lock(state_->mutex);
      state_->host_alive = false;
    }
    WorkerLifeline(const WorkerLifeline&) = delete;
    WorkerLifeline& operator=(const WorkerLifeline&) = delete;
    std::shared_ptr<State> share() const { return state_; }

   private:
    std::shared_ptr<State> state_;
  };
  /// Body of the restart worker thread; `lifeline` was taken when it was started.
  /// Static: `self` is used only while the lifeline shows the host alive.
  static void _restart_worker(Host* self,
                              std::shared_ptr<WorkerLifeline::State> lifeline,
                              std::shared_ptr<quox::BridgeClient> client,
                              std::uint64_t generation, std::string host);

  // Firmware update workflow (host_firmware.cpp).
  struct OtaRequest {
    std::string source_type, file_path, channel, download_url;
    FlashConsent consent;
  };
  /// The catalogue the firmware operations use; none (the default): one configured
  /// from the environment at each use.
  void _set_firmware_catalogue(std::shared_ptr<const quox::FirmwareCatalogue> catalogue);
  quox::FirmwareCatalogue _firmware_catalogue() const;
  /// The catalogue address in use: QUOX_OTA_API_URL, else the user's setting,
  /// else the build's.
  std::string _catalogue_url() const;
  /// The coded error for "no usable catalogue address" (NO_CATALOGUE_CODE), or
  /// nothing when the catalogue can be asked (always so for a catalogue a test gave).
  std::optional<Json> _no_catalogue_error() const;
  /// Merges `update` into ota_state and pushes the whole state to the page, unless
  /// a newer run than `run` owns the state.
  void _notify_ota(const Json& update, std::uint64_t run);
  /// Body of the flash worker thread; `self` is used only while `lifeline` shows the
  /// host alive.
  static void _flash_worker(Host* self, std::shared_ptr<WorkerLifeline::State> lifeline,
                            std::uint64_t run, std::shared_ptr<quox::BridgeClient> client, OtaRequest request);
  Guarded<std::shared_ptr<const quox::FirmwareCatalogue>> _ota_catalogue;
  std::uint64_t _ota_run = 0;  // ota_lock: the run that owns ota_state

  WorkerLifeline _worker_lifeline;  // keep last
};

}  // namespace quox_app
