// The firmware catalogue client: index parsing and the latest-image choice behind
// the fetcher seam, and the real HTTPS transport against a local TLS catalogue.
#include "quox/catalogue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "quox/exceptions.h"
#include "support/gbl_image.h"
#include "support/https_catalogue.h"

// Cases name only the image fields they change (designated initializers).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quox {
namespace {

using testing::HttpsCatalogue;
using testing::index_entry;
using testing::Route;

/// A catalogue whose fetcher answers from a map of URL -> body and records requests.
struct FakeWeb {
  // Bodies keyed by the exact URL requested; a URL not in the map makes the fetcher throw
  // NetworkError with a 404 message, as a failed HTTP request would.
  std::map<std::string, Bytes> bodies;
  // Every request the catalogue made, in order, index and image fetches alike, so tests can check
  // URLs and time limits afterwards.
  std::vector<HttpGetRequest> seen;

  // Each call builds a fresh FirmwareCatalogue whose fetcher captures this FakeWeb by pointer, so
  // the FakeWeb must outlive it, and bodies added after the call are still found.
  FirmwareCatalogue catalogue() {
    CatalogueSettings settings;
    settings.base_url = "https://catalogue.test/idx?type=ZB&format=prax&idx=0";
    return FirmwareCatalogue(settings, [this](const HttpGetRequest& r) {
      seen.push_back(r);
      auto it = bodies.find(r.url);
      if (it == bodies.end()) throw NetworkError("HTTP status 404 for " + r.url);
      return it->second;
    });
  }
  // The key is the base URL with &device=ID appended, the form index_url produces; for example, id
  // 90 is served at "...idx=0&device=90".
  void index(uint32_t id, const std::string& body) {
    bodies["https://catalogue.test/idx?type=ZB&format=prax&idx=0&device=" + std::to_string(id)] = body;
  }
  // Counts requests whose URL contains "/img/", the path every image in these tests uses, so index
  // fetches are left out of the count.
  size_t downloads() const {
    size_t n = 0;
    for (auto& r : seen) n += r.url.find("/img/") != std::string::npos;
    return n;
  }
};

TEST(CatalogueUrl, BuildHostAndRuntimeOverride) {
  const std::string built = DAVRINE_OTA_API_URL;
  EXPECT_TRUE(built.starts_with("https://"));
  EXPECT_TRUE(built.ends_with("/services/api/prax-m7x-ota.php?type=ZB&format=prax&idx=0")) << built;

  ::unsetenv(OTA_API_URL_ENV);
  // The variable is unset first so a value from the outer environment cannot leak in; with it
  // absent the built-in URL is used.
  EXPECT_EQ(CatalogueSettings::from_environment().base_url, built);
  ::setenv(OTA_API_URL_ENV, "https://mirror.example/x.php?a=1", 1);
  // The catalogue is built before the variable is unset again, so it keeps the mirror URL, and the
  // device is appended after the mirror's own query.
  const FirmwareCatalogue mirror(CatalogueSettings::from_environment());
  ::unsetenv(OTA_API_URL_ENV);
  EXPECT_EQ(mirror.index_url(93), "https://mirror.example/x.php?a=1&device=93");
  EXPECT_EQ(FirmwareCatalogue(CatalogueSettings{}).index_url(93), built + "&device=93");
}

TEST(CatalogueIndex, BodiesThatAreNotAnArrayGiveNoEntries) {
  // Each body is valid JSON but not an array with entries, "[]" included: the list is empty,
  // nothing is chosen and no image is requested.
  for (const char* body : {"{}", "{\"rev\": \"1.0.0\"}", "\"text\"", "42", "null", "true", "[]"}) {
    FakeWeb web;
    web.index(90, body);
    EXPECT_TRUE(web.catalogue().fetch_firmware_list(90).empty()) << body;
    EXPECT_FALSE(web.catalogue().fetch_latest_firmware(90, "dev")) << body;
    EXPECT_EQ(web.downloads(), 0u) << body;
  }
}

TEST(CatalogueIndex, MalformedOrNonUtf8BodyIsAnInvalidValue) {
  // A cut-off array, an HTML page, an empty body and two strings that are not valid UTF-8 are
  // errors, not an empty list.
  for (const std::string& body : {std::string("[{\"rev\": "), std::string("<html>login</html>"), std::string(""),
                                 std::string("[\"\xC3\x28\"]"), std::string("[\"\xFF\"]")}) {
    FakeWeb web;
    web.index(90, body);
    EXPECT_THROW(web.catalogue().fetch_firmware_list(90), InvalidValueError) << body;
  }
}

// Exactly MAX_INDEX_DEPTH levels are read and one more is refused; the same InvalidValueError must
// come for bodies a million levels deep, never closed, or nested inside an entry's member.
TEST(CatalogueIndex, NestingBeyondTheBoundIsAnInvalidValueHoweverDeep) {
  auto arrays = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // depth counts the innermost {} too: depth 3 gives {"a": {"a": {}}}, with depth - 1 openings and
  // closings around it.
  auto objects = [](size_t depth) {
    std::string body;
    for (size_t i = 1; i < depth; ++i) body += "{\"a\": ";
    return body + "{}" + std::string(depth - 1, '}');
  };
  const size_t bound = MAX_INDEX_DEPTH;
  const struct {
    const char* name;
    std::string body;
  } too_deep[] = {
      {"one level over", arrays(bound + 1)},
      {"a million arrays", arrays(1000000)},
      {"a million objects", objects(1000000)},
      {"a million open arrays, never closed", std::string(1000000, '[')},
      {"deep inside an entry", "[{\"rev\": \"1\", \"notes\": " + arrays(200000) + "}]"},
  };
  for (const auto& c : too_deep) {
    FakeWeb web;
    web.index(90, c.body);
    EXPECT_THROW(web.catalogue().fetch_firmware_list(90), InvalidValueError) << c.name;
  }
  FakeWeb web;
  web.index(90, arrays(bound));
  // arrays(bound) is one outer array whose single member holds the remaining nesting, so the list
  // has exactly one entry.
  EXPECT_EQ(web.catalogue().fetch_firmware_list(90).size(), 1u) << "the bound itself is read";
}

// Entries keep the order of the body, and a member that is not an object, such as 7, is kept as it
// is rather than dropped.
TEST(CatalogueIndex, EntriesKeepCatalogueOrder) {
  FakeWeb web;
  web.index(93, "[" + index_entry("1.2.0", "https://a/1", false) + ", " + index_entry("1.1.0", "https://a/2", true) +
                    ", 7]");
  const auto list = web.catalogue().fetch_firmware_list(93);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["rev"], "1.2.0");
  EXPECT_EQ(list[1]["rev"], "1.1.0");
  EXPECT_EQ(list[2], 7);
  ASSERT_EQ(web.seen.size(), 1u);
  EXPECT_TRUE(web.seen[0].url.ends_with("&device=93"));
  // The index fetch is made with a 10 second limit.
  EXPECT_EQ(web.seen[0].timeout, std::chrono::seconds(10));
}

