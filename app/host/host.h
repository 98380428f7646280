#pragma once
// Host: what the shells start. It makes the parts, each of which owns its state
// and answers its own page operations, and wires them to each other; it holds no
// state and answers no operation of its own. Which page operation goes to which
// part is written in one place, the operation table (app/host/operations.cpp).
//
// Page operations. The page passes arguments by position as JSON values; every
// page operation takes `const Json&` parameters in that order, with the defaults
// declared by its part for trailing arguments the page may leave out, and answers
// a Json value (as a rule a result object, see app/host/result.h). An argument of
// the wrong type never throws: the operation answers as its own rules say, or,
// where they say nothing, {"success": false, "error": "[Error NNN] Invalid
// argument '<name>': expected ..."} with the operation's own code
// (app/host/page_args.h). No operation throws towards the page.
//
// Names with a leading underscore are internal to a part: the shells never let
// the page call them (app/host/operations.h), nor `set_window`.
//
// The parts, each in app/host/<file>.{h,cpp}:
//   page_link          the shell's window, page notifications, the clipboard
//   unit_discovery     scans, the discovery cache, this computer's networks
//   settings_store     the settings file: language, catalogue address, saved units
//   session            the connection to the unit, queries, the unit's log
//   restart_workflow   restarting the unit
//   unit_survey        radio survey and the checks before an update
//   unit_config        the unit's settings and network actions (unit_config_check.cpp:
//                      judging settings before they are sent)
//   backup             backup and restore of a unit's settings
//   firmware_update    the firmware update of the connected unit
//   fleet              the update of several units (one run: fleet_update.h)
#include <filesystem>
#include <memory>
#include <optional>

#include "app/host/backup.h"
#include "app/host/firmware_update.h"
#include "app/host/fleet.h"
#include "app/host/json.h"
#include "app/host/page_link.h"
#include "app/host/restart_workflow.h"
#include "app/host/session.h"
#include "app/host/settings_store.h"
#include "app/host/unit_config.h"
#include "app/host/unit_discovery.h"
#include "app/host/unit_survey.h"
#include "app/host/window_shell.h"
#include "app/host/worker_lifeline.h"

namespace quox_app {

class Host {
 public:
  /// Keeps its settings in `settings_path`, or SettingsStore::default_settings_path()
  /// when none is given.
  explicit Host(std::optional<std::filesystem::path> settings_path = std::nullopt);
  /// Closes the active client so that its reader no longer calls into the host.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  /// Hands the shell's window (and its dispatcher: a given one replaces the
  /// stored one, none keeps it) to the page link.
  void set_window(const std::shared_ptr<Window>& window, UiDispatcher dispatcher = nullptr) {
    page_.set_window(window, std::move(dispatcher));
  }
  /// Hands the shell's way to the system clipboard to the page link; none:
  /// copying fails.
  void set_clipboard(std::shared_ptr<Clipboard> clipboard) { page_.set_clipboard(std::move(clipboard)); }

  PageLink& page() { return page_; }
  UnitDiscovery& discovery() { return discovery_; }
  SettingsStore& settings() { return settings_; }
  Session& session() { return session_; }
  RestartWorkflow& restart_workflow() { return restart_; }
  UnitSurvey& survey() { return survey_; }
  UnitConfig& config() { return config_; }
  Backup& backup() { return backup_; }
  FirmwareUpdate& firmware() { return firmware_; }
  Fleet& fleet() { return fleet_; }

 private:
  // In the order they are made: each part comes after those it is given.
  PageLink page_;
  UnitDiscovery discovery_;
  SettingsStore settings_;
  Session session_;
  RestartWorkflow restart_;
  UnitSurvey survey_;
  UnitConfig config_;
  Backup backup_;
  FirmwareUpdate firmware_;
  Fleet fleet_;
  /// Closes first (declared last): the parts' detached workers find the host gone
  /// before any part goes away. Given to the parts before it is made; they use it
  /// only once a worker starts.
  WorkerLifeline _worker_lifeline;

 public:
  /// The settings file in use (the window keeps one window per file). After the
  /// parts, so that it refers to one already made.
  const std::filesystem::path& settings_path = settings_.settings_path;
};

}  // namespace quox_app
