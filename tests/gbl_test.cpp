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
