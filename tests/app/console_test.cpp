// The quit poll's question on Windows: Escape counts only when it is held down at a poll,
// asked of key states as GetAsyncKeyState reports them.
#include "app/console.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace q7::console {
namespace {

struct KeyStateCase {
  const char* name;
  uint16_t state;
  bool quits;
};

TEST(QuitPoll, OnlyTheDownNowBitCounts) {
  const KeyStateCase cases[] = {
      {"up, not pressed", 0x0000, false},
      {"pressed and released since the last question", 0x0001, false},
      {"up, every other bit set", 0x7FFF, false},
      {"held down", 0x8000, true},
      {"held down, pressed since the last question", 0x8001, true},
      {"held down, every bit set", 0xFFFF, true},
  };
  for (const KeyStateCase& c : cases) {
    EXPECT_EQ(heldDownAtPoll(static_cast<int16_t>(c.state)), c.quits) << c.name;
  }
}

// A key that is down over [down, up) milliseconds.
struct Press {
  int32_t down;
  int32_t up;
};

// What GetAsyncKeyState answers at `now`: the down-now bit while a press lasts, the low bit
// when a press began since the previous question.
int16_t keyStateAt(const std::vector<Press>& presses, int32_t now, int32_t previous) {
  uint16_t state = 0;
  for (const Press& p : presses) {
    if (p.down <= now && now < p.up) state |= kKeyDownNow;
    if (previous < p.down && p.down <= now) state |= 1;
  }
  return static_cast<int16_t>(state);
}

constexpr int32_t kNever = -1;
constexpr int32_t kHorizon = 200;  // milliseconds of polling looked at

// The time of the poll that ends the program: the first question at once, then one after
// every pause, as q7play asks them.
int32_t quittingPoll(const std::vector<Press>& presses) {
  int32_t previous = -1000;
  for (int32_t now = 0; now <= kHorizon; now += static_cast<int32_t>(kPollMilliseconds)) {
    if (heldDownAtPoll(keyStateAt(presses, now, previous))) return now;
    previous = now;
  }
  return kNever;
}

struct TimelineCase {
  const char* name;
  std::vector<Press> presses;
  int32_t quitsAt;
};

TEST(QuitPoll, SeesOnlyPressesHeldAcrossAPoll) {
  const TimelineCase cases[] = {
      {"held before the first poll: the first question ends it", {{-50, 1000}}, 0},
      {"a tap between two polls is not seen", {{3, 8}}, kNever},
      {"released just as a poll comes is not seen", {{15, 20}}, kNever},
      {"pressed just as a poll comes is seen", {{20, 21}}, 20},
      {"taps go unseen until a press spans a poll", {{3, 8}, {23, 27}, {42, 61}}, 50},
      {"a long hold is seen at the first poll inside it", {{95, 180}}, 100},
  };
  for (const TimelineCase& c : cases) {
    EXPECT_EQ(quittingPoll(c.presses), c.quitsAt) << c.name;
  }
}

}  // namespace
}  // namespace q7::console
