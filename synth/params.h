// Patch and global parameter layouts and the modulation route rule.
#pragma once

#include <cstdint>

namespace q7 {

constexpr int kVoiceParams = 59;    // patch bytes 0..58
constexpr int kChannelParams = 29;  // patch bytes 59..87
constexpr int kGlobalParams = 22;   // bytes the synth reads from the global block
constexpr int kPatchPolyphony = 88;
constexpr int kPatchRouteCount = 89;
constexpr int kPatchRoutes = 90;
constexpr int kPatchHeaderSize = 90;  // a patch is 90 + 3 R bytes

// Patch byte positions used outside the modules.
namespace patch {
constexpr int kPan = 0;
constexpr int kTranspose = 1;
constexpr int kOsc1 = 2, kOsc2 = 8, kOsc3 = 14;
constexpr int kFilter1 = 20, kFilter2 = 23;
constexpr int kFilterRouting = 26;
constexpr int kFilterBalance = 27;
constexpr int kDistortion = 28;
constexpr int kEnv1 = 32, kEnv2 = 38;
constexpr int kLfo1 = 44, kLfo2 = 51;
constexpr int kResetMode = 58;
constexpr int kChannelFirst = 59;
}  // namespace patch

// Channel parameter positions (channel parameter k is patch byte 59 + k).
namespace chan {
constexpr int kVolume = 0;
constexpr int kAuxReturnA = 1, kAuxReturnB = 2;
constexpr int kAuxSendA = 3, kAuxSendB = 4;
constexpr int kReverbSend = 5, kDelaySend = 6;
constexpr int kFxOrder = 7;
constexpr int kBassBoost = 8;
constexpr int kDistortion = 9;
constexpr int kChorus = 13;
constexpr int kCompressor = 20;
}  // namespace chan

// Global parameter positions.
namespace global {
constexpr int kReverb = 0;
constexpr int kDelay = 4;
constexpr int kLowCut = 11;
constexpr int kHighCut = 12;
constexpr int kCompressor = 13;
}  // namespace global

// Modulation sources.
namespace source {
constexpr int kVelocity = 0;
constexpr int kFirstController = 1, kLastController = 7;
constexpr int kEnv1 = 8, kEnv2 = 9;
constexpr int kLfo1 = 10, kLfo2 = 11;
constexpr int kKey = 12;  // and above
}  // namespace source

struct ModRoute {
  uint8_t source;
  uint8_t amount;       // scale (amount - 64) / 64
  uint8_t destination;  // 0..58 voice, 59..87 channel, 88+ nothing
};

// The values a route's sources have at this moment, for one voice or channel.
struct ModSources {
  float velocity;
  const uint8_t* controllers;  // controllers 1..7 at [1..7]
  float env1, env2, lfo1, lfo2;
  int32_t note;
};

constexpr int kPrograms = 128;  // program changes are masked to 7 bits

// The patch of a program, or null when its entry, its header or its routes lie outside the
// `mapSize` bytes of the patch map.
const uint8_t* patchForProgram(const uint8_t* patchMap, uint32_t mapSize, uint32_t program);

// Copies `count` patch bytes starting at `first` into values and applies every route whose
// destination lies in [first, first + count), clamping to 0..128 after each.
void applyRoutes(const uint8_t* patch, int first, int count, const ModSources& sources,
                 float* values);

}  // namespace q7
