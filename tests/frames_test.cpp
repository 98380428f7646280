#include "quox/frames.h"

#include <gtest/gtest.h>

#include "quox/constants.h"
#include "quox/exceptions.h"

namespace quox {
namespace {

Bytes hex(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

TEST(Frames, BuildsTheDocumentedExamples) {
  EXPECT_EQ(build_mgmt_frame(0x96), hex({0x55, 0x96, 0x00, 0x00, 0xC3}));
  EXPECT_EQ(build_mgmt_frame(0x9E, "hi"), hex({0x55, 0x9E, 0x00, 0x02, 0x68, 0x69, 0xC8}));
  EXPECT_EQ(build_frame(0x01, hex({1, 2})), hex({0x55, 0x01, 0x02, 0x01, 0x02, 0x55}));
  EXPECT_EQ(build_mgmt_frame(0x196), build_mgmt_frame(0x96));
  EXPECT_EQ(build_mgmt_frame(0x10).size(), 5u);
  EXPECT_EQ(build_frame(0x10).size(), 4u);
}

TEST(Frames, PayloadLimits) {
  EXPECT_EQ(build_mgmt_frame(1, Bytes(65535, 'x')).size(), 65540u);
  try {
    build_mgmt_frame(1, Bytes(65536, 'x'));
    FAIL() << "oversized payload accepted";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Payload too large: 65536 bytes exceeds 65535");
  }
  EXPECT_EQ(build_frame(1, Bytes(255, 'x')).size(), 259u);
  EXPECT_THROW(build_frame(1, Bytes(256, 'x')), InvalidValueError);
}

TEST(Frames, ParsesEmptyGarbageAndTwoFrames) {
  FrameBuffer empty;
  EXPECT_TRUE(parse_mgmt_frames(empty).empty());
  EXPECT_TRUE(empty.empty());

  FrameBuffer garbage(hex({1, 2, 3, 4}));
  EXPECT_TRUE(parse_mgmt_frames(garbage).empty());
  EXPECT_TRUE(garbage.empty());

  FrameBuffer two(hex({0x00, 0x13}) + build_mgmt_frame(0x97, "ab") + build_mgmt_frame(0x9E, "c"));
  auto frames = parse_mgmt_frames(two);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (Frame{0x97, "ab"}));
  EXPECT_EQ(frames[1], (Frame{0x9E, "c"}));
  EXPECT_TRUE(two.empty());
}

TEST(Frames, EveryTruncationWaitsForTheRest) {
  const Bytes frame = build_mgmt_frame(0x97, "payload");
  for (size_t cut = 1; cut < frame.size(); ++cut) {
    FrameBuffer buf(frame.substr(0, cut));
    EXPECT_TRUE(parse_mgmt_frames(buf).empty()) << cut;
    EXPECT_EQ(buf.size(), cut) << "kept bytes of a frame cut at " << cut;
    buf.append(frame.substr(cut));
    auto frames = parse_mgmt_frames(buf);
    ASSERT_EQ(frames.size(), 1u) << cut;
    EXPECT_EQ(frames[0].payload, "payload");
  }
}

TEST(Frames, EveryFlippedByteIsRejectedAndParsingResumes) {
  const Bytes good = build_mgmt_frame(0x97, "xyz");
  for (size_t i = 1; i < good.size(); ++i) {
    Bytes bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    FrameBuffer buf(bad + good);
    auto frames = parse_mgmt_frames(buf);
    // A damaged length may make the first candidate swallow or await bytes; whatever
    // it does, the damaged frame is never reported.
    for (const auto& f : frames) EXPECT_EQ(f, (Frame{0x97, "xyz"})) << i;
  }
}

TEST(Frames, FindsFrameStartingInsideRejectedBytes) {
  // A bogus start byte whose length covers the real frame that follows it.
  const Bytes inner = build_mgmt_frame(0x97, "ok");
  Bytes stray = hex({0x55, 0x01, 0x00, static_cast<int>(inner.size() - 1)});
  FrameBuffer buf(stray + inner);
  auto frames = parse_mgmt_frames(buf);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], (Frame{0x97, "ok"}));
}

TEST(Frames, StrayStartByteHoldsBackUntilItsLengthArrives) {
  FrameBuffer buf(hex({0x55, 0x01, 0x00, 0x10}) + build_mgmt_frame(0x97, "a"));
  EXPECT_TRUE(parse_mgmt_frames(buf).empty());
  buf.append(Bytes(16, '\0'));
  auto frames = parse_mgmt_frames(buf);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, "a");
}

TEST(Frames, ShortFrameWhoseCheckIsTheStartByte) {
  FrameBuffer buf(hex({0x55, 0x01, 0x02, 0x01, 0x02, 0x55, 0x55}));
  auto frames = parse_frames(buf);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], (Frame{0x01, hex({1, 2})}));
  EXPECT_EQ(buf.size(), 1u);  // the lone trailing start byte stays
}

TEST(Frames, LeftoverIsBoundedAndStartsWithStartByte) {
  FrameBuffer buf;
  for (int i = 0; i < 300; ++i) {
    buf.append(Bytes(512, static_cast<char>(0x55)));
    parse_mgmt_frames(buf);
    ASSERT_TRUE(buf.empty() || buf[0] == SOF_BYTE);
    ASSERT_LT(buf.size(), MAX_MGMT_FRAME_SIZE);
  }
}

}  // namespace
}  // namespace quox
