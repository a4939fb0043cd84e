// One-line listing of what a speech text parses into.
#include "speech/describe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace q7 {
namespace {

TEST(DescribeSpeechText, ListsTokens) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"", ""},
      {"!br4AH_UHn ", "! b r ah*4 _ uh n -"},
      {"!hELOW_ ", "! h el ow _ -"},  // "el" is a name of its own
      {"SHngdh", "sh ng dh"},
      {"0ah12sil", "ah sil*12"},
      {"4!x", "-*4 -"},
      {"ah5", "ah"},
      {"99999999999ah", "ah*9999"},
      {"\xff!", "- !"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describeSpeechText(c.text, 64), c.expected) << '"' << c.text << '"';
  }
  EXPECT_EQ(describeSpeechText(nullptr, 64), "");
}

// An unterminated buffer is read only up to maxBytes, and the listing says it was cut off.
TEST(DescribeSpeechText, StopsAtMaxBytes) {
  const char bytes[] = {'!', 'a', 'h', '_', 's'};
  std::unique_ptr<char[]> exact(new char[sizeof bytes]);
  std::memcpy(exact.get(), bytes, sizeof bytes);
  EXPECT_EQ(describeSpeechText(exact.get(), sizeof bytes), "! ah _ s ...");
  EXPECT_EQ(describeSpeechText(exact.get(), 2), "! - ...");
  EXPECT_EQ(describeSpeechText(exact.get(), 0), "...");
  EXPECT_EQ(describeSpeechText("ah", 3), "ah");
}

}  // namespace
}  // namespace q7
