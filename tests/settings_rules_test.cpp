// The rules a unit's settings must meet before they are sent (addressing,
// hostname, TX power), the questions they raise, and check_settings, through
// which the page asks the host: one table of cases per rule, each naming the
// field and code a person is shown.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/host/operations.h"
#include "app/host/settings_rules.h"
#include "quox/exceptions.h"
#include "quox/utf8.h"
#include "support/host_fixture.h"
#include "support/sim_fixture.h"

namespace quox_app {
namespace {

namespace rules = settings_rules;

// Builds an interface from dotted text and a prefix length; the parse result is dereferenced, so
// the text must be a valid address.
quox::IPv4Interface net(const char* address, int prefix) { return {*quox::parse_ipv4(address), prefix}; }

/// The draft of a static address; `change` replaces members of the base.
rules::Draft static_draft(std::map<std::string, std::string> change = {}) {
  std::map<std::string, std::string> f = {
      {"ip", "192.168.1.20"}, {"netmask", "255.255.255.0"}, {"gateway", "192.168.1.1"}, {"dns", "192.168.1.1"}};
  for (auto& [k, v] : change) f[k] = v;
  rules::Draft d;
  d.ip_mode = f.contains("mode") ? f["mode"] : "STATIC";
  d.ip = f["ip"];
  d.netmask = f["netmask"];
  d.gateway = f["gateway"];
  d.dns = f["dns"];
  return d;
}

/// "field:code" of every problem, in order.
std::vector<std::string> problems_of(const rules::Verdict& v) {
  std::vector<std::string> out;
  for (const auto& p : v.problems) out.push_back(p.field + ":" + p.code);
  return out;
}

// Like problems_of, but for questions, which point at values that are allowed yet should be
// confirmed by the person.
std::vector<std::string> questions_of(const rules::Verdict& v) {
  std::vector<std::string> out;
  for (const auto& q : v.questions) out.push_back(q.field + ":" + q.code);
  return out;
}

TEST(SettingsRules, StaticAddressingMustWorkTogether) {
  using P = std::vector<std::string>;
  struct Case {
    std::map<std::string, std::string> change;
    P problems;
  };
  // The cases also show that the mode text is read after trimming and regardless of case, and that
  // in DHCP mode empty fields pass while filled ones are judged only as addresses.
  const std::vector<Case> cases = {
      {{}, {}},
      {{{"mode", " static "}}, {}},
      // The gateway: a host address inside the unit's subnet, not the unit itself.
      {{{"gateway", "10.0.0.1"}}, {"gateway:gateway_subnet"}},
      {{{"gateway", "192.168.1.0"}}, {"gateway:gateway_subnet"}},
      {{{"gateway", "192.168.1.255"}}, {"gateway:gateway_subnet"}},
      {{{"gateway", "192.168.1.20"}}, {"gateway:gateway_self"}},
      {{{"gateway", ""}}, {}},  // no gateway: the unit talks to its subnet only
      // The unit's address: a host address of its subnet.
      {{{"ip", "192.168.1.0"}}, {"ip:ip_network"}},
      {{{"ip", "192.168.1.255"}}, {"ip:ip_broadcast"}},
      {{{"ip", "0.0.0.0"}}, {"ip:ip_unusable"}},
      {{{"ip", "0.1.2.3"}}, {"ip:ip_unusable"}},
      {{{"ip", "127.0.0.5"}}, {"ip:ip_unusable"}},
      {{{"ip", "224.0.0.1"}}, {"ip:ip_unusable"}},
      {{{"ip", "255.255.255.255"}}, {"ip:ip_unusable"}},
      {{{"ip", ""}}, {"ip:ip_required"}},
      {{{"ip", "10.0.0.256"}}, {"ip:ip_invalid"}},
      {{{"ip", "010.0.0.1"}}, {"ip:ip_invalid"}},  // octal to some readers
      {{{"ip", "192.168.1"}}, {"ip:ip_invalid"}},
      // A wider subnet moves the boundaries: .0 and .255 are ordinary hosts in a /16.
      {{{"netmask", "255.255.0.0"}, {"ip", "192.168.1.0"}, {"gateway", "192.168.2.255"}}, {}},
      {{{"netmask", "255.255.0.0"}, {"ip", "192.168.255.255"}}, {"ip:ip_broadcast"}},
      {{{"netmask", "255.255.255.252"}, {"ip", "10.0.0.1"}, {"gateway", "10.0.0.2"}, {"dns", "8.8.8.8"}}, {}},
      {{{"netmask", "255.255.255.252"}, {"ip", "10.0.0.1"}, {"gateway", "10.0.0.3"}, {"dns", "8.8.8.8"}},
       {"gateway:gateway_subnet"}},
      // Masks: ones then zeros, from /1 to /30.
      {{{"netmask", "255.0.255.0"}}, {"netmask:netmask_invalid"}},
      {{{"netmask", "255.255.255.1"}}, {"netmask:netmask_invalid"}},
      {{{"netmask", "0.0.0.0"}}, {"netmask:netmask_size"}},
      {{{"netmask", "255.255.255.254"}}, {"netmask:netmask_size"}},
      {{{"netmask", "255.255.255.255"}}, {"netmask:netmask_size"}},
      {{{"netmask", "128.0.0.0"}, {"ip", "10.0.0.5"}, {"gateway", "10.0.0.1"}}, {}},
      {{{"netmask", ""}}, {"netmask:netmask_required"}},
      {{{"netmask", "/24"}}, {"netmask:ip_invalid"}},
      // The DNS server: anything a unit can ask, also outside the subnet.
      {{{"dns", "8.8.8.8"}}, {}},
      {{{"dns", "0.0.0.0"}}, {"dns:dns_unusable"}},
      {{{"dns", "255.255.255.255"}}, {"dns:dns_unusable"}},
      {{{"dns", "127.0.0.1"}}, {"dns:dns_unusable"}},
      {{{"dns", "dns.example"}}, {"dns:ip_invalid"}},
      // Blanks around the values are not the user's intent.
      {{{"ip", " 192.168.1.30 "}, {"gateway", "192.168.1.1\t"}}, {}},
      // In DHCP mode only filled fields are judged, and only as addresses.
      {{{"mode", "DHCP"}, {"ip", ""}, {"netmask", ""}, {"gateway", "10.0.0.1"}}, {}},
      {{{"mode", "DHCP"}, {"dns", "x"}}, {"dns:ip_invalid"}},
  };
  // The label joins the changed keys so that a failing case can be found.
  for (const auto& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.change) label += k + "=" + v + " ";
    // An empty list of this computer's networks means no reach questions arise, so only problems
    // are judged here.
    const auto v = rules::check(static_draft(c.change), {});
    EXPECT_EQ(problems_of(v), c.problems) << label;
    // ok() holds exactly when there are no problems.
    EXPECT_EQ(v.ok(), c.problems.empty()) << label;
  }
}

TEST(SettingsRules, ProblemsNameTheValueAndTheSubnetInTheirText) {
  const auto v = rules::check(static_draft({{"gateway", "10.0.0.1"}}), {});
  ASSERT_NE(v.problem("gateway"), nullptr);
  EXPECT_EQ(v.problem("gateway")->params, Json({{"value", "10.0.0.1"}, {"network", "192.168.1.0/24"}}));
  EXPECT_EQ(v.problem("gateway")->text, "10.0.0.1 is not an address inside the unit's subnet 192.168.1.0/24");
  EXPECT_EQ(rules::check(static_draft({{"netmask", "255.255.255.255"}}), {}).problem("netmask")->text,
            "a /32 subnet has no room for the unit and its gateway: use /1 to /30 (128.0.0.0 to 255.255.255.252)");
}

// The name is trimmed before checking, so 31 letters with spaces around pass and are sent without
// the spaces, while 32 letters are too long. Spaces, underscores and non-ASCII letters are
// refused, and a hyphen may not start or end the name.
TEST(SettingsRules, HostnameIsTrimmedCountedInCodePointsAndFollowsHostNameRules) {
  struct Case {
    std::string name;
    std::string code;  // empty: accepted
  };
  const std::string a31(31, 'a');
  const std::vector<Case> cases = {
      {"hall-bridge-1", ""},
      {"A1", ""},
      {"  " + a31 + "  ", ""},
      {"", "hostname_empty"},
      {"   ", "hostname_empty"},
      {std::string(32, 'a'), "hostname_long"},
      {"hall bridge_1", "hostname_chars"},
      {"hall_bridge", "hostname_chars"},
      {"k\xC3\xBC" "che", "hostname_chars"},
      {"-hall", "hostname_hyphen"},
      {"hall-", "hostname_hyphen"},
  };
  for (const auto& c : cases) {
    rules::Draft d;
    d.hostname = c.name;
    const auto v = rules::check(d, {});
    if (c.code.empty()) {
      EXPECT_TRUE(v.ok()) << c.name;
      ASSERT_TRUE(v.hostname) << c.name;
      // v.hostname carries the value to send, which is the trimmed text.
      EXPECT_EQ(*v.hostname, std::string(quox::trim_unicode_space(c.name))) << "sent trimmed";
    } else {
      EXPECT_EQ(problems_of(v), std::vector<std::string>{"hostname:" + c.code}) << c.name;
      // A refused hostname leaves nothing to send.
      EXPECT_FALSE(v.hostname) << c.name;
    }
  }
  // Characters beyond one byte count once each: 32 of them are too long, not 128.
  rules::Draft d;
  // Each four-byte UTF-8 sequence counts as one code point, so 128 bytes give length 32, one past
  // the limit.
  std::string smileys;
  for (int i = 0; i < 32; ++i) smileys += "\xF0\x9F\x98\x80";
  d.hostname = smileys;
  const auto v = rules::check(d, {});
  ASSERT_NE(v.problem("hostname"), nullptr);
  EXPECT_EQ(v.problem("hostname")->params["length"], 32);
}

// master must be a literal IPv4 address a unit could hold; empty means unset and passes, names are
// invalid, and unspecified, loopback and multicast addresses are unusable.
TEST(SettingsRules, AMasterAddressIsAnAddressAUnitCanHave) {
  for (const auto& [text, code] : std::vector<std::pair<std::string, std::string>>{
           {"10.0.0.2", ""}, {"", ""}, {"10.0.0.256", "ip_invalid"}, {"master.lan", "ip_invalid"},
           {"0.0.0.0", "ip_unusable"}, {"127.0.0.1", "ip_unusable"}, {"239.1.1.1", "ip_unusable"}}) {
    rules::Draft d;
    d.master = text;
    const auto v = rules::check(d, {});
    EXPECT_EQ(problems_of(v), code.empty() ? std::vector<std::string>{} : std::vector<std::string>{"master:" + code})
        << text;
  }
}

// TX power is parsed as a whole number from -30 to 30 after trimming, with one optional sign.
// Anything else, including fractions, a double sign and a number too large for an int, is the
// single problem tx_range. Values 21 to 30 pass but raise tx_power_high; refused values raise no
// question.
TEST(SettingsRules, TxPowerIsAWholeNumberInRangeAndAboveTwentyIsAsked) {
  struct Case {
    std::string text;
    std::optional<int> dbm;  // nothing: refused
    bool asked;
  };
  const std::vector<Case> cases = {
      {"0", 0, false},   {"-30", -30, false}, {"+5", 5, false},  {" 7 ", 7, false},
      {"20", 20, false}, {"21", 21, true},    {"30", 30, true},  {"31", {}, false},
      {"-31", {}, false}, {"2.5", {}, false}, {"", {}, false},   {"abc", {}, false},
      {"+-5", {}, false}, {"99999999999", {}, false},
  };
  for (const auto& c : cases) {
    rules::Draft d;
    d.tx_power = c.text;
    const auto v = rules::check(d, {});
    EXPECT_EQ(v.tx_power_dbm, c.dbm) << c.text;
    EXPECT_EQ(v.ok(), c.dbm.has_value()) << c.text;
    if (!c.dbm) {
      EXPECT_EQ(problems_of(v), std::vector<std::string>{"tx_power:tx_range"}) << c.text;
    }
    EXPECT_EQ(questions_of(v), c.asked ? std::vector<std::string>{"tx_power:tx_power_high"} : std::vector<std::string>{})
        << c.text;
  }
  rules::Draft d;
  d.tx_power = "25";
  EXPECT_EQ(rules::check(d, {}).questions[0].text,
            "25 dBm is above 20 dBm, more than most countries allow for this radio; use it only where that is permitted");
}

TEST(SettingsRules, AnAddressOutsideThisComputersNetworksOrInUseIsAsked) {
  const std::vector<quox::IPv4Interface> here = {net("192.168.1.7", 24), net("10.8.0.2", 16)};
  const std::vector<rules::KnownUnit> others = {{"192.168.1.30", "quox-0002 (192.168.1.30)"}};

  EXPECT_TRUE(rules::check(static_draft(), here, others).questions.empty()) << "inside the first network";
  EXPECT_TRUE(rules::check(static_draft({{"ip", "10.8.200.9"}, {"netmask", "255.255.255.0"}, {"gateway", ""}}), here)
                  .questions.empty())
      << "inside the second network, whatever subnet the unit is given";

  const auto moved = rules::check(
      static_draft({{"ip", "172.16.5.50"}, {"netmask", "255.255.0.0"}, {"gateway", "172.16.0.1"}}), here, others);
  EXPECT_TRUE(moved.ok());
  ASSERT_EQ(questions_of(moved), std::vector<std::string>{"ip:outside_network"});
  EXPECT_EQ(moved.questions[0].params, Json({{"ip", "172.16.5.50"}, {"networks", "192.168.1.0/24, 10.8.0.0/16"}}));

  // An address equal to a known unit's address asks address_in_use and names that unit by its
  // label.
  const auto taken = rules::check(static_draft({{"ip", "192.168.1.30"}}), here, others);
  ASSERT_EQ(questions_of(taken), std::vector<std::string>{"ip:address_in_use"});
  EXPECT_EQ(taken.questions[0].params["unit"], "quox-0002 (192.168.1.30)");

  // Nothing to ask: no networks known, an address that does not work anyway, DHCP.
  EXPECT_TRUE(rules::check(static_draft({{"ip", "172.16.5.50"}, {"gateway", ""}}), {}).questions.empty());
  EXPECT_TRUE(rules::check(static_draft({{"ip", "172.16.5.0"}, {"netmask", "255.255.255.0"}}), here).questions.empty());
  EXPECT_TRUE(rules::check(static_draft({{"mode", "DHCP"}, {"ip", "172.16.5.50"}}), here).questions.empty());

  // The two questions on their own, as a restore asks them.
  EXPECT_FALSE(rules::outside_networks("192.168.1.200", here));
  // outside_networks is false for text that is not an address, and address_in_use trims its input
  // before comparing.
  EXPECT_TRUE(rules::outside_networks("192.168.2.200", here));
  EXPECT_FALSE(rules::outside_networks("not an address", here));
  EXPECT_FALSE(rules::address_in_use("192.168.1.31", others));
  EXPECT_EQ(rules::address_in_use(" 192.168.1.30", others)->code, "address_in_use");
}

// draft_from_json takes only the keys present; a value of the wrong JSON type is judged as text
// and refused rather than passed on. A number for tx_power_dbm is used as it is, but a fraction
// fails as tx_range.
TEST(SettingsRules, TheDraftFromThePageJudgesOnlyWhatItHoldsAndNeverSendsAWrongType) {
  const auto empty = rules::check(rules::draft_from_json(Json::object()), {});
  EXPECT_TRUE(empty.ok());
  EXPECT_TRUE(empty.questions.empty());

  const auto v = rules::check(
      rules::draft_from_json({{"hostname", Json::object()}, {"tx_power_dbm", 25}, {"ip_mode", "DHCP"}, {"dns", true}}),
      {});
  // Problems come in the order check judges fields, not in the order of the JSON keys.
  EXPECT_EQ(problems_of(v), (std::vector<std::string>{"dns:ip_invalid", "hostname:hostname_chars"}));
  EXPECT_EQ(v.tx_power_dbm, 25) << "a number is taken as it is";
  EXPECT_EQ(rules::check(rules::draft_from_json({{"tx_power_dbm", 12.5}}), {}).problem("tx_power")->code, "tx_range");

  // to_json reports ok, the problems with field, code, params and text, and values holding only
  // what may be sent, so the refused hostname is absent.
  const Json j = rules::to_json(v);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["problems"][0], Json({{"field", "dns"}, {"code", "ip_invalid"}, {"params", {{"value", "true"}}},
                                    {"text", "'true' is not an IPv4 address such as 192.168.1.20"}}));
  EXPECT_EQ(j["values"], Json({{"tx_power_dbm", 25}}));
}

