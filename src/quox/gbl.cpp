#include "quox/gbl.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>

namespace quox {
namespace {

uint32_t read_le32(std::string_view data, uint64_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data[at + static_cast<uint64_t>(i)]);
  return v;
}

/// CRC-32 (zlib's, the one the GBL end tag carries) over data of any length.
uint32_t crc32_of(std::string_view data) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  const auto* p = reinterpret_cast<const Bytef*>(data.data());
  size_t left = data.size();
  while (left > 0) {
    const uInt n = left > (1u << 30) ? (1u << 30) : static_cast<uInt>(left);
    crc = ::crc32(crc, p, n);
    p += n;
    left -= n;
  }
  return static_cast<uint32_t>(crc);
}

std::string hex32(uint32_t v) {
  char buf[11];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

}  // namespace

bool looks_like_html(std::string_view data) {
  if (data.starts_with("<!doctype") || data.starts_with("<!DOCTYPE") || data.starts_with("<html")) return true;
  return data.substr(0, 128).find("<head") != std::string_view::npos;
}

namespace {

constexpr uint64_t GBL_APP_DATA_SIZE = 28;
constexpr uint64_t GBL_APP_VERSION_OFFSET = 4;
constexpr uint64_t GBL_PRODUCT_ID_OFFSET = 12;

bool is_trimmed_space(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
}

/// ASCII decoding in which every byte of 0x80 or above becomes U+FFFD.
std::string ascii_replace(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

std::optional<std::string> product_id_text(std::string_view field) {
  field = field.substr(0, field.find('\0'));
  const std::string text = ascii_replace(field);
  const auto first = std::find_if_not(text.begin(), text.end(),
                                      [](char c) { return is_trimmed_space(static_cast<unsigned char>(c)); });
  const auto last = std::find_if_not(text.rbegin(), text.rend(), [](char c) {
                      return is_trimmed_space(static_cast<unsigned char>(c));
                    }).base();
  if (first >= last) return std::nullopt;
  return std::string(first, last);
}

/// How a walk over an image's tags ended.
enum class WalkEnd {
  kStopped,    ///< the visitor asked to stop
  kOutOfData,  ///< fewer bytes left than a tag header
  kPastEnd,    ///< a tag's length points past the end of the data
};

/// The one walk over an image's tag records, from its start: hands `visit` each
/// tag's id, body length and body position, then steps over the body unless
/// `visit` returns false. The visitor sees a tag before the walk knows whether
/// its body is whole; what that means is the visitor's to say. Reads nothing
/// beyond `data`.
template <class Visit>
WalkEnd walk_gbl_tags(std::string_view data, Visit&& visit) {
  // 64-bit positions: a length near 2^32 added to the position must not wrap.
  const uint64_t size = data.size();
  uint64_t pos = 0;
  while (size - pos >= 8) {
    const uint32_t tag = read_le32(data, pos);
    const uint64_t length = read_le32(data, pos + 4);
    const uint64_t body = pos + 8;
    if (!visit(tag, length, body)) return WalkEnd::kStopped;
    if (length > size - body) return WalkEnd::kPastEnd;
    pos = body + length;
  }
  return WalkEnd::kOutOfData;
}

}  // namespace

std::optional<GblApplication> find_gbl_application(std::string_view data) {
  const uint64_t size = data.size();
  std::optional<GblApplication> found;
  walk_gbl_tags(data, [&](uint32_t tag, uint64_t length, uint64_t body) {
    // Shorter application tags are stepped over; a full one decides even when
    // the data ends inside it.
    if (tag != GBL_TAG_ID_APPLICATION || length < GBL_APP_DATA_SIZE) return true;
    GblApplication app;
    if (size - body >= GBL_APP_VERSION_OFFSET + 4) app.version = read_le32(data, body + GBL_APP_VERSION_OFFSET);
    const uint64_t begin = std::min(size, body + GBL_PRODUCT_ID_OFFSET);
    const uint64_t end = std::min(size, body + GBL_APP_DATA_SIZE);
    app.product_id = product_id_text(data.substr(begin, end - begin));
    found = std::move(app);
    return false;
  });
  return found;
}

std::string gbl_version_text(uint32_t packed) {
  return std::to_string((packed >> 16) & 0xFF) + "." + std::to_string((packed >> 8) & 0xFF) + "." +
         std::to_string(packed & 0xFF);
}

GblImageCheck check_gbl_image(std::string_view data) {
  GblImageCheck out;
  const uint64_t size = data.size();
  if (size == 0) {
    out.problem = "it is empty";
    out.not_gbl = true;
    return out;
  }
  if (size < 8 || read_le32(data, 0) != GBL_TAG_ID_HEADER) {
    out.problem = "it does not start with a GBL header tag";
    out.not_gbl = true;
    return out;
  }
  const std::optional<GblApplication> app = find_gbl_application(data);
  if (app && app->version) out.app_version = gbl_version_text(*app->version);
  const WalkEnd end = walk_gbl_tags(data, [&](uint32_t tag, uint64_t length, uint64_t body) {
    if (length > size - body) {
      out.problem = "it ends inside a tag (the file is truncated)";
      return false;
    }
    if (tag == GBL_TAG_ID_SIGNATURE) out.is_signed = true;
    if (tag == GBL_TAG_ID_ENCRYPTION_INIT) out.is_encrypted = true;
    if (tag != GBL_TAG_ID_END) return true;
    if (length != 4) {
      out.problem = "its end tag has a body of " + std::to_string(length) + " bytes instead of 4";
    } else if (body + 4 != size) {
      out.problem = "data follows its end tag";
    } else {
      const uint32_t stored = read_le32(data, body);
      const uint32_t computed = crc32_of(data.substr(0, static_cast<size_t>(body)));
      if (stored != computed) {
        out.problem = "its checksum does not match (CRC-32 " + hex32(computed) + ", end tag says " + hex32(stored) + ")";
      }
    }
    return false;
  });
  if (end == WalkEnd::kOutOfData) out.problem = "it ends before its end tag (the file is truncated)";
  if (!out.ok()) return out;
  if (app) out.product_id = app->product_id;
  return out;
}

}  // namespace quox