struct LatestCase {
  const char* name;
  std::string index;
  std::string channel;
  // The expected version of the chosen entry; the entry itself is inferred from it below.
  std::optional<std::string> version;  // nullopt: nothing chosen
};

// The table shows the rules: "dev" takes the first entry, "stable" the first whose prod is boolean
// true; the chosen entry must have rev and link, or nothing is chosen, with no fall-through to a
// later entry. Channel names other than exactly "dev" and "stable" choose nothing.
TEST(CatalogueLatest, ChannelChoiceTable) {
  const std::string a = index_entry("2.0.0", "https://catalogue.test/img/a", false, "\"notes\": \"beta\"");
  const std::string b = index_entry("1.9.0", "https://catalogue.test/img/b", true, "\"notes\": \"fixes\"");
  const std::string no_link = "{\"rev\": \"2.1.0\", \"prod\": true}";
  const std::string no_rev = "{\"link\": \"https://catalogue.test/img/a\", \"prod\": true}";
  const std::vector<LatestCase> cases = {
      {"stable skips non-production", "[" + a + ", " + b + "]", "stable", "1.9.0"},
      {"dev takes the first", "[" + a + ", " + b + "]", "dev", "2.0.0"},
      {"prod as text is not production",
       "[{\"rev\": \"3\", \"link\": \"https://catalogue.test/img/a\", \"prod\": \"true\"}, " + b + "]", "stable",
       "1.9.0"},
      {"prod 1 is not production", "[{\"rev\": \"3\", \"link\": \"https://catalogue.test/img/a\", \"prod\": 1}]",
       "stable", std::nullopt},
      {"dev first without link does not fall through", "[" + no_link + ", " + a + "]", "dev", std::nullopt},
      {"stable first production without link", "[" + no_link + ", " + b + "]", "stable", std::nullopt},
      {"chosen entry without rev", "[" + no_rev + "]", "stable", std::nullopt},
      {"empty object", "[{}, " + b + "]", "dev", std::nullopt},
      {"other channel", "[" + a + ", " + b + "]", "beta", std::nullopt},
      {"channel names are exact", "[" + a + ", " + b + "]", "Stable", std::nullopt},
      {"non-object first entry on dev", "[\"x\", " + a + "]", "dev", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeWeb web;
    web.index(90, c.index);
    // Both images are served in every case, so when nothing is chosen the zero download count
    // proves no image was even requested.
    web.bodies["https://catalogue.test/img/a"] = "image-a";
    web.bodies["https://catalogue.test/img/b"] = "image-b";
    const auto latest = web.catalogue().fetch_latest_firmware(90, c.channel);
    ASSERT_EQ(latest.has_value(), c.version.has_value()) << c.name;
    if (!latest) {
      EXPECT_EQ(web.downloads(), 0u) << c.name;
      continue;
    }
    EXPECT_EQ(latest->version, *c.version) << c.name;
    // Only entry b carries version 1.9.0, so its image and notes are expected then; every other
    // chosen case is entry a.
    EXPECT_EQ(latest->image, *c.version == "1.9.0" ? "image-b" : "image-a") << c.name;
    EXPECT_EQ(latest->notes, *c.version == "1.9.0" ? "fixes" : "beta") << c.name;
    // The image download uses a 30 second limit, longer than the index's 10.
    EXPECT_EQ(web.seen.back().timeout, std::chrono::seconds(30)) << c.name;
  }
}

// A numeric rev is returned as text, 101 becoming "101", and an entry without notes gives empty
// notes.
TEST(CatalogueLatest, PresentButEmptyMembersPassAndNotesDefaultToEmpty) {
  FakeWeb web;
  web.index(90, "[{\"rev\": 101, \"link\": \"https://catalogue.test/img/n\", \"prod\": true}]");
  web.bodies["https://catalogue.test/img/n"] = "img";
  const auto latest = web.catalogue().fetch_latest_firmware(90);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->version, "101");
  EXPECT_EQ(latest->notes, "");

  // A null link passes the presence test; the download then fails.
  FakeWeb nulls;
  // The link member is present but null: the entry is chosen, and the failure comes only when the
  // image is fetched.
  nulls.index(90, "[{\"rev\": \"1.0.0\", \"link\": null, \"prod\": true}]");
  EXPECT_THROW(nulls.catalogue().fetch_latest_firmware(90), NetworkError);
}

