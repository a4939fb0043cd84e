// Stage fault reports: times, stages and faults that slipped out of the synth's log.
#include "tools/fault_report.h"

#include <gtest/gtest.h>

#include <memory>

namespace q7 {
namespace {

TEST(FaultWatch, ReportsEachNewFaultOnceWithItsStageAndSongTime) {
  auto synth = std::make_unique<Synth>();
  synth->rate.blockLength = 128;
  FaultWatch watch(44100, 60.0);  // the render started a minute into the song
  EXPECT_TRUE(watch.collect(*synth).empty());

  synth->logFault(2);                  // block 0
  synth->blocksRendered = 345;         // 345 * 128 / 44100 = 1.001 s later
  synth->logFault(kMasterStage);
  const std::vector<std::string> lines = watch.collect(*synth);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "channel 3 went non-finite at 1:00.000 and was silenced until its next note");
  EXPECT_EQ(lines[1], "the master chain went non-finite at 1:01.001 and was reset");
  EXPECT_TRUE(watch.collect(*synth).empty());

  for (int k = 0; k < kFaultLog + 5; ++k) synth->logFault(0);
  const std::vector<std::string> flood = watch.collect(*synth);
  ASSERT_EQ(flood.size(), static_cast<size_t>(kFaultLog + 1));
  EXPECT_EQ(flood[0], "5 earlier stage faults went by unreported");
}

TEST(FaultWatch, ClockTimeRoundsToMilliseconds) {
  EXPECT_EQ(clockTime(0.0), "0:00.000");
  EXPECT_EQ(clockTime(75.0125), "1:15.013");
  EXPECT_EQ(clockTime(-1.0), "0:00.000");
}

}  // namespace
}  // namespace q7
