// The error table's texts: how a failure is worded from an entry and its details,
// and how the shells tell failures apart by code.
#include <gtest/gtest.h>

#include "app/host/error_codes.h"

namespace quox_app {
namespace {

TEST(ErrorCodes, FillsEachPlaceholderInOrderWithTheDetailAsGiven) {
  struct Case {
    ErrorCode entry;
    std::initializer_list<std::string_view> details;
    const char* want;
  };
  const Case cases[] = {
      {errors::NOT_CONNECTED, {}, "[Error 101] Not connected to a device"},
      {errors::PING_FAILED, {"timed out"}, "[Error 312] Ping failed: timed out"},
      {errors::NETWORK_ACTION_FAILED_ON, {"2", "3"}, "[Error 316] Failed on 2 of 3 units"},
      // A detail's own braces are text, never a placeholder to fill.
      {errors::NO_FIRMWARE_ON_CHANNEL, {"{}", "7"}, "[Error 402] No firmware found on channel '{}' for device ID 7"},
      {errors::FLASH_FAILED, {""}, "[Error 407] "},
      {errors::BELOW_MINIMUM, {"1.0.0", "2.0.0", "hall"},
       "[Error 417] Firmware 1.0.0 is older than 2.0.0, the oldest this tool works with; hall would only show "
       "\"Update required\". Nothing was flashed"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.entry, c.details), c.want);
}

TEST(ErrorCodes, ResultCarriesTheTextAsItsError) {
  EXPECT_EQ(error_result(errors::STATUS_QUERY_FAILED, {"gone"}),
            (Json{{"success", false}, {"error", "[Error 202] Status query failed: gone"}}));
}

TEST(ErrorCodes, TellsFailuresApartByCodeOnly) {
  EXPECT_TRUE(has_error_code("[Error 102] Connection error: refused", errors::CONNECTION_ERROR));
  EXPECT_TRUE(has_error_code(error_text(errors::RESTART_IN_PROGRESS), errors::RESTART_FAILED)) << "same code";
  EXPECT_FALSE(has_error_code("[Error 103] Failed to receive", errors::CONNECTION_ERROR));
  EXPECT_FALSE(has_error_code("Connection error: [Error 102]", errors::CONNECTION_ERROR));
  EXPECT_FALSE(has_error_code("", errors::NOT_CONNECTED));
  EXPECT_EQ(error_mark(7), "[Error 007]");
}

}  // namespace
}  // namespace quox_app
