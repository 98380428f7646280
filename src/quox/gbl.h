#pragma once
// Reading a firmware image in the Gecko Bootloader (GBL) file layout before it is
// sent: a run of tag records (u32 tag id, u32 body length, body; little-endian),
// opened by the header tag and closed by the end tag, whose body is the CRC-32 of
// every byte before it. The unit's bootloader checks all of this only after the
// whole image has been written; checking it here refuses a damaged download or a
// truncated file before the unit's storage slot is erased.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quox {

inline constexpr uint32_t GBL_TAG_ID_HEADER = 0x03A617EB;
inline constexpr uint32_t GBL_TAG_ID_APPLICATION = 0xF40A0AF4;
inline constexpr uint32_t GBL_TAG_ID_SIGNATURE = 0xF70A0AF7;
inline constexpr uint32_t GBL_TAG_ID_ENCRYPTION_INIT = 0xFA0606FA;
inline constexpr uint32_t GBL_TAG_ID_END = 0xFC0404FC;

/// The application data of an image (type, version, capabilities: u32 each, then a
/// 16-byte product id field; 28 bytes in all), as far as the image holds it.
struct GblApplication {
  /// The packed version (major << 16 | minor << 8 | patch); absent when the
  /// image ends before it.
  std::optional<uint32_t> version;
  /// The product id field cut at its first NUL, read as ASCII (every byte from
  /// 0x80 becomes U+FFFD) and trimmed of white space; absent when that leaves
  /// nothing.
  std::optional<std::string> product_id;
};

/// The one walk that finds an image's identity: from the start, tag record by
/// tag record, up to the first application tag whose length holds all 28 bytes
/// of application data (shorter application tags are stepped over). That tag
/// decides even when the image ends inside it. nullopt when the walk runs out of
/// data, or a length points past the end, before such a tag. Needs no header
/// tag, never throws, reads nothing beyond `data`.
std::optional<GblApplication> find_gbl_application(std::string_view data);

/// "major.minor.patch" of a packed application version; bits 24 to 31 play no
/// part (each of the three numbers is one byte of the packing).
std::string gbl_version_text(uint32_t packed);

/// What a walk over an image found.
struct GblImageCheck {
  /// Empty when the image is whole; otherwise why it is not, as a short sentence
  /// fragment ("it ends inside a tag", ...).
  std::string problem;
  /// The product id of the first application tag (as extract_gbl_product_id reads it).
  std::optional<std::string> product_id;
  /// The application version of that tag, as "major.minor.patch" of its packed
  /// value (major << 16 | minor << 8 | patch) — the form the catalogue uses.
  std::optional<std::string> app_version;
  bool is_signed = false;
  bool is_encrypted = false;
  /// The data is no GBL image at all (empty, or no header tag at its start), as
  /// opposed to an image that is damaged or cut short.
  bool not_gbl = false;

  bool ok() const { return problem.empty(); }
};

/// Walks every tag of `data` (the walk find_gbl_application takes, followed to
/// the end): the first must be the header tag, the last the end tag (body of 4
/// bytes, at the very end of the data) carrying the CRC-32 of all bytes before
/// its body. Never throws; reads nothing beyond `data`.
GblImageCheck check_gbl_image(std::string_view data);

/// True for an SSO portal or error page saved in place of an image: starts with
/// "<!doctype", "<!DOCTYPE" or "<html", or has "<head" in its first 128 bytes.
bool looks_like_html(std::string_view data);

}  // namespace quox
