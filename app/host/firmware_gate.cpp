/*
 * Decides whether a firmware image may go onto a unit, and turns the page's allow object into
 * consent flags. flash_consent reads what the user allowed. version_step compares the parsed image
 * and installed versions. version_refusal checks the tool's minimum first, then the version step,
 * and returns refusal text only when the matching consent flag is off. image_problem screens raw
 * image bytes, and newest_firmware picks the newest entry from a listing.
 */
#include "app/host/firmware_gate.h"
#include "app/host/error_codes.h"

#include "app/host/result.h"
#include "quox/constants.h"
#include "quox/gbl.h"

namespace quox_app {

// "downgrade" sets older and "reflash" sets same. A key outside the three, or any value that is
// not a boolean, rejects the whole object, so a misspelt consent is refused rather than ignored. A
// later duplicate of the same member overwrites the earlier one.
std::optional<FlashConsent> flash_consent(const Json& allow) {
  FlashConsent c;
  if (allow.is_null()) return c;
  if (!allow.is_object()) return std::nullopt;
  for (const auto& [key, value] : allow.items()) {
    if (!value.is_boolean()) return std::nullopt;
    if (key == "downgrade") c.older = value.get<bool>();
    else if (key == "reflash") c.same = value.get<bool>();
    else if (key == "below_minimum") c.below_minimum = value.get<bool>();
    else return std::nullopt;
  }
  return c;
}

VersionStep version_step(const std::string& image_version, const std::string& installed) {
  const auto image = quox::parse_firmware_version(image_version);
  const auto unit = quox::parse_firmware_version(installed);
  // If either side is unreadable, the result is Unknown, which version_refusal lets through
  // without refusal.
  if (!image || !unit) return VersionStep::Unknown;
  if (*image == *unit) return VersionStep::Same;
  return *image > *unit ? VersionStep::Newer : VersionStep::Older;
}

bool below_minimum(const std::string& image_version) { return quox::firmware_update_required(image_version); }

std::optional<std::string> version_refusal(const std::string& image_version, const std::string& installed,
                                           const std::string& unit, const FlashConsent& consent) {
  // The minimum check runs before the step comparison, so a reflash or downgrade consent on its
  // own does not let a below-minimum image through.
  if (below_minimum(image_version) && !consent.below_minimum) {
    return error_text(errors::BELOW_MINIMUM, {image_version, quox::MIN_FIRMWARE_VERSION_STR, unit});
  }
  switch (version_step(image_version, installed)) {
    case VersionStep::Same:
      if (consent.same) return std::nullopt;
      return error_text(errors::SAME_VERSION, {unit, installed});
    case VersionStep::Older:
      if (consent.older) return std::nullopt;
      return error_text(errors::OLDER_VERSION, {image_version, installed, unit});
    default:
      return std::nullopt;
  }
}

std::optional<std::string> image_problem(std::string_view image) {
  // These two cases are left to the flash's own checks. Everything else goes through
  // check_gbl_image, and not_gbl chooses which of the two error texts is used.
  if (image.empty() || quox::looks_like_html(image)) return std::nullopt;
  const quox::GblImageCheck check = quox::check_gbl_image(image);
  if (check.ok()) return std::nullopt;
  if (check.not_gbl) return error_text(errors::NOT_GBL_IMAGE, {check.problem});
  return error_text(errors::DAMAGED_IMAGE, {check.problem});
}

Json newest_firmware(const Json& firmwares) {
  if (!firmwares.is_array() || firmwares.empty()) return nullptr;
  const Json* best = nullptr;
  std::optional<quox::VersionTriple> best_version;
  for (const Json& f : firmwares) {
    const auto v = quox::parse_firmware_version(f.value("version", std::string()));
    // Because the comparison is strict, an equal version never replaces the earlier entry. best
    // points into firmwares, so the entry it names is still valid when it is copied out at the
    // return.
    if (v && (!best_version || *v > *best_version)) {
      best = &f;
      best_version = v;
    }
  }
  return best ? *best : firmwares.front();
}

}  // namespace quox_app