// ---- Over HTTPS ------------------------------------------------------------------

class CatalogueHttps : public ::testing::Test {
 protected:
  // A local TLS server with its own CA; it records each request and serves the routes a test sets.
  HttpsCatalogue server;

  /// The product's own time limits, so answers are not cut off on a busy machine;
  /// `timeout` shortens them where a test waits them out.
  FirmwareCatalogue catalogue(std::string ca = {}, std::optional<std::chrono::milliseconds> timeout = {}) {
    // An empty ca selects the server's own bundle, so tests cannot pass an empty string to mean
    // none; timeout, when given, sets the index and image limits alike.
    CatalogueSettings s;
    s.base_url = server.base_url();
    s.ca_bundle = ca.empty() ? server.ca_bundle() : ca;
    if (timeout) s.index_timeout = s.image_timeout = *timeout;
    return FirmwareCatalogue(s);
  }
  // A raw request for curl_http_get against the server's origin and CA, capped at max_body bytes,
  // by default the catalogue's download limit.
  HttpGetRequest get(const std::string& path, size_t max_body = MAX_CATALOGUE_DOWNLOAD) {
    HttpGetRequest r;
    r.url = server.origin() + path;
    r.ca_bundle = server.ca_bundle();
    r.max_body = max_body;
    return r;
  }
};

