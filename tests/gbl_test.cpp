// The whole-image check of a GBL file: tag walk, end tag and its CRC-32.
#include "quox/gbl.h"

#include <gtest/gtest.h>

#include "support/gbl_image.h"

namespace {

quox::testing::GblLayout layout_of(std::optional<std::string> product, uint32_t version, size_t program_bytes = 2048) {
  quox::testing::GblLayout s;
  s.product_id = std::move(product);
  s.app_version = version;
  s.program_bytes = program_bytes;
  return s;
}

using quox::Bytes;
using quox::check_gbl_image;
using namespace quox::testing;

TEST(GblImage, WholeImageIsAcceptedWithItsIdentity) {
  const Bytes image = make_gbl(layout_of("PRAX-MG26", 0x030A07));
  const auto check = check_gbl_image(image);
  EXPECT_TRUE(check.ok()) << check.problem;
  EXPECT_EQ(check.product_id, "PRAX-MG26");
  EXPECT_EQ(check.app_version, "3.10.7");
  EXPECT_FALSE(check.is_signed);

  // No application tag: still a whole image, with nothing to name.
  const auto bare = check_gbl_image(make_gbl(layout_of(std::nullopt, 0x010200)));
  EXPECT_TRUE(bare.ok()) << bare.problem;
  EXPECT_EQ(bare.product_id, std::nullopt);
  EXPECT_EQ(bare.app_version, std::nullopt);
}

// The image's identity comes from one walk (find_gbl_application) for the whole-
// image check, the flash's model check and the simulated unit's new version.
TEST(GblImage, TheFirstFullApplicationTagNamesTheImage) {
  const Bytes header = gbl_tag(GBL_TAG_HEADER, le32(0x03000000) + le32(0));
  auto app = [](uint32_t version, const std::string& id, uint32_t length = 28) {
    Bytes body = le32(1) + le32(version) + le32(0) + id;
    body.resize(length, '\0');
    return gbl_tag(GBL_TAG_APPLICATION, body);
  };
  struct Case {
    const char* name;
    Bytes data;
    std::optional<std::string> version;
    std::optional<std::string> product;
  };
  const std::vector<Case> cases = {
      {"whole application data", header + app(0x030A07, "PRAX-MG26"), "3.10.7", "PRAX-MG26"},
      // Bits 24 to 31 are no part of the packed version.
      {"high byte set", header + app(0x01020304, "PRAX-MG24"), "2.3.4", "PRAX-MG24"},
      // A tag too short for the application data is stepped over, even when it
      // holds a version: the next full one decides.
      {"short tag, then a full one", header + app(0x010000, "SHORT", 20) + app(0x020000, "FULL"), "2.0.0", "FULL"},
      {"only a short tag", header + app(0x010000, "SHORT", 20), std::nullopt, std::nullopt},
      // Cut short (tag head 8 bytes, then type, version, capabilities 4 each):
      // what the data holds still counts.
      {"image ends inside the product id", header + app(0x010203, "PRAX-MG24").substr(0, 8 + 12 + 8), "1.2.3",
       "PRAX-MG2"},
      {"image ends before the version", header + app(0x010203, "PRAX-MG24").substr(0, 8 + 6), std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<quox::GblApplication> found = quox::find_gbl_application(c.data);
    const std::optional<std::string> version =
        found && found->version ? std::optional(quox::gbl_version_text(*found->version)) : std::nullopt;
    EXPECT_EQ(version, c.version) << c.name;
    EXPECT_EQ(found ? found->product_id : std::nullopt, c.product) << c.name;
  }

  // The whole-image check reports what the walk found.
  GblLayout high = layout_of("PRAX-MG24", 0x7F010203);
  const auto check = check_gbl_image(make_gbl(high));
  EXPECT_TRUE(check.ok()) << check.problem;
  EXPECT_EQ(check.app_version, "1.2.3");
  high.app_tag_length = 20;
  const auto short_tag = check_gbl_image(make_gbl(high));
  EXPECT_TRUE(short_tag.ok()) << short_tag.problem;
  EXPECT_EQ(short_tag.app_version, std::nullopt);
  EXPECT_EQ(short_tag.product_id, std::nullopt);
}

TEST(GblImage, EveryTruncationIsRefused) {
  const Bytes image = make_gbl(layout_of("PRAX-MG24", 0x010200, 100));
  for (size_t n = 0; n < image.size(); ++n) {
    EXPECT_FALSE(check_gbl_image(std::string_view(image).substr(0, n)).ok()) << "cut at " << n;
  }
}

TEST(GblImage, EveryFlippedByteIsRefused) {
  const Bytes image = make_gbl(layout_of("PRAX-MG24", 0x010200, 64));
  for (size_t i = 0; i < image.size(); ++i) {
    Bytes damaged = image;
    damaged[i] ^= 0x40;
    EXPECT_FALSE(check_gbl_image(damaged).ok()) << "byte " << i;
  }
}

TEST(GblImage, ProblemsAreNamed) {
  const Bytes image = make_gbl(layout_of("PRAX-MG24", 0x010200, 16));
  Bytes body_only = gbl_tag(GBL_TAG_HEADER, le32(0x03000000) + le32(0));
  struct Case {
    const char* name;
    Bytes data;
    const char* problem_start;
  };
  Bytes long_end = body_only + le32(GBL_TAG_END) + le32(8) + Bytes(8, '\0');
  const std::vector<Case> cases = {
      {"empty", "", "it is empty"},
      {"not a GBL file", Bytes(64, 'x'), "it does not start with a GBL header tag"},
      {"no end tag", body_only, "it ends before its end tag"},
      {"length past the end", body_only + le32(GBL_TAG_PROG) + le32(0xFFFFFFFF) + "abc", "it ends inside a tag"},
      {"data after the end tag", image + "\xFF", "data follows its end tag"},
      {"end tag of the wrong size", long_end, "its end tag has a body of 8 bytes instead of 4"},
  };
  for (const Case& c : cases) {
    const auto check = check_gbl_image(c.data);
    EXPECT_TRUE(check.problem.starts_with(c.problem_start)) << c.name << ": " << check.problem;
    // Only data that never was an image is "not GBL"; the rest is damaged or cut short.
    const bool never_an_image = c.data.empty() || c.data.starts_with("xxxx");
    EXPECT_EQ(check.not_gbl, never_an_image) << c.name;
  }
  EXPECT_TRUE(check_gbl_image("Release notes\n1.3.0: faster pairing\n").not_gbl);
}

}  // namespace
