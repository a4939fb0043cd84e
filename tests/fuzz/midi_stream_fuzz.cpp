// Fuzz harness: bytes straight into the synth's MIDI stream handler, piece by piece as the
// player hands over its batches, with a block rendered after each; output must stay finite.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "synth/dsp/lfo.h"
#include "synth/params.h"
#include "synth/synth.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/synth/test_patches.h"

namespace {

constexpr int32_t kSampleRate = 44100;
// Short renders between pieces: the handler is what is fuzzed here, and a longer render per
// piece only costs executions (each piece still reaches the voices, and every eighth a block
// tick); the module harness fuzzes long renders.
constexpr uint32_t kFramesPerPiece = 16;
constexpr int kMaxPieces = 64;  // bounds the render time of long inputs
constexpr uint32_t kLfoSeed = 1;

// Filter and LFO on the voice, sends on the channel, routes from controllers, LFO, velocity
// and key, so controller and note messages reach the modulation paths.
std::vector<uint8_t> modulatedPatch() {
  using namespace q7;
  std::vector<uint8_t> p = testing::basicPatch(4);
  p[patch::kOsc2] = 2;  // pulse
  p[patch::kOsc2 + 5] = 50;
  p[patch::kFilter1] = 1;  // low-pass
  p[patch::kFilter1 + 1] = 70;
  p[patch::kFilter1 + 2] = 40;
  p[patch::kLfo1 + 3] = 60;   // rate
  p[patch::kLfo1 + 6] = 100;  // amplify
  p[patch::kChannelFirst + chan::kReverbSend] = 40;
  p[patch::kChannelFirst + chan::kDelaySend] = 30;
  testing::addRoute(p, source::kFirstController, 100, patch::kFilter1 + 1);
  testing::addRoute(p, source::kLastController, 20, patch::kPan);
  testing::addRoute(p, source::kLfo1, 70, patch::kOsc1 + 3);
  testing::addRoute(p, source::kVelocity, 90, patch::kChannelFirst + chan::kVolume);
  testing::addRoute(p, source::kKey, 80, patch::kOsc1 + 4);
  return p;
}

// Programs 0 to 2 have patches; others leave their channel silent.
const std::vector<uint8_t>& patchMapBytes() {
  static const std::vector<uint8_t> map = q7::testing::patchMap(
      {q7::testing::basicPatch(), modulatedPatch(), q7::testing::basicPatch(1)});
  return map;
}

// Texts for the speech channel, which notes and controller 4 step through.
const char* const kTexts[q7::SpeechSynth::kTextSlots] = {"!hEH_l !lOW_ ", "!br4AH_UHn ", "3s!IY_ "};

// The synth is megabytes: one instance for the whole run.
q7::Synth synth;
float output[2 * kFramesPerPiece];

void renderAndCheck() {
  synth.render(output, kFramesPerPiece, nullptr, 0);
  for (float s : output) {
    if (!std::isfinite(s)) q7::fuzz::fail("MIDI stream makes a non-finite sample: %g", s);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  q7::useFixedLfoSeed(kLfoSeed);
  const std::vector<uint8_t>& map = patchMapBytes();
  synth.init(map.data(), static_cast<uint32_t>(map.size()), kSampleRate);
  synth.setGlobalParams(q7::testing::openGlobals().data());
  synth.speechState().setTexts(kTexts);

  // Pieces end after each end marker, as batches do; each goes over in a buffer of its own
  // size so a read past it is caught.
  const uint8_t* pos = data;
  const uint8_t* const end = data + size;
  for (int pieces = 0; pos < end && pieces < kMaxPieces; ++pieces) {
    const uint8_t* marker = std::find(pos, end, q7::kEndOfStream);
    const uint8_t* next = marker == end ? end : marker + 1;
    const size_t length = static_cast<size_t>(next - pos);
    const std::unique_ptr<uint8_t[]> piece = std::make_unique<uint8_t[]>(length);
    std::copy(pos, next, piece.get());
    synth.handleMidi(piece.get(), length);
    renderAndCheck();
    pos = next;
  }
  renderAndCheck();
  return 0;
}