/// The text of a file of the page.
std::string page_file(const std::string& relative) {
  // Reads a file under app/web/js of the source tree; a missing file yields an empty string, which
  // then fails every lookup below.
  std::ifstream in(std::filesystem::path(QUOX_SOURCE_DIR) / "app" / "web" / "js" / relative);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// i18n.js plus each file in lang must make 14 files, and each must hold an 'err.' key for every
// problem code and a 'confirm.' key for every question code the rules can produce.
TEST(SettingsRules, EveryCodeHasItsTextHereAndOnThePageInEveryLanguage) {
  std::vector<std::string> files = {"i18n.js"};
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(QUOX_SOURCE_DIR) / "app/web/js/lang"))
    files.push_back("lang/" + e.path().filename().string());
  ASSERT_EQ(files.size(), 14u);
  for (const auto& file : files) {
    const std::string text = page_file(file);
    for (const auto& code : rules::problem_codes())
      EXPECT_NE(text.find("'err." + code + "'"), std::string::npos) << file << " lacks err." << code;
    for (const auto& code : rules::question_codes())
      EXPECT_NE(text.find("'confirm." + code + "'"), std::string::npos) << file << " lacks confirm." << code;
  }
  // The English sentences are filled in: no code without its own text.
  rules::Draft d;
  // A hyphen at the start checks that the English problem text is filled in with the value.
  d.hostname = "-x";
  EXPECT_EQ(rules::check(d, {}).problems[0].text, "'-x' starts or ends with a hyphen");
}

