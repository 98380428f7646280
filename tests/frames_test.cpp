/*
 * Checks frame building and incremental parsing for two formats: management frames with a 4-byte
 * header, a 16-bit big-endian length and 5 bytes of overhead, and short frames with a 3-byte
 * header, an 8-bit length and 4 bytes of overhead. In both, the trailing check byte makes the XOR
 * of the whole frame zero. Parsers take a FrameBuffer, return every complete valid frame and leave
 * only an unfinished tail that starts with SOF_BYTE. Fixed cases cover truncation, corruption and
 * false starts, and randomized streams are compared against reference_parse.
 */
#include "quox/frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "quox/constants.h"
#include "quox/exceptions.h"
#include "support/bytes.h"

namespace quox {
namespace {

using test::hex;

TEST(Frames, BuildsTheDocumentedExamples) {
  // The check is 0x55^0x96 = 0xC3, so all five bytes XOR to zero; for "hi" it is
  // 0x55^0x9E^0x02^0x68^0x69 = 0xC8.
  EXPECT_EQ(build_mgmt_frame(0x96), hex({0x55, 0x96, 0x00, 0x00, 0xC3}));
  EXPECT_EQ(build_mgmt_frame(0x9E, "hi"), hex({0x55, 0x9E, 0x00, 0x02, 0x68, 0x69, 0xC8}));
  // Here 0x55^0x01^0x02^0x01^0x02 = 0x55, so the check byte equals the start byte, a case the test
  // below relies on.
  EXPECT_EQ(build_frame(0x01, hex({1, 2})), hex({0x55, 0x01, 0x02, 0x01, 0x02, 0x55}));
  // Only the low byte of the command goes into the frame.
  EXPECT_EQ(build_mgmt_frame(0x196), build_mgmt_frame(0x96));
  EXPECT_EQ(build_mgmt_frame(0x10).size(), 5u);
  EXPECT_EQ(build_frame(0x10).size(), 4u);
}

TEST(Frames, PayloadLimits) {
  // 65535 is the 16-bit length limit, and 65535 + 5 overhead = 65540; short frames stop at 255 + 4
  // = 259.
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
  // Bytes that cannot begin a frame are dropped, so both buffers end empty.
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
  // Cutting anywhere inside the frame must keep every byte rather than discard a partial frame.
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
  // The stray length is inner.size() - 1, here 6, so its candidate covers 4 + 6 + 1 = 11 bytes,
  // exactly stray plus inner. That XOR is 0x55^0x01^0x00^0x06 = 0x52, not zero, so it is rejected
  // and the parser retries one byte later, finding inner at offset 4.
  Bytes stray = hex({0x55, 0x01, 0x00, static_cast<int>(inner.size() - 1)});
  FrameBuffer buf(stray + inner);
  auto frames = parse_mgmt_frames(buf);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], (Frame{0x97, "ok"}));
}

TEST(Frames, StrayStartByteHoldsBackUntilItsLengthArrives) {
  // The stray announces 0x10 payload bytes, a 21-byte candidate, but only 10 bytes have arrived,
  // so nothing is reported yet. Once 16 zeros arrive, the candidate XORs to 0x44 and is rejected,
  // and the inner frame is then found.
  FrameBuffer buf(hex({0x55, 0x01, 0x00, 0x10}) + build_mgmt_frame(0x97, "a"));
  EXPECT_TRUE(parse_mgmt_frames(buf).empty());
  buf.append(Bytes(16, '\0'));
  auto frames = parse_mgmt_frames(buf);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, "a");
}

TEST(Frames, ShortFrameWhoseCheckIsTheStartByte) {
  // The first six bytes form a frame whose check is 0x55; the trailing 0x55 could begin another
  // frame, so it is kept.
  FrameBuffer buf(hex({0x55, 0x01, 0x02, 0x01, 0x02, 0x55, 0x55}));
  auto frames = parse_frames(buf);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], (Frame{0x01, hex({1, 2})}));
  EXPECT_EQ(buf.size(), 1u);  // the lone trailing start byte stays
}

TEST(Frames, LeftoverIsBoundedAndStartsWithStartByte) {
  FrameBuffer buf;
  // Unbroken start bytes announce frames of length 0x5555, testing that the held-back tail never
  // reaches a full maximum frame.
  for (int i = 0; i < 300; ++i) {
    buf.append(Bytes(512, static_cast<char>(0x55)));
    parse_mgmt_frames(buf);
    ASSERT_TRUE(buf.empty() || buf[0] == SOF_BYTE);
    ASSERT_LT(buf.size(), MAX_MGMT_FRAME_SIZE);
  }
}


