// Song clock: tempo map and bar lines across tempo and signature changes.
#include "tools/song_clock.h"

#include <gtest/gtest.h>

#include <vector>

#include "player/module_writer.h"

namespace q7 {
namespace {

// 96 ticks a quarter: 4/4 at 120 bpm for two bars, then 3/4 at 60 bpm.
std::vector<uint8_t> clockModule() {
  ModuleSource s;
  s.ticksPerQuarter = 96;
  s.tempos = {TempoEvent{0, 500000, 4, 4}, TempoEvent{768, 1000000, 3, 4}};
  s.channels[0].notes = {{0, {60, 100}}, {2000, {60, 0}}};
  s.globalParams = std::vector<uint8_t>(23, 0);
  s.patches = {std::vector<uint8_t>(90, 0)};
  return writeModule(s);
}

TEST(SongClockTest, TempoMapAndBars) {
  const std::vector<uint8_t> module = clockModule();
  ModuleLayout layout;
  LayoutFault fault;
  ASSERT_TRUE(readModuleLayout(module.data(), module.size(), layout, fault));
  const SongClock clock(layout);

  struct Case {
    uint64_t tick;
    double seconds;
    const char* bar;
  };
  const Case cases[] = {
      {0, 0.0, "1:1"},   {48, 0.25, "1:1.5"}, {96, 0.5, "1:2"},   {384, 2.0, "2:1"},
      {768, 4.0, "3:1"}, {864, 5.0, "3:2"},   {1056, 7.0, "4:1"}, {1104, 7.5, "4:1.5"},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(clock.secondsAt(c.tick), c.seconds) << c.tick;
    EXPECT_EQ(clock.tickAt(c.seconds + 1e-9), c.tick) << c.seconds;
    EXPECT_EQ(clock.at(c.tick), c.bar) << c.tick;
  }
  EXPECT_EQ(clock.wholeBeatAt(1104), "4:1");

  // Bar starts, across the signature change and never before the first bar.
  EXPECT_EQ(clock.barStartFrom(500, 0), 384u);
  EXPECT_EQ(clock.barStartFrom(500, 1), 768u);
  EXPECT_EQ(clock.barStartFrom(500, 2), 1056u);
  EXPECT_EQ(clock.barStartFrom(1100, -1), 768u);
  EXPECT_EQ(clock.barStartFrom(1100, -2), 384u);
  EXPECT_EQ(clock.barStartFrom(100, -5), 0u);
}

}  // namespace
}  // namespace q7
