/*
 * Builds GBL images for tests as a chain of tags, each a little-endian 32-bit tag id and body
 * length followed by the body. make_gbl writes a header tag, an optional application tag, a
 * program tag filled with a fixed byte pattern and an end tag, then appends the CRC-32 of
 * everything before it. gbl_overhead calls make_gbl with no program to size the rest. html_page
 * and format_app_version supply HTML texts and dotted version text.
 */
#include "support/gbl_image.h"

#include <array>

namespace quox::testing {

namespace {

uint32_t crc32(const Bytes& data) {
  // The table is built once, on the first call; this is a reflected, table-driven CRC-32 that
  // starts from all ones and XORs the result with all ones.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

Bytes app_tag(const GblLayout& layout) {
  Bytes body = le32(0x01) + le32(layout.app_version) + le32(0);  // type, version, capabilities
  // Precondition: product_id is set. The id is cut or zero-padded to exactly 16 bytes, then the
  // body is cut or padded to app_tag_length.
  std::string id = layout.product_id->substr(0, 16);
  id.resize(16, '\0');
  body += id;
  body.resize(layout.app_tag_length, '\0');
  return gbl_tag(GBL_TAG_APPLICATION, body);
}

}  // namespace

Bytes le32(uint32_t v) {
  Bytes out(4, '\0');
  // Least significant byte first, so 0x01020304 gives 04 03 02 01.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

Bytes gbl_tag(uint32_t tag, const Bytes& body) {
  return le32(tag) + le32(static_cast<uint32_t>(body.size())) + body;
}

size_t gbl_overhead(const GblLayout& layout) {
  GblLayout empty = layout;
  empty.program_bytes = 0;
  // total_size is cleared so that this call does not recurse back into gbl_overhead.
  empty.total_size.reset();
  return make_gbl(empty).size();
}

Bytes make_gbl(const GblLayout& layout) {
  size_t program = layout.program_bytes;
  if (layout.total_size) {
    const size_t overhead = gbl_overhead(layout);
    // The overhead includes the program tag's 4-byte address, so the image comes out exactly
    // total_size. A total at or below the overhead gives no program bytes and an image larger than
    // asked.
    program = *layout.total_size > overhead ? *layout.total_size - overhead : 0;
  }
  Bytes image = gbl_tag(GBL_TAG_HEADER, le32(0x03000000) + le32(0));
  if (layout.product_id) image += app_tag(layout);
  Bytes prog = le32(0x00000000);  // flash start address
  prog.reserve(4 + program);
  // For example, byte 1 is 31 and byte 256 is 1, since (7936 + 1) & 0xFF = 1.
  for (size_t i = 0; i < program; ++i) prog.push_back(static_cast<char>((i * 31 + (i >> 8)) & 0xFF));
  image += gbl_tag(GBL_TAG_PROG, prog);
  // The end tag's length of 4 covers the CRC appended next, which is computed over every byte
  // before it, end tag included.
  image += le32(GBL_TAG_END) + le32(4);
  image += le32(crc32(image));
  return image;
}

Bytes html_page(HtmlKind kind) {
  switch (kind) {
    case HtmlKind::DoctypeLower:
      return "<!doctype html><html><head><title>Sign in</title></head><body>SSO</body></html>";
    case HtmlKind::DoctypeUpper:
      return "<!DOCTYPE html>\n<html lang=\"en\"><body>Login required</body></html>";
    case HtmlKind::HtmlTag:
      return "<html><body>Access denied</body></html>";
    case HtmlKind::HeadLater:
      return "\n\n  <meta charset=utf-8>\n<head><title>Portal</title></head><body></body>";
    case HtmlKind::HtmlUpperNoHead:
      return "<HTML><BODY>not a head tag in sight</BODY></HTML>";
  }
  return {};
}

std::string format_app_version(uint32_t v) {
  // Bits 23..16, 15..8 and 7..0 become dotted text and the top byte is ignored, so 0x00010203
  // gives 1.2.3.
  return std::to_string((v >> 16) & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) + "." +
         std::to_string(v & 0xFF);
}

}  // namespace quox::testing
