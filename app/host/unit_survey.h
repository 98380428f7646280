#pragma once
// UnitSurvey: what is around and behind the connected unit before a risky step —
// the Zigbee channels crowded near it, and what the page should say before an
// update. It keeps nothing of its own; it asks the unit through the session.
#include "app/host/json.h"
#include "app/host/session.h"

namespace quox_app {

class UnitSurvey {
 public:
  explicit UnitSurvey(Session& session) : session_(session) {}
  UnitSurvey(const UnitSurvey&) = delete;
  UnitSurvey& operator=(const UnitSurvey&) = delete;

  /// Asks the unit for a beacon scan of channels 11-26 (its radio is busy for some
  /// 2 s) and answers the networks heard per channel, the unit's own channel and
  /// the quiet ones.
  Json survey_channels();

  /// What the page should say before an update: a Zigbee host attached through the
  /// unit (it will be cut off), a unit in recovery (which image it needs).
  Json get_flash_preflight();

 private:
  Session& session_;
};

}  // namespace quox_app
