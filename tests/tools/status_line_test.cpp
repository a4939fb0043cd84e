// Status line: never wider than the terminal, the time always there, fields given up least
// useful first.
#include "tools/status_line.h"

#include <gtest/gtest.h>

#include <string>

namespace q7 {
namespace {

StatusFields busyFields() {
  StatusFields f;
  f.elapsed = 83.47;
  f.total = 152.0;
  f.bar = "41:3";
  f.left = 0.5f;
  f.right = 1.0f;
  f.clips = 12;
  f.volumeDb = -4.5;
  f.load = 3.25;
  f.underruns = 1;
  return f;
}

TEST(StatusLineTest, FitsEveryWidthAndKeepsTheTime) {
  StatusFields f = busyFields();
  for (const bool withNote : {false, true}) {
    f.note = withNote ? "song.toml:12: unknown key \"osc1.volum\"; still playing the last good"
                      : "";
    for (int columns = 1; columns <= 200; ++columns) {
      const std::string line = formatStatusLine(f, columns);
      EXPECT_LE(line.size(), static_cast<size_t>(std::max(columns - 1, 1))) << columns;
      if (columns > 24) {
        EXPECT_EQ(line.rfind("> 1:23.4 / 2:32.0", 0), 0u) << line;
      }
    }
  }
}

TEST(StatusLineTest, WideAndNarrowTerminals) {
  StatusFields f = busyFields();
  const std::string wide = formatStatusLine(f, 120);
  EXPECT_EQ(wide,
            "> 1:23.4 / 2:32.0  bar 41:3  L ###########- R ############  vol -4.5dB  clip 12  "
            "cpu 3.2%  underruns 1");
  // At 50 columns the bar and narrower meters stay (-6 dB is 0.9 of a 60 dB meter); what does
  // not fit is left out whole.
  const std::string narrow = formatStatusLine(f, 50);
  EXPECT_EQ(narrow, "> 1:23.4 / 2:32.0  bar 41:3  L ######- R #######");
  f.paused = true;
  f.muted = true;
  f.note = "song.toml:3: bad value";
  EXPECT_EQ(formatStatusLine(f, 120),
            "|| 1:23.4 / 2:32.0  bar 41:3  L ###########- R ############  muted  clip 12  "
            "cpu 3.2%  underruns 1  song.toml:3: bad va");  // the note cut at 119 columns
  f.away = true;
  EXPECT_EQ(formatStatusLine(f, 50), "|| 1:23.4 / 2:32.0  sound device away; playing on");
}

}  // namespace
}  // namespace q7
