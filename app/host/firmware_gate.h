#pragma once
// What the host refuses to put on a unit unless the user asked for it in so many
// words: firmware below the tool's own minimum (the unit would only show "Update
// required"), the version it already runs (a restart for nothing) and an older
// one (older firmware may not read what newer firmware stored). Every way of
// flashing (one unit, several units, page, command line) goes through here.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/host/json.h"

namespace quox_app {

/// What the user has explicitly allowed for one update.
struct FlashConsent {
  bool older = false;          ///< "downgrade"
  bool same = false;           ///< "reflash"
  bool below_minimum = false;  ///< "below_minimum"
};

/// Reads {"downgrade": bool, "reflash": bool, "below_minimum": bool} (members
/// optional; null or absent allows nothing). Nothing when it is not such an object.
std::optional<FlashConsent> flash_consent(const Json& allow);

/// How an image's version stands against the installed one.
enum class VersionStep { Unknown, Newer, Same, Older };
VersionStep version_step(const std::string& image_version, const std::string& installed);

/// True when the text is a readable version below the tool's minimum.
bool below_minimum(const std::string& image_version);

/// The "[Error 4NN] ..." refusal for flashing `image_version` over `installed`
/// on `unit`, or nothing when the flash may go ahead. An image without a
/// readable version is never refused here (there is nothing to compare).
std::optional<std::string> version_refusal(const std::string& image_version, const std::string& installed,
                                           const std::string& unit, const FlashConsent& consent);

/// "[Error 413] ..." for data that is no GBL image or a damaged one, or nothing.
/// Empty data and HTML pages pass: the flash's own checks name them.
std::optional<std::string> image_problem(std::string_view image);

/// The firmware entries of a catalogue index that a channel offers, in index
/// order: on "stable" production entries only, on any other channel all; an
/// entry without `rev` or `link` is left out. Throws on a malformed `size`.
Json listed_firmwares(const std::vector<nlohmann::json>& index, const std::string& channel);

/// The entry of `firmwares` with the highest readable version (the first of
/// equals); the first entry when no version is readable; null for none. The
/// catalogue's order is not trusted to put a pre-release above a release.
Json newest_firmware(const Json& firmwares);

}  // namespace quox_app
