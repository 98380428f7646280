// The radio survey and the checks shown before an update, against simulated units.
#include <gtest/gtest.h>

#include "support/host_fixture.h"

namespace {

using quox_app::Json;

// Builds a beacon with only channel, PAN id and RSSI set; the survey results checked below use no
// other field.
quox::BeaconInfo beacon(uint32_t channel, uint32_t pan, int rssi) {
  quox::BeaconInfo b;
  b.set_channel(channel);
  b.set_pan_id(pan);
  b.set_rssi_dbm(rssi);
  return b;
}

class UnitSurveyTest : public quox::test::HostFixture {};

TEST_F(UnitSurveyTest, ListsNetworksPerChannelMarksTheOwnAndNamesTheQuietOnes) {
  quox::sim::UnitOptions o;
  // The unit's own network is PAN 0x1A2B on channel 15; two neighbours, one of
  // them weaker on the same channel, and a beacon outside 11-26 that must not count.
  o.beacons = {beacon(15, 0x1A2B, -35), beacon(15, 0x7777, -80), beacon(20, 0x2222, -60),
               beacon(25, 0x3333, -90), beacon(5, 0x4444, -20)};
  quox::test::ScopedSim sim(o);
  connect(sim);
  // clear_received drops the frames exchanged while connecting, so the scan request count below
  // covers only the survey's own frames.
  sim->clear_received();

  const Json r = host().survey().survey_channels();
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["own_channel"], 15);
  // There is one entry per channel 11-26, in order, so index i is channel 11+i: index 4 is channel
  // 15, index 9 is channel 20 and index 0 is channel 11.
  ASSERT_EQ(r["channels"].size(), 16u);
  const Json& ch15 = r["channels"][4];
  EXPECT_EQ(ch15["channel"], 15);
  ASSERT_EQ(ch15["networks"].size(), 2u);
  EXPECT_EQ(ch15["networks"][0]["pan_id"], "0x1A2B");  // strongest first
  EXPECT_EQ(ch15["networks"][0]["own"], true);
  EXPECT_EQ(ch15["networks"][1]["own"], false);
  EXPECT_EQ(ch15["strongest_rssi_dbm"], -35);
  EXPECT_EQ(r["channels"][9]["networks"][0]["rssi_dbm"], -60);
  // A channel with no network reports null as its strongest RSSI, not a number.
  EXPECT_EQ(r["channels"][0]["strongest_rssi_dbm"], nullptr);
  // Channels 15, 20 and 25 carry networks and are missing from this list; the channel-5 beacon
  // leaves no trace because it lies outside 11-26.
  EXPECT_EQ(r["quiet_channels"], Json({11, 12, 13, 14, 16, 17, 18, 19, 21, 22, 23, 24, 26}));

  // The unit was asked for exactly the channels 11-26.
  const auto scans = sim->received(quox::PKT_TYPE_RF_SCAN_REQ);
  ASSERT_EQ(scans.size(), 1u);
  quox::RfScanRequest req;
  ASSERT_TRUE(req.ParseFromString(scans[0].payload));
  // The expected mask has one bit for each of the channels 11-26 named in the comment above.
  EXPECT_EQ(req.channel_mask(), 0x07FFF800u);
}

TEST_F(UnitSurveyTest, FailuresAnswerCodes) {
  EXPECT_EQ(host().survey().survey_channels()["error"], "[Error 101] Not connected to a device");
  quox::sim::UnitOptions o;
  // The unit never answers the scan request, so the survey ends in error 321 with a reason
  // appended; only the prefix is fixed.
  o.knobs.silent_types = {quox::PKT_TYPE_RF_SCAN_REQ};
  quox::test::ScopedSim sim(o);
  connect(sim);
  EXPECT_TRUE(host().survey().survey_channels()["error"].get<std::string>().starts_with("[Error 321] Radio survey failed: "));
}

TEST_F(UnitSurveyTest, PreflightWarnsOfAttachedZigbeeHostAndRecovery) {
  EXPECT_EQ(host().survey().get_flash_preflight()["error"], "[Error 101] Not connected to a device");
  {
    quox::test::ScopedSim plain;
    connect(plain);
    // A unit with no tunnel peer and not in recovery gives success with an empty warnings array.
    EXPECT_EQ(host().survey().get_flash_preflight(), Json({{"success", true}, {"warnings", Json::array()}}));
  }
  quox::sim::UnitOptions o;
  // These four bytes come back as the dotted peer address in the first warning; the tunnel warning
  // is listed before the recovery one.
  o.peer_ip = quox::Bytes("\x0A\x00\x00\x07", 4);
  o.recovery = true;
  quox::test::ScopedSim sim(o);
  connect(sim);
  const Json r = host().survey().get_flash_preflight();
  ASSERT_EQ(r["success"], true) << r;
  ASSERT_EQ(r["warnings"].size(), 2u) << r;
  EXPECT_EQ(r["warnings"][0]["kind"], "tunnel_clients");
  EXPECT_EQ(r["warnings"][0]["peers"], Json({"10.0.0.7"}));
  EXPECT_EQ(r["warnings"][1]["kind"], "recovery");
  EXPECT_EQ(r["warnings"][1]["model"], "PRAX-MG24");
}

}  // namespace
