// JSON read so that it is written back as read: every valid document, lone
// surrogate escapes, numbers beyond Json's own, any depth; and the faults that
// make a text no JSON, each with its place.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "app/host/json_exact.h"
#include "app/host/json_text.h"

using quox_app::Json;
using quox_app::json_text;
using quox_app::json_text_indented;
using quox_app::make_plain;
using quox_app::parse_json_exact;

namespace {

// Runs each document through both parse_json_exact and Json::parse and requires the same value,
// the same type tag and the same indented text. The documents cover the signed and unsigned 64-bit
// limits, the smallest and largest doubles, a repeated key, raw UTF-8 and an escaped NUL.
TEST(JsonExactTest, OrdinaryDocumentsReadAsJsonsOwnReaderReadsThem) {
  const std::string docs[] = {
      R"({"b": 1, "a": [true, false, null, 1.5, -2, 0, -0, 1e2, 2.5E-3, 0.1], "e": {}, "f": []})",
      R"("x\"\\\/\b\f\n\r\t\u0001\u001f\u00e9\u20AC\ud83d\ude00")",
      " \t\r\n[ 1 , 2 ] \n",
      "0",
      "-9223372036854775808",
      "9223372036854775807",
      "18446744073709551615",
      "5e-324",
      "1.7976931348623157e308",
      R"({"a": 1, "b": 2, "a": 3})",
      "{\"\xC3\xBC\": \"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\"}",
      R"("\u0000")",
  };
  // The type is compared separately, so a number read as a different kind than the one Json::parse
  // picks still fails even if the two values compare equal.
  for (const auto& d : docs) {
    SCOPED_TRACE(d);
    const Json mine = parse_json_exact(d);
    const Json theirs = Json::parse(d);
    EXPECT_EQ(mine, theirs);
    EXPECT_EQ(mine.type(), theirs.type());
    EXPECT_EQ(json_text_indented(mine), json_text_indented(theirs));
  }
  // The number's kind follows its form: no sign gives unsigned, a minus sign gives signed integer,
  // and a point gives float.
  EXPECT_TRUE(parse_json_exact("5").is_number_unsigned());
  EXPECT_TRUE(parse_json_exact("-5").is_number_integer());
  EXPECT_TRUE(parse_json_exact("5.0").is_number_float());
}

TEST(JsonExactTest, LoneSurrogatesAreKeptAndWrittenAsTheirEscapes) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("\ud800")", R"("\ud800")"},
      {R"("\uDBFF")", R"("\udbff")"},
      {R"("a\udc00b")", R"("a\udc00b")"},
      {R"("\ud800\ud800")", R"("\ud800\ud800")"},
      {R"("\udc00\ud800")", R"("\udc00\ud800")"},
      {R"("\ud800\u0041")", R"("\ud800A")"},
      {R"("\ud800\udc00")", R"("\ud800\udc00")"},  // a pair is one character
      {R"({"\udfff": "\ud800"})", "{\n  \"\\udfff\": \"\\ud800\"\n}"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(json_text_indented(parse_json_exact(in)), out);
  }
  // A pair is the character itself, not two lone halves.
  EXPECT_EQ(parse_json_exact(R"("\ud800\udc00")"), "\xF0\x90\x80\x80");

  // For the page each lone surrogate, in names too, becomes U+FFFD.
  Json v = parse_json_exact(R"({"k\udfff": ["a\ud800b", "\udc00"]})");
  make_plain(v);
  // The literal is split after \xBD because a hex escape would otherwise swallow the following b
  // as one more hex digit.
  EXPECT_EQ(v, Json::parse("{\"k\xEF\xBF\xBD\": [\"a\xEF\xBF\xBD" "b\", \"\xEF\xBF\xBD\"]}"));
}

TEST(JsonExactTest, NumbersNoJsonNumberHoldsAreWrittenBackAsTheirText) {
  const char* raw[] = {"1e400",
                       "-1e400",
                       "1E-400",
                       "18446744073709551616",
                       "-9223372036854775809",
                       "123456789012345678901234567890",
                       "100000e305",
                       "0.00001e-320"};
  // Each text must be marked as a raw number and written back byte for byte, both compact and
  // indented, on its own and as an array element.
  for (const char* text : raw) {
    SCOPED_TRACE(text);
    const Json v = parse_json_exact(text);
    EXPECT_TRUE(quox_app::is_raw_number(v));
    EXPECT_EQ(json_text_indented(v), text);
    EXPECT_EQ(json_text(v), text);
    EXPECT_EQ(json_text_indented(parse_json_exact(std::string("[") + text + "]")),
              std::string("[\n  ") + text + "\n]");
  }

  // For the page: the nearest double, infinity above double range, zero below.
  const std::pair<const char*, double> plain[] = {
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"100000e305", std::numeric_limits<double>::infinity()},
      {"1E-400", 0.0},
      {"0.00001e-320", 0.0},
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775808.0},
  };
  // 18446744073709551616 is one past the uint64 maximum and becomes the nearest double.
  // -9223372036854775809 rounds to -2^63. 100000e305 equals 1e310, which is above double range and
  // gives infinity.
  for (const auto& [text, value] : plain) {
    SCOPED_TRACE(text);
    Json v = parse_json_exact(text);
    make_plain(v);
    ASSERT_TRUE(v.is_number_float());
    EXPECT_EQ(v.get<double>(), value);
  }
  // This value underflows to zero but must keep its minus sign.
  Json negative_zero = parse_json_exact("-1e-400");
  make_plain(negative_zero);
  EXPECT_TRUE(std::signbit(negative_zero.get<double>()));
}