// Runs the rules through a full Host, whose discovery supplies this computer's adapters and the
// units seen by scanning.
class CheckSettingsTest : public quox::test::HostFixture {};

TEST_F(CheckSettingsTest, ThePageGetsTheVerdictAgainstThisComputersNetworksAndTheScannedUnits) {
  host().discovery()._enumerate_adapters = [] {
    return quox::AdapterList{{"lo", {{true, "127.0.0.1", 8}}}, {"eth0", {{true, "10.77.0.1", 24}}}};
  };
  host().discovery().cached_devices.store("10.77.0.3", Json{{"ip", "10.77.0.3"}, {"mac", "02:00:00:00:00:03"}, {"hostname", "hall"}});

  // Operations take their arguments as a JSON array; check_settings takes one settings object and
  // adds the input limits to the verdict.
  const Json fine = call_operation(host(), "check_settings", Json::array({{{"ip_mode", "STATIC"},
                                                                           {"ip", "10.77.0.44"},
                                                                           {"netmask", "255.255.255.0"},
                                                                           {"gateway", "10.77.0.1"}}}));
  EXPECT_EQ(fine["success"], true) << fine.dump();
  EXPECT_EQ(fine["ok"], true);
  EXPECT_TRUE(fine["questions"].empty()) << fine.dump();
  EXPECT_EQ(fine["limits"], Json({{"hostname_max", 31}, {"tx_power_min", -30}, {"tx_power_max", 30},
                                   {"tx_power_ask_above", 20}}));

  // The questions come address first, then TX power, and the text 26 becomes the number 26 in
  // values.
  const Json asked = call_operation(
      host(), "check_settings",
      Json::array({{{"ip_mode", "STATIC"}, {"ip", "10.77.0.3"}, {"netmask", "255.255.255.0"}, {"tx_power_dbm", "26"}}}));
  ASSERT_EQ(asked["questions"].size(), 2u) << asked.dump();
  EXPECT_EQ(asked["questions"][0]["code"], "address_in_use");
  EXPECT_EQ(asked["questions"][0]["params"]["unit"], "hall (10.77.0.3)");
  EXPECT_EQ(asked["questions"][1]["code"], "tx_power_high");
  EXPECT_EQ(asked["values"]["tx_power_dbm"], 26);

  // Loopback is left out of the networks the question lists.
  const Json away = call_operation(
      host(), "check_settings", Json::array({{{"ip_mode", "STATIC"}, {"ip", "192.168.9.9"}, {"netmask", "255.255.255.0"}}}));
  ASSERT_EQ(away["questions"].size(), 1u) << away.dump();
  EXPECT_EQ(away["questions"][0]["params"]["networks"], "10.77.0.0/24") << "loopback is no network a unit sits on";

  // No argument: the limits alone, for the page's inputs.
  const Json bare = call_operation(host(), "check_settings", Json::array());
  // With no argument only the limits are returned; an argument that is not an object is refused
  // with 219.
  EXPECT_EQ(bare["ok"], true);
  EXPECT_EQ(bare["limits"]["tx_power_ask_above"], 20);
  EXPECT_EQ(call_operation(host(), "check_settings", Json::array({"10.0.0.1"}))["error"],
            "[Error 219] Invalid argument 'settings': expected an object");

  // When the list of networks cannot be read, reach is not judged, the rest is.
  host().discovery()._enumerate_adapters = []() -> quox::AdapterList { throw quox::NetworkError("no"); };
  // Adapters that throw make networks_known false; reach questions are skipped while the other
  // rules still apply.
  const Json blind = call_operation(host(), "check_settings", Json::array({{{"ip_mode", "STATIC"},
                                                                            {"ip", "192.168.9.9"},
                                                                            {"netmask", "255.255.255.0"},
                                                                            {"dns", "0.0.0.0"}}}));
  EXPECT_EQ(blind["networks_known"], false);
  EXPECT_TRUE(blind["questions"].empty());
  EXPECT_EQ(blind["problems"][0]["code"], "dns_unusable");
}

// When the cached device's MAC equals the connected unit's, its address is the unit's own, so
// keeping it raises no address_in_use question.
TEST_F(CheckSettingsTest, TheConnectedUnitDoesNotHoldItsOwnAddressAgainstItself) {
  quox::test::ScopedSim sim;
  connect(sim);
  const Json status = host().session().get_status();
  const std::string mac = status["status"]["ethernet_mac"];
  host().discovery().cached_devices.store("10.77.0.2", Json{{"ip", "10.77.0.2"}, {"mac", mac}, {"hostname", "self"}});
  const Json r = host().config().check_settings({{"ip_mode", "STATIC"}, {"ip", "10.77.0.2"}, {"netmask", "255.255.255.0"}});
  for (const Json& q : r["questions"]) EXPECT_NE(q["code"], "address_in_use") << r.dump();
}

}  // namespace
}  // namespace quox_app