TEST_F(CatalogueHttps, IndexRequestCarriesDeviceAndUserAgent) {
  server.set_index("[" + index_entry("1.0.1", server.origin() + "/img/1.gbl", true) + "]");
  const auto list = catalogue().fetch_firmware_list(93);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["rev"], "1.0.1");
  const auto reqs = server.requests(HttpsCatalogue::INDEX_PATH);
  ASSERT_EQ(reqs.size(), 1u);
  // The device number is appended after the base URL's own query string.
  EXPECT_EQ(reqs[0].target, std::string(HttpsCatalogue::INDEX_PATH) + "?type=ZB&format=prax&idx=0&device=93");
  EXPECT_EQ(reqs[0].user_agent, "QUOXConfig/1.0");
}

TEST_F(CatalogueHttps, ImageBodyIsReturnedWholeAndUnchecked) {
  const Bytes image = testing::make_gbl({.total_size = 300000});
  server.set_image("/img/a.gbl", image);
  server.set_image("/img/login.gbl", testing::html_page(testing::HtmlKind::DoctypeLower));
  // The image is returned byte for byte, and an HTML login page served under an image path comes
  // back just the same: nothing checks its contents.
  EXPECT_EQ(catalogue().download_firmware_image(server.origin() + "/img/a.gbl"), image);
  EXPECT_EQ(catalogue().download_firmware_image(server.origin() + "/img/login.gbl"),
            testing::html_page(testing::HtmlKind::DoctypeLower));
  EXPECT_EQ(server.requests("/img/a.gbl").at(0).user_agent, "QUOXConfig/1.0");
}

TEST_F(CatalogueHttps, RedirectsAreFollowedOnlyToHttps) {
  server.set_image("/img/real.gbl", "GBL");
  server.set_redirect("/img/moved.gbl", server.origin() + "/img/real.gbl", 302);
  // A relative 301 to moved.gbl, which then redirects with an absolute 302 to real.gbl: two hops
  // end at the image.
  server.set_redirect("/img/twice.gbl", "/img/moved.gbl", 301);
  EXPECT_EQ(catalogue().download_firmware_image(server.origin() + "/img/twice.gbl"), "GBL");
  EXPECT_EQ(server.requests("/img/real.gbl").back().user_agent, "QUOXConfig/1.0");

  // A downgrade to plain HTTP is refused before anything is fetched from it.
  server.set_redirect("/img/plain.gbl", "http://127.0.0.1:" + std::to_string(server.port()) + "/img/real.gbl");
  // Counting real.gbl requests before and after proves the plain-HTTP redirect target was never
  // fetched.
  const size_t before = server.requests("/img/real.gbl").size();
  EXPECT_THROW(catalogue().download_firmware_image(server.origin() + "/img/plain.gbl"), NetworkError);
  EXPECT_EQ(server.requests("/img/real.gbl").size(), before);
  // And so is a plain-HTTP link to begin with.
  EXPECT_THROW(catalogue().download_firmware_image("http://127.0.0.1:" + std::to_string(server.port()) + "/x"),
               NetworkError);
}