TEST(JsonExactTest, FaultsAreRefusedWithTheirPlace) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "line 1, column 1"},
      {"{\n  \"a\": tru\n}", "line 2, column 8"},
      {"[1,]", "line 1, column 4"},
      {"01", "line 1, column 2"},
      {"1.", "line 1, column 3"},
      {"-", "line 1, column 2"},
      {"+1", "line 1, column 1"},
      {".5", "line 1, column 1"},
      {"1e", "line 1, column 3"},
      {"1e+", "line 1, column 4"},
      {"--1", "line 1, column 2"},
      {"\"\\x\"", "line 1, column 3"},
      {"\"a\x01\"", "line 1, column 3"},
      {"\"d\xFF\"", "line 1, column 3"},
      {"\"\xED\xA0\x80\"", "line 1, column 2"},  // a surrogate in UTF-8 bytes
      {"\"\\u12\"", "line 1, column 4"},
      {"\"\\u12G4\"", "line 1, column 4"},
      {"\"open", "line 1, column 6"},
      {"[1] 2", "line 1, column 5"},
      {"{\"a\" 1}", "line 1, column 6"},
      {"{\"a\": 1,}", "line 1, column 9"},
      {"{1: 2}", "line 1, column 2"},
      {"{'a': 1}", "line 1, column 2"},
      {"[", "line 1, column 2"},
      {"NaN", "line 1, column 1"},
      {"Infinity", "line 1, column 1"},
      {"\xEF\xBB\xBF{}", "line 1, column 1"},
  };
  // Only the place is searched for in the message, so the rest of its wording may change.
  for (const auto& [text, place] : cases) {
    SCOPED_TRACE(text);
    try {
      parse_json_exact(text);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(place), std::string::npos) << e.what();
    }
  }
}

TEST(JsonExactTest, AnyDepthIsReadAndWrittenWithoutRecursion) {
  constexpr size_t DEPTH = 1'000'000;
  const std::string arrays = std::string(DEPTH, '[') + std::string(DEPTH, ']');
  Json v = parse_json_exact(arrays);
  EXPECT_EQ(json_text(v), arrays);
  // make_plain walks the same million levels and must not exhaust the stack either.
  make_plain(v);

  std::string objects;
  for (size_t i = 0; i < 100'000; ++i) objects += "{\"k\": [";
  objects += "1e400";
  for (size_t i = 0; i < 100'000; ++i) objects += "]}";
  const Json o = parse_json_exact(objects);
  EXPECT_EQ(json_text(o), objects);
  // The indented form of 100,000 levels must stay under 3,000,000 bytes. Levels past the first 512
  // are kept on one line, so indentation does not grow with depth.
  EXPECT_LT(json_text_indented(o).size(), 3'000'000u);
  // The indented text must read back to the same value as the original.
  EXPECT_EQ(json_text(parse_json_exact(json_text_indented(o))), objects);
}

TEST(JsonExactTest, MembersAddedBesideDeepOnesCopyNothing) {
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  Json o = parse_json_exact("{\"deep\": " + deep + ", \"a\": 1}");
  for (int i = 0; i < 100; ++i) quox_app::member(o, "m" + std::to_string(i)) = i;
  quox_app::member(o, "a") = 2;  // an existing member keeps its place
  // 1 deep member + 1 existing "a" + 100 new members = 102.
  EXPECT_EQ(o.size(), 102u);
  // The second member is still "a", now holding 2. This shows that member() overwrites an existing
  // name in place instead of appending it.
  EXPECT_EQ(std::next(o.begin())->get<int>(), 2);
  EXPECT_EQ(o["m99"], 99);
  EXPECT_EQ(json_text(o["deep"]), deep);
}

TEST(JsonExactTest, IndentedFormGivesLinesToTheFirst512LevelsAndTheRestOneLine) {
  constexpr size_t DEPTH = 600;
  const std::string text = std::string(DEPTH, '[') + "1" + std::string(DEPTH, ']');
  const std::string written = json_text_indented(parse_json_exact(text));
  std::istringstream lines(written);
  std::string line;
  size_t count = 0, widest = 0;
  while (std::getline(lines, line)) {
    ++count;
    widest = std::max(widest, line.find_first_not_of(' '));
  }
  // The 600 levels give 512 opening lines at indents 0 through 1022. Then one line at indent 1024
  // holds the remaining 88 levels with the 1. Then come 512 closing lines, for 1025 lines in
  // total.
  EXPECT_EQ(count, 1 + 512 + 512u);
  EXPECT_EQ(widest, 1024u);
  const size_t rest = DEPTH - 512;
  EXPECT_NE(written.find(std::string(1024, ' ') + std::string(rest, '[') + "1" + std::string(rest, ']') + "\n"),
            std::string::npos);
  // The split layout must still read back to the unindented original.
  EXPECT_EQ(json_text(parse_json_exact(written)), text);
}

}  // namespace