// ---- The parser against the plain algorithm ----------------------------------------

/// Scans position by position and XORs every candidate frame in full: slow, but
/// plainly the algorithm. The buffer keeps its running XOR and drops consumed
/// bytes lazily, so the two must agree on frames and leftover after every feed.
std::vector<Frame> reference_parse(Bytes& buffer, size_t header, size_t overhead) {
  std::vector<Frame> frames;
  size_t pos = 0;
  while (pos < buffer.size()) {
    if (static_cast<uint8_t>(buffer[pos]) != SOF_BYTE) {
      ++pos;
      continue;
    }
    // The length bytes must be present before the frame size is known; otherwise the rest waits
    // for more input.
    if (buffer.size() - pos < header) break;
    const auto u8 = [&](size_t i) { return static_cast<uint8_t>(buffer[pos + i]); };
    const size_t length = header == 4 ? (size_t{u8(2)} << 8 | u8(3)) : u8(2);
    if (buffer.size() - pos < overhead + length) break;
    uint8_t check = 0;
    for (size_t i = 0; i < overhead + length; ++i) check ^= u8(i);
    // On a bad check it advances only one byte, so a real frame starting inside the rejected span
    // is still found.
    if (check == 0) {
      frames.push_back({u8(1), buffer.substr(pos + header, length)});
      pos += overhead + length;
    } else {
      ++pos;
    }
  }
  // Everything before pos has been consumed or skipped, so what remains starts with an unfinished
  // candidate or is empty.
  buffer.erase(0, pos);
  return frames;
}

/// A stream mixing good frames, frames with one byte flipped, runs of start
/// bytes that announce long frames, and noise; fed in pieces of random size.
TEST(Frames, AgreeWithThePlainAlgorithmOnRandomStreams) {
  // Both formats, 40 fixed seeds each, so any failure can be reproduced from the reported seed.
  for (const bool mgmt : {true, false}) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
      std::mt19937 rng(seed);
      auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
      const size_t max_payload = mgmt ? 700 : 255;
      Bytes stream;
      while (stream.size() < 60000) {
        // Kinds 0–3 are good frames, 4 is a frame with one byte damaged, 5–6 are runs of start
        // bytes and 7–9 are noise.
        const uint32_t kind = pick(10);
        Bytes piece;
        if (kind < 5) {
          Bytes payload(pick(static_cast<uint32_t>(max_payload + 1)), '\0');
          // About a quarter of payload bytes are start bytes, which seeds false frame starts
          // inside real frames.
          for (char& c : payload) c = static_cast<char>(pick(4) == 0 ? SOF_BYTE : pick(256));
          piece = mgmt ? build_mgmt_frame(pick(256), payload) : build_frame(pick(256), payload);
          // XOR with 1..255 is never zero, so the chosen byte always changes.
          if (kind == 4) piece[pick(static_cast<uint32_t>(piece.size()))] ^= static_cast<char>(1 + pick(255));
        } else if (kind < 7) {
          piece.assign(1 + pick(8), static_cast<char>(SOF_BYTE));
        } else {
          piece.resize(1 + pick(40));
          for (char& c : piece) c = static_cast<char>(pick(256));
        }
        stream += piece;
      }

      FrameBuffer buffer;
      Bytes plain;
      size_t fed = 0;
      while (fed < stream.size()) {
        // Most pieces are 1–64 bytes, and about one in eight may be up to 4096, so frames arrive
        // both split and batched.
        const size_t n = std::min<size_t>(stream.size() - fed, 1 + pick(pick(8) == 0 ? 4096 : 64));
        buffer.append(stream.substr(fed, n));
        plain += stream.substr(fed, n);
        fed += n;
        const auto got = mgmt ? parse_mgmt_frames(buffer) : parse_frames(buffer);
        const auto want = reference_parse(plain, mgmt ? MGMT_HEADER_SIZE : HEADER_SIZE,
                                          mgmt ? MGMT_FRAME_OVERHEAD : FRAME_OVERHEAD);
        ASSERT_EQ(got, want) << (mgmt ? "management" : "short") << " frames, seed " << seed << ", fed " << fed;
        // Beyond the frames, the leftover bytes must match exactly, so lazy dropping never loses
        // or keeps a byte the plain algorithm would not.
        ASSERT_EQ(buffer.view(), plain) << (mgmt ? "management" : "short") << " frames, seed " << seed;
      }
    }
  }
}

}  // namespace
}  // namespace quox