TEST_F(CatalogueHttps, StatusOutside2xxFails) {
  Route gone;
  gone.status = 500;
  gone.body = "oops";
  server.set_route("/img/error.gbl", gone);
  // An unrouted path answers 404 and the route set here 500; the error text carries that status
  // code.
  for (const std::string path : {"/img/missing.gbl", "/img/error.gbl"}) {
    try {
      catalogue().download_firmware_image(server.origin() + path);
      ADD_FAILURE() << path;
    } catch (const NetworkError& e) {
      EXPECT_NE(std::string(e.what()).find(path == "/img/missing.gbl" ? "404" : "500"), std::string::npos)
          << e.what();
    }
  }
  server.set_redirect("/img/to-missing.gbl", "/img/missing.gbl");
  // A redirect whose target fails ends in the same NetworkError.
  EXPECT_THROW(catalogue().download_firmware_image(server.origin() + "/img/to-missing.gbl"), NetworkError);
}

TEST_F(CatalogueHttps, CertificateIsAlwaysVerified) {
  server.set_index("[]");
  EXPECT_NO_THROW(catalogue().fetch_firmware_list(1));
  // A CA that did not issue the server's certificate, and the system store, both fail.
  EXPECT_THROW(catalogue(server.foreign_ca_bundle()).fetch_firmware_list(1), NetworkError);
  CatalogueSettings system_store;
  system_store.base_url = server.base_url();
  EXPECT_THROW(FirmwareCatalogue(system_store).fetch_firmware_list(1), NetworkError);
}

TEST_F(CatalogueHttps, OversizedBodiesAreRefusedWhileStreaming) {
  Route declared;
  declared.body = Bytes(5000, 'x');
  server.set_route("/big", declared);
  Route streamed = declared;
  streamed.chunked = true;
  server.set_route("/big-chunked", streamed);
  // The same 5000-byte body is served with a declared length and chunked; a max_body of 5000
  // passes, and 4999 fails with the limit named in the message.
  for (const std::string path : {"/big", "/big-chunked"}) {
    EXPECT_EQ(curl_http_get(get(path, 5000)).size(), 5000u) << path;
    try {
      curl_http_get(get(path, 4999));
      ADD_FAILURE() << path;
    } catch (const NetworkError& e) {
      EXPECT_NE(std::string(e.what()).find("larger than 4999 bytes"), std::string::npos) << e.what();
    }
  }
}

TEST_F(CatalogueHttps, ImageOverSixteenMebibytesIsRefused) {
  Route huge;
  // One byte over the download limit, sent chunked so no declared length can give it away.
  huge.body = Bytes(MAX_CATALOGUE_DOWNLOAD + 1, '\0');
  huge.chunked = true;
  server.set_route("/img/huge.gbl", huge);
  EXPECT_THROW(catalogue().download_firmware_image(server.origin() + "/img/huge.gbl"), NetworkError);
}

TEST_F(CatalogueHttps, StalledServerTimesOut) {
  Route stalled;
  // hold keeps the response back until release(), so the 1 second limit runs out and TimeoutError,
  // not NetworkError, is thrown.
  stalled.hold = true;
  stalled.body = "[]";
  server.set_route(HttpsCatalogue::INDEX_PATH, stalled);
  EXPECT_THROW(catalogue({}, std::chrono::seconds(1)).fetch_firmware_list(1), TimeoutError);
  server.release();
}

TEST_F(CatalogueHttps, NothingListeningIsANetworkError) {
  // The URL and CA are taken before the server stops, so the request goes to a port with nothing
  // listening.
  const std::string base = server.base_url();
  server.stop();
  CatalogueSettings s;
  s.base_url = base;
  s.ca_bundle = server.ca_bundle();
  EXPECT_THROW(FirmwareCatalogue(s).fetch_firmware_list(1), NetworkError);
}

}  // namespace
}  // namespace quox
