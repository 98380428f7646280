#include "quox/gbl.h"

#include <zlib.h>

#include <cstdio>

#include "quox/client.h"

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
  uint64_t pos = 0;  // 64-bit: position + a 32-bit length never wraps
  bool first_app = true;
  while (true) {
    if (size - pos < 8) {
      out.problem = "it ends before its end tag (the file is truncated)";
      return out;
    }
    const uint32_t tag = read_le32(data, pos);
    const uint64_t length = read_le32(data, pos + 4);
    const uint64_t body = pos + 8;
    if (length > size - body) {
      out.problem = "it ends inside a tag (the file is truncated)";
      return out;
    }
    if (tag == GBL_TAG_ID_APPLICATION && first_app && length >= 28) {
      first_app = false;
      const uint32_t v = read_le32(data, body + 4);
      out.app_version = std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
    }
    if (tag == GBL_TAG_ID_SIGNATURE) out.is_signed = true;
    if (tag == GBL_TAG_ID_ENCRYPTION_INIT) out.is_encrypted = true;
    if (tag == GBL_TAG_ID_END) {
      if (length != 4) {
        out.problem = "its end tag has a body of " + std::to_string(length) + " bytes instead of 4";
        return out;
      }
      if (body + 4 != size) {
        out.problem = "data follows its end tag";
        return out;
      }
      const uint32_t stored = read_le32(data, body);
      const uint32_t computed = crc32_of(data.substr(0, static_cast<size_t>(body)));
      if (stored != computed) {
        out.problem = "its checksum does not match (CRC-32 " + hex32(computed) + ", end tag says " + hex32(stored) + ")";
        return out;
      }
      break;
    }
    pos = body + length;
  }
  out.product_id = extract_gbl_product_id(data);
  return out;
}

}  // namespace quox
