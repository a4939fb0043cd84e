// Modulation routes: sources, scaling, destinations and the clamp after every route.
#include "synth/params.h"

#include <gtest/gtest.h>

#include "tests/synth/test_patches.h"

namespace q7 {
namespace {

// Only dest is checked against expected. Every other parameter must come out equal to its stored
// byte.
struct RouteCase {
  const char* name;
  std::vector<ModRoute> routes;
  int dest;            // parameter examined (patch index)
  uint8_t stored;      // its stored byte
  float expected;
};

TEST(ParamsTest, RoutesAreAppliedInOrderWithAClampAfterEach) {
  const uint8_t controllers[8] = {0, 10, 20, 30, 40, 50, 60, 70};
  const ModSources sources{127.0f, controllers, 80.0f, 40.0f, 100.0f, -50.0f, 60};
  // An amount scales by (amount - 64) / 64, so 127 gives 0.984375, 0 gives -1 and 96 gives 0.5.
  // For example, controller 3 at -1 gives 100 - 30 = 70. In the clamp-low case, 100 - 127 clamps
  // to 0 and then adds 0.5 * 127 = 63.5. In the clamp-high case, 100 + 125 clamps to 128.
  const std::vector<RouteCase> cases = {
      {"no routes", {}, 5, 33, 33.0f},
      {"amount 64 has no effect", {{0, 64, 5}}, 5, 33, 33.0f},
      {"velocity onto amplify", {{0, 127, 37}}, 37, 0, 127.0f * 0.984375f},
      {"controller 3 at -1", {{3, 0, 5}}, 5, 100, 70.0f},
      {"env 1 half", {{8, 96, 5}}, 5, 0, 40.0f},
      {"env 2", {{9, 127, 5}}, 5, 0, 40.0f * 0.984375f},
      {"lfo 1", {{10, 32, 5}}, 5, 100, 50.0f},
      {"lfo 2", {{11, 0, 5}}, 5, 0, 50.0f},
      {"key", {{12, 96, 5}}, 5, 0, 12.0f},
      {"source 200 is key", {{200, 96, 5}}, 5, 0, 12.0f},
      {"clamp low then add", {{0, 0, 5}, {0, 64 + 32, 5}}, 5, 100, 63.5f},
      {"clamp high", {{0, 127, 5}, {0, 127, 5}}, 5, 100, 128.0f},
      {"destination 88 ignored", {{0, 0, 88}}, 5, 33, 33.0f},
  };
  for (const RouteCase& c : cases) {
    // A fresh patch per case, so no case's routes leak into the next.
    std::vector<uint8_t> p = testing::basicPatch();
    p[c.dest] = c.stored;
    for (const ModRoute& r : c.routes) testing::addRoute(p, r.source, r.amount, r.destination);
    float values[kVoiceParams];
    // Group 0 with kVoiceParams entries is the voice group. Each output is a float built from the
    // stored byte plus the routes.
    applyRoutes(p.data(), 0, kVoiceParams, sources, values);
    EXPECT_FLOAT_EQ(values[c.dest], c.expected) << c.name;
    for (int i = 0; i < kVoiceParams; ++i) {
      if (i == c.dest) continue;
      EXPECT_EQ(values[i], p[i]) << c.name << " param " << i;
    }
  }
}

TEST(ParamsTest, EachGroupTakesOnlyItsOwnDestinations) {
  const uint8_t controllers[8] = {0, 0, 0, 0, 0, 0, 0, 127};
  const ModSources sources{0.0f, controllers, 0, 0, 0, 0, 48};
  std::vector<uint8_t> p = testing::basicPatch();
  p[patch::kChannelFirst + chan::kVolume] = 0;
  // Destination 59 is the channel volume, reached by the channel group call below.
  testing::addRoute(p, 7, 127, 59);   // controller 7 as channel volume
  testing::addRoute(p, 7, 127, 3);    // a voice parameter
  testing::addRoute(p, 7, 127, 200);  // nothing
  float voice[kVoiceParams];
  float channel[kChannelParams];
  applyRoutes(p.data(), 0, kVoiceParams, sources, voice);
  applyRoutes(p.data(), patch::kChannelFirst, kChannelParams, sources, channel);
  EXPECT_FLOAT_EQ(channel[chan::kVolume], 127.0f * 0.984375f);
  // The route to destination 3 lands in the voice group. Its base byte stays, and the full
  // controller adds 127 * 0.984375.
  EXPECT_FLOAT_EQ(voice[3], p[3] + 127.0f * 0.984375f);
  for (int k = 1; k < kChannelParams; ++k) EXPECT_EQ(channel[k], p[patch::kChannelFirst + k]);
}

TEST(ParamsTest, PatchMapOffsetsAreLittleEndian) {
  const std::vector<uint8_t> map = testing::patchMap({testing::basicPatch(3), testing::basicPatch(9)});
  EXPECT_EQ(patchForProgram(map.data(), static_cast<uint32_t>(map.size()), 0)[kPatchPolyphony], 3);
  EXPECT_EQ(patchForProgram(map.data(), static_cast<uint32_t>(map.size()), 1)[kPatchPolyphony], 9);
  // Program 1's patch starts 8 + kPatchHeaderSize bytes into the map.
  EXPECT_EQ(patchForProgram(map.data(), static_cast<uint32_t>(map.size()), 1) - map.data(), 8 + kPatchHeaderSize);
}

}  // namespace
}  // namespace q7
