// GBL images (extract_gbl_product_id, check_gbl_image): any image, however its tag
// lengths lie, is walked without reading past its end (the image is copied into a
// buffer of its exact size so the address sanitizer sees any overread); an id found
// is ASCII (a U+FFFD for each other byte), trimmed, from a 16-byte field; and the
// whole-image check agrees with the product id reader on an image it accepts.
// Each input is checked as it is and, when it closes with an end tag, once more
// with that tag's CRC-32 made right, so mutations get past the checksum.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include <zlib.h>

#include "fuzz/fuzz_support.h"
#include "quox/client.h"
#include "quox/gbl.h"

namespace {

void check(const std::string& image) {
  // A buffer of the image's exact size, so the address sanitizer sees any overread.
  std::unique_ptr<char[]> exact(new char[image.size() ? image.size() : 1]);
  std::memcpy(exact.get(), image.data(), image.size());
  const std::string_view data(exact.get(), image.size());

  const auto id = quox::extract_gbl_product_id(data);
  if (id) {
    FUZZ_CHECK(!id->empty());
    FUZZ_CHECK(id->size() <= 16 * 3);
    FUZZ_CHECK(id->find('\0') == std::string::npos);
    FUZZ_CHECK(id->front() != ' ' && id->back() != ' ');
  }
  const quox::GblImageCheck whole = quox::check_gbl_image(data);
  if (whole.ok()) {
    FUZZ_CHECK(data.size() >= 12);
    FUZZ_CHECK(whole.product_id == id);
  } else {
    FUZZ_CHECK(!whole.problem.empty());
  }
  (void)quox::looks_like_html(data);
}

uint32_t le32_at(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string image(reinterpret_cast<const char*>(data), size);
  check(image);
  if (size >= 12 && le32_at(image, size - 12) == quox::GBL_TAG_ID_END && le32_at(image, size - 8) == 4) {
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(image.data()), static_cast<uInt>(size - 4));
    for (size_t i = 0; i < 4; ++i) image[size - 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    check(image);
  }
  return 0;
}
