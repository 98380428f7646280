// Firmware flashing in the library: the GBL product id, the prechecks, the
// BEGIN/CHUNK/FINISH exchange with a simulated unit, and every error kind with
// its stage and offset.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quox/client.h"
#include "quox/exceptions.h"
#include "sim/sim_ota.h"
#include "support/gbl_image.h"
#include "support/sim_fixture.h"
#include "support/wait.h"

// Cases name only the knobs and image fields they change (designated initializers).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quox {
namespace {

using testing::GblLayout;
using testing::make_gbl;

// Holds one progress callback: bytes done, bytes total and the text. The defaulted == lets whole
// sequences be compared with EXPECT_EQ, and operator<< prints them when a comparison fails.
struct Call {
  uint64_t done, total;
  std::string text;
  bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Call& c) {
  return o << "{" << c.done << ", " << c.total << ", \"" << c.text << "\"}";
}

// ---- Product id ----------------------------------------------------------------------

TEST(GblProductId, Table) {
  const Bytes tag = testing::le32(testing::GBL_TAG_APPLICATION);
  const Bytes header = testing::gbl_tag(testing::GBL_TAG_HEADER, testing::le32(0x03000000) + testing::le32(0));
  // An application tag body is three 32-bit words followed by a 16-byte id field, 28 bytes in all.
  // A tag length of 27 is therefore too short, and 28 is the length declared in the truncated
  // case.
  auto app_body = [](const Bytes& id16) { return testing::le32(1) + testing::le32(2) + testing::le32(3) + id16; };
  // The explicit length of 16 keeps the trailing NULs in each id field.
  Bytes two_tags = header + testing::gbl_tag(testing::GBL_TAG_APPLICATION, app_body(Bytes("FIRST\0\0\0\0\0\0\0\0\0\0\0", 16))) +
                   testing::gbl_tag(testing::GBL_TAG_APPLICATION, app_body(Bytes("SECOND\0\0\0\0\0\0\0\0\0\0", 16)));
  // Declares 28 bytes but supplies only 20: the three words plus "PRAX-MG2". The expected id shows
  // that a field cut off by the image end is read up to that end.
  const Bytes truncated = header + tag + testing::le32(28) + app_body("PRAX-MG2").substr(0, 20);
  struct Case {
    const char* name;
    Bytes image;
    std::optional<std::string> id;
  };
  // An id is cut at the first NUL and then trimmed of whitespace and control bytes at both ends.
  // Empty results give nullopt. Each byte above 0x7F becomes one U+FFFD. The first application tag
  // decides. A length near 2^32 on an unknown tag ends the walk without a result.
  const std::vector<Case> cases = {
      {"full image", make_gbl({.product_id = "PRAX-MG24"}), "PRAX-MG24"},
      {"DIY", make_gbl({.product_id = "DIY"}), "DIY"},
      {"no application tag", make_gbl({.product_id = std::nullopt}), std::nullopt},
      {"short application tag", make_gbl({.product_id = "PRAX-MG24", .app_tag_length = 27}), std::nullopt},
      {"empty", "", std::nullopt},
      {"seven bytes", Bytes("\xF4\x0A\x0A\xF4\x1C\x00\x00", 7), std::nullopt},
      {"white space trimmed", make_gbl({.product_id = " \tKaMg24\x1F "}), "KaMg24"},
      {"16 bytes without NUL", make_gbl({.product_id = "ABCDEFGHIJKLMNOP"}), "ABCDEFGHIJKLMNOP"},
      {"cut at first NUL", make_gbl({.product_id = std::string("AB\0CD", 5)}), "AB"},
      {"all NUL", make_gbl({.product_id = ""}), std::nullopt},
      {"bytes above 0x7F", make_gbl({.product_id = "X\xC3\xA9"}), "X\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"first application tag decides", two_tags, "FIRST"},
      {"image ends inside the field", truncated, "PRAX-MG2"},
      {"length near 2^32 ends the walk", header + testing::le32(0x11111111) + testing::le32(0xFFFFFFF8) + "abcdefgh",
       std::nullopt},
      {"HTML page", testing::html_page(testing::HtmlKind::DoctypeLower), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_gbl_product_id(c.image), c.id) << c.name;
}

TEST(GblProductId, RandomTagWalksStayInsideTheImage) {
  // Files from outside: tag lengths that point anywhere, images cut anywhere.
  // Under the sanitizers any read past the end fails this test.
  std::mt19937 rng(7);
  // pick(n) returns a value in [0, n).
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  const uint32_t tags[] = {testing::GBL_TAG_HEADER, testing::GBL_TAG_APPLICATION, 0xFD0303FC, pick(UINT32_MAX)};
  for (int round = 0; round < 3000; ++round) {
    Bytes image;
    const uint32_t count = pick(5);
    for (uint32_t t = 0; t < count; ++t) {
      // One declared length in four is a full random 32-bit value, the rest are under 40. The
      // bytes actually written are min(length, pick(48)), so most declared lengths run past the
      // data.
      const uint32_t length = pick(4) == 0 ? static_cast<uint32_t>(rng()) : pick(40);
      image += testing::le32(tags[pick(4)]) + testing::le32(length);
      Bytes body(std::min<uint32_t>(length, pick(48)), '\0');
      for (char& c : body) c = static_cast<char>(pick(256));
      image += body;
    }
    // Cuts the image to a random length from 0 up to its full size.
    image.resize(pick(static_cast<uint32_t>(image.size() + 1)));
    // An allocation of exactly the image's size, so the address checker sees
    // any read past its end (a string has spare capacity).
    const auto exact = std::make_unique<char[]>(image.size() + (image.empty() ? 1 : 0));
    std::copy(image.begin(), image.end(), exact.get());
    const std::optional<std::string> id = extract_gbl_product_id(std::string_view(exact.get(), image.size()));
    if (id) {
      EXPECT_FALSE(id->empty());
      EXPECT_LE(id->size(), 16u * 3);  // at most 16 bytes, each at most one U+FFFD
    }
  }
}

// Named codes print their name, unnamed ones print "OTA_STATUS_" followed by the number, and 0 is
// OTA_OK. The offset is empty unless given. Model and format errors always report stage PRECHECK.
TEST(OtaErrors, KindsAndStatusNames) {
  const OtaStatusError busy("m", OTA_BUSY, "BEGIN");
  EXPECT_EQ(busy.status_name(), "OTA_BUSY");
  EXPECT_FALSE(busy.offset());
  EXPECT_EQ(OtaStatusError("m", 9, "CHUNK", 2048).status_name(), "OTA_STATUS_9");
  EXPECT_EQ(OtaStatusError("m", 0, "FINISH").status_name(), "OTA_OK");
  EXPECT_EQ(OtaModelMismatchError("m").stage(), "PRECHECK");
  EXPECT_EQ(OtaFormatError("m").stage(), "PRECHECK");
  // Errors of two kinds are caught as either, and still as one QuoxError.
  EXPECT_THROW(throw OtaTimeoutError("t", "CHUNK", 1), TimeoutError);
  EXPECT_THROW(throw OtaTimeoutError("t", "CHUNK", 1), NetworkError);
  EXPECT_THROW(throw OtaFormatError("f"), InvalidValueError);
  try {
    throw OtaTimeoutError("timed out", "CHUNK", 7);
  } catch (const QuoxError& e) {
    EXPECT_STREQ(e.what(), "timed out");
    EXPECT_EQ(dynamic_cast<const OtaError&>(e).offset(), 7u);
  }
}

// ---- Against a simulated unit ----------------------------------------------------------

class FlashTest : public test::SimFixture {
 protected:
  // OTA id 93 with an empty board name makes the target model PRAX-MG26, as ModelCheck shows. Zero
  // restart downtime keeps the reboot test short. tune() lets subclasses change the options before
  // the unit starts.
  sim::UnitOptions unit_options() override {
    sim::UnitOptions o;
    o.identity.board_name = "";
    o.identity.ota_device_id = 93;
    o.knobs.restart_downtime = 0.0;
    tune(o);
    return o;
  }
  virtual void tune(sim::UnitOptions&) {}

  void SetUp() override {
    // The base SetUp has to run first, because install_ota needs unit(). knobs() supplies the
    // starting OTA knobs.
    SimFixture::SetUp();
    sim::install_ota(unit(), knobs());
  }
  virtual sim::OtaKnobs knobs() { return {}; }

  BridgeClient client(double timeout = 1.5) { return BridgeClient("127.0.0.1", port(), timeout); }

  /// Flashes and returns the progress calls; rethrows the failure.
  std::vector<Call> flash(BridgeClient& c, const Bytes& image, size_t chunk = DEFAULT_OTA_CHUNK_SIZE) {
    // Clearing first makes the returned vector hold only this flash's calls. If flash_firmware
    // throws, calls still holds the progress made before the failure, which FormatPrechecks checks
    // is empty.
    calls.clear();
    c.flash_firmware(image, [&](uint64_t d, uint64_t t, const std::string& s) { calls.push_back({d, t, s}); },
                     chunk);
    return calls;
  }

  std::vector<std::pair<uint32_t, size_t>> chunk_layout() {
    std::vector<std::pair<uint32_t, size_t>> out;
    // A CHUNK payload is a 4-byte little-endian offset, a 2-byte little-endian length, then the
    // data. p[3] is cast before the 24-bit shift because a promoted int would overflow for bytes
    // of 128 and above.
    for (const Frame& f : unit().received(PKT_TYPE_OTA_CHUNK)) {
      const auto* p = reinterpret_cast<const uint8_t*>(f.payload.data());
      const uint32_t offset = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
      const size_t len = p[4] | p[5] << 8;
      EXPECT_EQ(len, f.payload.size() - 6);
      out.emplace_back(offset, len);
    }
    return out;
  }

  std::vector<Call> calls;
  // app_version 0x010203 comes back as firmware version "1.2.3" after the reboot.
  const Bytes image2048 = make_gbl({.product_id = "PRAX-MG26", .app_version = 0x010203, .total_size = 2048});
};

TEST_F(FlashTest, FullRunReportsProgressAndUnitRebootsIntoImage) {
  BridgeClient c = client();
  // With the default chunk size this 2048-byte image goes in two chunks. Erasing reports done 0;
  // verifying and rebooting repeat the final 2048.
  EXPECT_EQ(flash(c, image2048), (std::vector<Call>{{0, 2048, "Erasing flash slot..."},
                                                    {1024, 2048, "50%"},
                                                    {2048, 2048, "100%"},
                                                    {2048, 2048, "Verifying GBL image..."},
                                                    {2048, 2048, "Rebooting and installing firmware..."}}));
  const sim::OtaRecord rec = sim::ota_record(unit());
  EXPECT_EQ(rec.installs, 1u);
  EXPECT_EQ(rec.installed_image, image2048);
  EXPECT_EQ(rec.misordered_chunks, 0u);
  // The BEGIN request announces the size, no CRC and slot 0.
  OtaBeginRequest begin;
  // BEGIN is a protobuf message; FINISH has an empty payload.
  ASSERT_TRUE(begin.ParseFromString(unit().received(PKT_TYPE_OTA_BEGIN).at(0).payload));
  EXPECT_EQ(begin.total_size(), 2048u);
  EXPECT_EQ(begin.image_crc(), 0u);
  EXPECT_EQ(begin.slot_id(), 0u);
  EXPECT_EQ(unit().received(PKT_TYPE_OTA_FINISH).at(0).payload, "");

  // The unit restarts just after its answer went out; the old connection dies with it.
  test::wait_until([&] { return unit().restarts() != 0; });
  ASSERT_EQ(unit().restarts(), 1u);
  ASSERT_TRUE(unit().wait_up(10.0));
  std::optional<BridgeStatus> status;
  test::wait_until([&] { return (status = c.get_status()).has_value(); });
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->is_ota_boot());
  EXPECT_EQ(status->boot_reason_name(), "BOOTLOADER (OTA Success)");
  EXPECT_EQ(status->firmware_version, "1.2.3");
}

TEST_F(FlashTest, ChunkBoundaries) {
  struct Case {
    size_t size, chunk;
    std::vector<std::pair<uint32_t, size_t>> layout;
  };
  const std::vector<Case> cases = {
      {1024, 1024, {{0, 1024}}},
      {1025, 1024, {{0, 1024}, {1024, 1}}},
      {3000, 1000, {{0, 1000}, {1000, 1000}, {2000, 1000}}},
      {40, 65529, {{0, 40}}},
  };
  // reboot_after_finish is reset for each case so the unit stays up for the next client. The last
  // chunk carries the remainder, for example 1025 = 1024 + 1. 65529 is the largest accepted chunk
  // size, so a 40-byte image goes in one chunk.
  for (const auto& c : cases) {
    unit().clear_received();
    sim::set_ota_knobs(unit(), {.reboot_after_finish = false});
    BridgeClient cl = client();
    const Bytes image = make_gbl({.product_id = std::nullopt, .total_size = c.size});
    ASSERT_EQ(image.size(), c.size);
    flash(cl, image, c.chunk);
    EXPECT_EQ(chunk_layout(), c.layout) << c.size << "/" << c.chunk;
    EXPECT_EQ(sim::ota_record(unit()).installed_image, image);
  }
  // The chunk texts repeat the unit's own percentage.
  EXPECT_EQ(calls[1].text, "100%");
  BridgeClient cl = client();
  sim::set_ota_knobs(unit(), {.reboot_after_finish = false});
  flash(cl, make_gbl({.product_id = std::nullopt, .total_size = 3000}), 1000);
  // 1000 and 2000 of 3000 give 33% and 66%, so the value is truncated (66.7 becomes 66), not
  // rounded.
  EXPECT_EQ(calls[1].text, "33%");
  EXPECT_EQ(calls[2].text, "66%");
  EXPECT_EQ(calls[3].text, "100%");
}

TEST_F(FlashTest, ChunkSizeOutOfRangeIsRefusedBeforeSending) {
  BridgeClient c = client();
  // Both sizes fall just outside 1 to 65529. They are refused before any frame goes out, and the
  // null callback is accepted.
  for (size_t bad : {size_t{0}, size_t{65530}}) {
    EXPECT_THROW(c.flash_firmware(image2048, nullptr, bad), InvalidValueError) << bad;
  }
  EXPECT_TRUE(unit().received().empty());
}

TEST_F(FlashTest, FormatPrechecks) {
  struct Case {
    const char* name;
    Bytes image;
    const char* text;  // nullptr: passes the checks
  };
  // The expected text for every case that is rejected as HTML.
  const char* html = "Firmware file contains HTML instead of a GBL binary (download was likely redirected to an SSO "
                     "login portal)";
  using testing::HtmlKind;
  // "<!doctype" is matched in both cases, but "<html" only in lower case. "<head" must end within
  // the first 128 bytes: after 123 filler bytes it occupies bytes 123 to 127 and is rejected;
  // after 124 it reaches byte 128 and passes. Images that pass carry no product id, so they flash.
  const std::vector<Case> cases = {
      {"empty", "", "Firmware data is empty"},
      {"<!doctype", testing::html_page(HtmlKind::DoctypeLower), html},
      {"<!DOCTYPE", testing::html_page(HtmlKind::DoctypeUpper), html},
      {"<html", testing::html_page(HtmlKind::HtmlTag), html},
      {"<head within 128 bytes", testing::html_page(HtmlKind::HeadLater), html},
      {"<HTML without <head", testing::html_page(HtmlKind::HtmlUpperNoHead), nullptr},
      {"<head after byte 128", Bytes(124, 'x') + "<head>", nullptr},
      {"<head ending at byte 128", Bytes(123, 'x') + "<head>", html},
  };
  for (const auto& c : cases) {
    unit().clear_received();
    sim::set_ota_knobs(unit(), {.reboot_after_finish = false});
    BridgeClient cl = client();
    if (!c.text) {
      EXPECT_NO_THROW(flash(cl, c.image)) << c.name;
      continue;
    }
    try {
      flash(cl, c.image);
      ADD_FAILURE() << c.name;
    } catch (const OtaFormatError& e) {
      EXPECT_EQ(std::string(e.what()), c.text) << c.name;
      EXPECT_EQ(e.stage(), "PRECHECK");
      EXPECT_TRUE(unit().received().empty()) << c.name;
      EXPECT_TRUE(calls.empty()) << c.name;
    }
  }
}

TEST_F(FlashTest, ModelCheck) {
  BridgeClient c = client();
  // The image's product id is compared with the target model, and a mismatch stops the flash
  // before BEGIN. The message names both models and the OTA id.
  try {
    flash(c, make_gbl({.product_id = "PRAX-MG24"}));
    ADD_FAILURE();
  } catch (const OtaModelMismatchError& e) {
    EXPECT_STREQ(e.what(), "Firmware image is for 'PRAX-MG24', but target device is 'PRAX-MG26' (OTA ID 93)");
    EXPECT_EQ(e.stage(), "PRECHECK");
  }
  EXPECT_TRUE(unit().received(PKT_TYPE_OTA_BEGIN).empty());

  // Images that skip the check: DIY (no status query at all), no or a short application tag.
  sim::set_ota_knobs(unit(), {.reboot_after_finish = false});
  for (const Bytes& image : {make_gbl({.product_id = "DIY"}), make_gbl({.product_id = std::nullopt}),
                             make_gbl({.product_id = "PRAX-MG24", .app_tag_length = 20})}) {
    unit().clear_received();
    EXPECT_NO_THROW(flash(c, image));
    EXPECT_TRUE(unit().received(PKT_TYPE_STATUS_REQ).empty());
  }
  // The comparison is exact.
  EXPECT_THROW(flash(c, make_gbl({.product_id = "prax-mg26"})), OtaModelMismatchError);
}

// A board name on the unit is used as the target model in place of the model for the OTA id.
class FlashBoardNameTest : public FlashTest {
  void tune(sim::UnitOptions& o) override {
    o.identity.board_name = "QUOX-MG24";
    o.identity.ota_device_id = 1234;
  }
};

TEST_F(FlashBoardNameTest, BoardNameIsTheTargetModel) {
  sim::set_ota_knobs(unit(), {.reboot_after_finish = false});
  BridgeClient c = client();
  EXPECT_NO_THROW(flash(c, make_gbl({.product_id = "QUOX-MG24"})));
  try {
    flash(c, make_gbl({.product_id = "PRAX-MG24"}));
    ADD_FAILURE();
  } catch (const OtaModelMismatchError& e) {
    EXPECT_STREQ(e.what(), "Firmware image is for 'PRAX-MG24', but target device is 'QUOX-MG24' (OTA ID 1234)");
  }
}

// With no model for id 7 and no board name there is nothing to compare against, so any product id
// is accepted.
class FlashUnknownModelTest : public FlashTest {
  void tune(sim::UnitOptions& o) override {
    o.identity.ota_device_id = 7;  // no model for this id, and no board name
  }
};

TEST_F(FlashUnknownModelTest, NoTargetModelSkipsTheCheck) {
  BridgeClient c = client();
  EXPECT_NO_THROW(flash(c, make_gbl({.product_id = "ANYTHING"})));
}

// The status request goes unanswered. The flash proceeds without the check after the 1.0 s client
// timeout, having sent exactly one status request.
class FlashSilentStatusTest : public FlashTest {
  void tune(sim::UnitOptions& o) override { o.knobs.silent_types.insert(PKT_TYPE_STATUS_REQ); }
};

TEST_F(FlashSilentStatusTest, UnitWithoutStatusIsFlashedWithoutTheCheck) {
  BridgeClient c = client(1.0);
  EXPECT_NO_THROW(flash(c, make_gbl({.product_id = "PRAX-MG24"})));
  EXPECT_EQ(unit().received(PKT_TYPE_STATUS_REQ).size(), 1u);
  EXPECT_EQ(sim::ota_record(unit()).installs, 1u);
}

// One injected status failure: the knobs that cause it and the code, stage, offset and what() text
// it must produce.
struct StatusCase {
  const char* name;
  sim::OtaKnobs knobs;
  int code;
  const char* stage;
  std::optional<uint64_t> offset;
  const char* text;
};

TEST_F(FlashTest, FailingStatusCodes) {
  // BEGIN and CHUNK accept only OTA_OK, so VERIFY_OK fails at CHUNK. FINISH refuses OTA_OK. Only
  // CHUNK errors carry an offset, and each stage has its own message format.
  const std::vector<StatusCase> cases = {
      {"BEGIN busy", {.begin_status = OTA_BUSY}, OTA_BUSY, "BEGIN", std::nullopt,
       "OTA_BEGIN failed with status OTA_BUSY (1)"},
      {"BEGIN unnamed", {.begin_status = 9}, 9, "BEGIN", std::nullopt, "OTA_BEGIN failed with status OTA_STATUS_9 (9)"},
      {"CHUNK storage", {.chunk_status = OTA_STORAGE_ERR, .chunk_status_offset = 1024}, OTA_STORAGE_ERR, "CHUNK",
       1024, "OTA_CHUNK at offset 1024 failed with status OTA_STORAGE_ERR (4)"},
      {"CHUNK verify-ok is not OK", {.chunk_status = OTA_VERIFY_OK, .chunk_status_offset = 0}, OTA_VERIFY_OK,
       "CHUNK", 0, "OTA_CHUNK at offset 0 failed with status OTA_VERIFY_OK (2)"},
      {"FINISH verify fail", {.finish_status = OTA_VERIFY_FAIL}, OTA_VERIFY_FAIL, "FINISH", std::nullopt,
       "OTA verification failed with status OTA_VERIFY_FAIL (3)"},
      {"FINISH OK is not accepted", {.finish_status = OTA_OK}, OTA_OK, "FINISH", std::nullopt,
       "OTA verification failed with status OTA_OK (0)"},
  };
  for (const auto& c : cases) {
    unit().clear_received();
    sim::set_ota_knobs(unit(), c.knobs);
    BridgeClient cl = client();
    try {
      flash(cl, image2048);
      ADD_FAILURE() << c.name;
    } catch (const OtaStatusError& e) {
      EXPECT_STREQ(e.what(), c.text) << c.name;
      EXPECT_EQ(e.status_code(), c.code) << c.name;
      EXPECT_EQ(e.stage(), c.stage) << c.name;
      EXPECT_EQ(e.offset(), c.offset) << c.name;
    }
    // Nothing follows a failure: no further chunk, no FINISH after a chunk failure.
    if (std::string(c.stage) != "FINISH") {
      EXPECT_TRUE(unit().received(PKT_TYPE_OTA_FINISH).empty()) << c.name;
    }
    if (c.offset) {
      // The failing chunk must be the last one the unit received.
      EXPECT_EQ(chunk_layout().back().first, *c.offset) << c.name;
    }
    EXPECT_EQ(sim::ota_record(unit()).installs, 0u) << c.name;
  }
  // VERIFY_OK is as good as REBOOTING.
  sim::set_ota_knobs(unit(), {.finish_status = OTA_VERIFY_OK, .reboot_after_finish = false});
  BridgeClient cl = client();
  // flash_firmware's result converts to true on success.
  EXPECT_TRUE(cl.flash_firmware(image2048));
}

TEST_F(FlashTest, MissingReplies) {
  struct Case {
    const char* name;
    sim::OtaKnobs knobs;
    std::set<unsigned> close_on;
    const char* stage;
    std::optional<uint64_t> offset;
    const char* text;
  };
  // A connection closed by the unit, a silent unit and a connection dropped mid-chunk all surface
  // as OtaTimeoutError with the stage and, for CHUNK, the offset.
  const std::vector<Case> cases = {
      {"BEGIN, connection ends", {}, {PKT_TYPE_OTA_BEGIN}, "BEGIN", std::nullopt,
       "Target timed out responding to OTA_BEGIN"},
      {"CHUNK, silence", {.silent_stage = "CHUNK", .silent_offset = 1024}, {}, "CHUNK", 1024,
       "Target timed out responding to OTA_CHUNK at offset 1024"},
      {"CHUNK, dropped connection", {.drop_at_offset = 0}, {}, "CHUNK", 0,
       "Target timed out responding to OTA_CHUNK at offset 0"},
      {"FINISH, connection ends", {}, {PKT_TYPE_OTA_FINISH}, "FINISH", std::nullopt,
       "Target timed out verifying image on OTA_FINISH"},
  };
  for (const auto& c : cases) {
    unit().clear_received();
    sim::set_ota_knobs(unit(), c.knobs);
    // close_types is set in every case, to an empty set for the CHUNK cases, so a close from an
    // earlier case does not carry over.
    unit().with_knobs([&](sim::Knobs& k) { k.close_types = c.close_on; });
    BridgeClient cl = client(1.0);
    try {
      flash(cl, image2048);
      ADD_FAILURE() << c.name;
    } catch (const OtaTimeoutError& e) {
      EXPECT_STREQ(e.what(), c.text) << c.name;
      EXPECT_EQ(e.stage(), c.stage) << c.name;
      EXPECT_EQ(e.offset(), c.offset) << c.name;
    }
    EXPECT_EQ(sim::ota_record(unit()).installs, 0u) << c.name;
  }
}

// BEGIN and FINISH replies are delayed 2.5 s while the client timeout is 1.0 s. The flash still
// succeeds, so these two steps wait longer than the connection timeout.
class FlashSlowStepsTest : public FlashTest {
  void tune(sim::UnitOptions& o) override {
    o.knobs.delays[PKT_TYPE_OTA_BEGIN] = 2.5;
    o.knobs.delays[PKT_TYPE_OTA_FINISH] = 2.5;
  }
  sim::OtaKnobs knobs() override { return {.reboot_after_finish = false}; }
};

TEST_F(FlashSlowStepsTest, BeginAndFinishWaitLongerThanTheConnectionTimeout) {
  // Erasing and verifying take a unit far longer than a chunk write.
  BridgeClient c = client(1.0);
  EXPECT_TRUE(c.flash_firmware(image2048));
  EXPECT_EQ(sim::ota_record(unit()).finishes, 1u);
}

TEST_F(FlashTest, CallbackFailureEndsTheFlash) {
  BridgeClient c = client();
  int seen = 0;
  // The callback throws on its second call, after the first chunk. The runtime_error passes out
  // unchanged, no second chunk is sent and no FINISH follows.
  EXPECT_THROW(c.flash_firmware(image2048,
                                [&](uint64_t done, uint64_t, const std::string&) {
                                  ++seen;
                                  if (done == 1024) throw std::runtime_error("stop here");
                                }),
               std::runtime_error);
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(unit().received(PKT_TYPE_OTA_CHUNK).size(), 1u);
  EXPECT_TRUE(unit().received(PKT_TYPE_OTA_FINISH).empty());
}

class FlashKeepsUnitUpTest : public FlashTest {
  sim::OtaKnobs knobs() override { return {.reboot_after_finish = false}; }
};

TEST_F(FlashKeepsUnitUpTest, LogLinesDuringAndAfterATransferArriveInOrder) {
  // The transferring thread reads the socket itself; log lines it meets on the
  // way must still reach the callback, and the reader must take over after it.
  unit().add_observer([this](const Frame& f) {
    // The second payload byte holds bits 8 to 15 of the chunk's offset.
    if (f.type == PKT_TYPE_OTA_CHUNK) unit().send_log("chunk " + std::to_string(static_cast<uint8_t>(f.payload[1])));
  });
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  // Log lines are gathered under the mutex, and the condition variable wakes the wait below when
  // "after" arrives.
  BridgeClient c("127.0.0.1", port(), 1.5, [&](const std::string& line) {
    std::lock_guard lock(m);
    lines.push_back(line);
    cv.notify_all();
  });
  ASSERT_TRUE(c.flash_firmware(make_gbl({.product_id = "PRAX-MG26", .total_size = 4096})));
  unit().send_log("after");
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !lines.empty() && lines.back() == "after"; }));
  // Offsets 0, 1024, 2048, 3072: their second byte is 0, 4, 8, 12.
  EXPECT_EQ(lines, (std::vector<std::string>{"chunk 0", "chunk 4", "chunk 8", "chunk 12", "after"}));
  lock.unlock();
  // A status query after the transfer shows the connection is still usable.
  EXPECT_TRUE(c.get_status());
}

