#pragma once
// GBL image fixtures, built here from the public Gecko Bootloader file layout:
// a run of tag records (u32 tag id, u32 body length, body, all little-endian).
// No firmware file from anywhere else is used by the tests.
#include <cstdint>
#include <optional>
#include <string>

#include "quox/frames.h"

namespace quox::testing {

inline constexpr uint32_t GBL_TAG_HEADER = 0x03A617EB;
inline constexpr uint32_t GBL_TAG_APPLICATION = 0xF40A0AF4;
inline constexpr uint32_t GBL_TAG_PROG = 0xFE0101FE;
inline constexpr uint32_t GBL_TAG_END = 0xFC0404FC;

struct GblLayout {
  /// Product id written into the 16-byte field of the application tag (cut to 16
  /// bytes, NUL-padded); nullopt leaves the application tag out.
  std::optional<std::string> product_id = std::string("PRAX-MG24");
  /// Application version, packed major<<16 | minor<<8 | patch.
  uint32_t app_version = 0x010200;
  /// Body length of the application tag; below 28 makes a short (truncated) tag.
  uint32_t app_tag_length = 28;
  /// Bytes of program data (filled with a position-dependent pattern).
  size_t program_bytes = 2048;
  /// When set, program data is sized so the whole image has exactly this many
  /// bytes (at least the size of the tags around it).
  std::optional<size_t> total_size;
};

/// Header tag, application tag (unless left out), program data, end tag with the
/// CRC-32 of everything before it.
Bytes make_gbl(const GblLayout& layout = {});

/// Size of an image made by make_gbl with no program data.
size_t gbl_overhead(const GblLayout& layout);

/// Tag record with the given id and body.
Bytes gbl_tag(uint32_t tag, const Bytes& body);

/// Little-endian u32.
Bytes le32(uint32_t v);

/// HTML pages that a portal or an error page might put in place of an image.
enum class HtmlKind { DoctypeLower, DoctypeUpper, HtmlTag, HeadLater, HtmlUpperNoHead };
Bytes html_page(HtmlKind kind);

/// "major.minor.patch" of a version packed as in GblLayout::app_version.
std::string format_app_version(uint32_t v);

}  // namespace quox::testing
