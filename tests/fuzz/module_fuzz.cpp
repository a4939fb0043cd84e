// Fuzz harness: bytes as a song module, through the validator and then, whatever its verdict,
// through the player as hosts use it; accepted modules must render finite samples.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "player/module_validator.h"
#include "player/player.h"
#include "synth/dsp/lfo.h"
#include "synth/dsp/rate.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr int32_t kCheckRate = 44100;
// A second rate per input, picked by its size: a common device rate and the ends of the range.
constexpr int32_t kOtherRates[] = {48000, 32000, 96000, 22050};
constexpr size_t kOtherRateCount = sizeof kOtherRates / sizeof kOtherRates[0];
// About 46 ms at the check rate: parse and event faults show at once, and a stage that runs
// away is silenced by the synth's own guard, which this checks; half of it at the other
// rate, which mostly tells whether the rate itself makes trouble.
constexpr uint32_t kCheckFrames = 2048;
constexpr uint32_t kOtherFrames = 1024;
constexpr uint32_t kPieceFrames = 256;
constexpr uint32_t kLfoSeed = 1;

// The whole synth lives in the player (megabytes): one instance for the whole run.
q7::Player player;
q7::StereoSample piece[kPieceFrames];

// Opens and plays the module at rate; when it must stay finite, stops at the first sample
// that is not.
void play(const uint8_t* data, size_t size, int32_t rate, uint32_t frames, bool accepted) {
  if (!player.Open(data, size, rate)) {
    q7::fuzz::check(!accepted || !q7::isSupportedRate(rate),
                    "the player refuses a module the validator accepts");
    return;
  }
  player.Play(0);
  for (uint32_t done = 0; done < frames; done += kPieceFrames) {
    player.Render(piece, kPieceFrames, 0);
    if (!accepted) continue;
    for (uint32_t i = 0; i < kPieceFrames; ++i) {
      if (!std::isfinite(piece[i].left) || !std::isfinite(piece[i].right)) {
        q7::fuzz::fail("accepted module renders a non-finite sample at %d Hz, frame %u: %g %g",
                       rate, done + i, piece[i].left, piece[i].right);
      }
    }
  }
  player.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every init draws the next LFO seed: start each input from the same one.
  q7::useFixedLfoSeed(kLfoSeed);
  const bool accepted = !q7::checkModule(data, size, kCheckRate).problem;
  play(data, size, kCheckRate, kCheckFrames, accepted);

  const int32_t other = kOtherRates[size % kOtherRateCount];
  const bool acceptedThere = !q7::checkModule(data, size, other).problem;
  q7::useFixedLfoSeed(kLfoSeed);
  play(data, size, other, kOtherFrames, acceptedThere);
  return 0;
}
