// `q7 play`: option checks and a missing sound device, which must leave nothing running.
#include "tools/play_command.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "audio/simulated_device.h"
#include "audio/sound_output.h"
#include "data/song_module.h"

namespace q7 {
namespace {

constexpr const char* kMissingDevice = "q7-test-no-such-device";

struct PlayCase {
  const char* name;
  PlayOptions options;
  int expected;
};

PlayOptions with(void (*change)(PlayOptions&)) {
  PlayOptions o;
  o.device = kMissingDevice;  // never reaches a real device, even when the options pass
  change(o);
  return o;
}

void silence(void*, StereoSample* buffer, uint32_t frames) {
  std::memset(buffer, 0, frames * sizeof(StereoSample));
}

TEST(PlayCommand, RejectsBadOptionsAndFailsWithoutADevice) {
  const PlayCase cases[] = {
      {"volume NaN",
       with([](PlayOptions& o) { o.volume = std::numeric_limits<float>::quiet_NaN(); }), 2},
      {"volume below 0", with([](PlayOptions& o) { o.volume = -0.5f; }), 2},
      {"volume above the limit", with([](PlayOptions& o) { o.volume = kMaxPlayVolume * 2; }), 2},
      {"negative start", with([](PlayOptions& o) { o.startMs = -1; }), 2},
      {"seed not a number", with([](PlayOptions& o) { o.seed = "twelve"; }), 2},
      {"no such device", with([](PlayOptions&) {}), 1},
      {"no such device, looping, quiet", with([](PlayOptions& o) {
         o.loop = true;
         o.volume = 0.0f;
       }),
       1},
  };
  for (const PlayCase& c : cases) {
    EXPECT_EQ(runPlayCommand(kSongModule, kSongModuleSize, "embedded song", c.options), c.expected)
        << c.name;
    EXPECT_FALSE(SoundOutput::state.thread.joinable()) << c.name << ": output left running";
  }
  // Nothing was left half open: the output starts and stops as usual afterwards.
  SimulatedDevice device;
  EXPECT_TRUE(SoundOutput::Start(silence, nullptr, nullptr, device));
  SoundOutput::Stop();
}

}  // namespace
}  // namespace q7
