// Times as the command line takes them and as reports write them.
#include "tools/time_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace q7 {
namespace {

// The cases fix the accepted forms: plain seconds, M:SS or H:MM:SS with two-digit seconds below
// 60, and a fraction only with digits on both sides of the point. Signs, exponents, words, spaces,
// empty fields and a fourth field all give nullopt.
TEST(TimeText, ReadsSecondsMinutesAndHours) {
  const struct {
    const char* text;
    std::optional<double> seconds;
  } cases[] = {
      {"90", 90.0},          {"12.5", 12.5},      {"0", 0.0},
      {"1:30", 90.0},        {"1:30.250", 90.25}, {"0:00.001", 0.001},
      {"10:05", 605.0},      {"1:02:03", 3723.0}, {"0.3", 0.3},
      {"", std::nullopt},    {"1:5", std::nullopt},   {"1:60", std::nullopt},
      {"-1", std::nullopt},  {"+1", std::nullopt},    {"1e3", std::nullopt},
      {"nan", std::nullopt}, {"inf", std::nullopt},   {"1.", std::nullopt},
      {".5", std::nullopt},  {"1.5:00", std::nullopt}, {"1:2:3:4", std::nullopt},
      {"1:30 ", std::nullopt}, {":30", std::nullopt},  {"1:", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTime(c.text), c.seconds) << '"' << c.text << '"';
}

TEST(TimeText, WritesMinutesSecondsAndMilliseconds) {
  EXPECT_EQ(clockTime(0.0), "0:00.000");
  EXPECT_EQ(clockTime(90.25), "1:30.250");
  // 59.9996 rounds to 60.000 first, so the minute carries and the text is 1:00.000, not 0:60.000.
  EXPECT_EQ(clockTime(59.9996), "1:00.000");  // rounds before it splits
  EXPECT_EQ(clockTime(-3.0), "0:00.000");
  EXPECT_EQ(clockTime(3723.0), "62:03.000");
}

}  // namespace
}  // namespace q7
