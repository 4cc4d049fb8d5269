/*
 * Checks the console line format: date and time padded with zeros, one blank, then the text, with
 * a line break added only where the text does not already end in one.
 */
#include "log/console_log.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(ConsoleLine, PrefixesDateAndTimeAndEndsTheLineOnce) {
  std::tm time{};
  time.tm_year = 2024 - 1900;
  time.tm_mon = 2;
  time.tm_mday = 5;
  time.tm_hour = 4;
  time.tm_min = 7;
  time.tm_sec = 9;
  EXPECT_EQ(log::consoleLine(time, "Error: x"), "2024/03/05 04:07:09 Error: x\n");
  EXPECT_EQ(log::consoleLine(time, "Valid actions: []\n"), "2024/03/05 04:07:09 Valid actions: []\n");
  EXPECT_EQ(log::consoleLine(time, ""), "2024/03/05 04:07:09 \n");
}

}  // namespace
}  // namespace quillon