TEST_F(FlashTest, CloseFromAnotherThreadEndsAWaitingTransfer) {
  // The unit never answers the chunk at offset 1024, and the 30 s timeout is far longer than the
  // test should take.
  sim::set_ota_knobs(unit(), {.silent_stage = "CHUNK", .silent_offset = 1024});
  BridgeClient c = client(30.0);
  std::thread closer([&] {
    // Status query, BEGIN, two chunks: the second is never answered.
    if (unit().wait_received(4, 10.0)) c.close();
  });
  // close() from the other thread ends the wait, which surfaces as a CHUNK timeout at offset 1024
  // and leaves the client disconnected.
  try {
    flash(c, image2048);
    ADD_FAILURE() << "flash succeeded";
  } catch (const OtaTimeoutError& e) {
    EXPECT_EQ(e.stage(), "CHUNK");
    EXPECT_EQ(e.offset(), 1024u);
  }
  closer.join();
  EXPECT_FALSE(c.is_connected());
}

TEST_F(FlashTest, SimulatorRefusesChunksOutOfOrder) {
  BridgeClient c = client();
  OtaBeginRequest begin;
  begin.set_total_size(100);
  ASSERT_TRUE(c.send_cmd(PKT_TYPE_OTA_BEGIN, begin.SerializeAsString(), PKT_TYPE_OTA_STATUS));
  // Builds a payload with the layout chunk_layout decodes: a 4-byte little-endian offset, a 2-byte
  // little-endian length, then the data. send_cmd's result is dereferenced, so a reply is assumed.
  auto chunk = [&](uint32_t offset, size_t len) {
    Bytes p = testing::le32(offset).substr(0, 4) + Bytes{static_cast<char>(len & 0xFF), static_cast<char>(len >> 8)} +
              Bytes(len, 'z');
    OtaStatusResponse r;
    r.ParseFromString(*c.send_cmd(PKT_TYPE_OTA_CHUNK, p, PKT_TYPE_OTA_STATUS));
    return r.status_code();
  };
  EXPECT_EQ(chunk(10, 10), OTA_STORAGE_ERR);  // a gap
  EXPECT_EQ(chunk(0, 60), OTA_OK);
  EXPECT_EQ(chunk(0, 10), OTA_STORAGE_ERR);   // rewritten
  // 60 + 41 = 101 passes the announced 100 bytes. Together with the gap and the rewrite this makes
  // three misordered chunks.
  EXPECT_EQ(chunk(60, 41), OTA_STORAGE_ERR);  // past the announced size
  EXPECT_EQ(sim::ota_record(unit()).misordered_chunks, 3u);
  OtaStatusResponse fin;
  fin.ParseFromString(*c.send_cmd(PKT_TYPE_OTA_FINISH, "", PKT_TYPE_OTA_STATUS));
  // Only 60 of the 100 announced bytes arrived, so verification fails.
  EXPECT_EQ(fin.status_code(), OTA_VERIFY_FAIL);  // incomplete image
}

}  // namespace
}  // namespace quox
