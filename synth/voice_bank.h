// The 64 voices: which channel each plays for, their parameters, the allocator's stamps and
// the lockstep lanes that render them side by side.
#pragma once

#include <cstdint>

#include "synth/dsp/types.h"
#include "synth/params.h"
#include "synth/voice.h"

namespace q7 {

constexpr int kVoices = 64;
static_assert(kVoices <= kVoiceLanes, "every voice has a lane");
constexpr int kChannels = 16;

struct VoiceBank {
  int32_t voiceChannel[kVoices] = {};  // -1: free
  uint32_t voiceStamp[kVoices] = {};
  uint32_t noteCounter = 0;
  int32_t channelLastVoice[kChannels] = {};
  float voiceParams[kVoices][kVoiceParams] = {};
  // The patch whose parameters voices[v].set last took, where that patch has no routes: its
  // parameters then stay as they are until the voice's next note-on. Null otherwise.
  const uint8_t* settledPatch[kVoices] = {};
  Voice voices[kVoices];
  float voiceBuffer[2][kMaxBlockFrames] = {};
  VoiceLanes lanes = {};       // work buffers of the voice group that renders side by side
  // Each channel's voices in index order as the block began; listChannels fills them.
  int32_t channelVoices[kChannels][kVoices] = {};
  int32_t channelVoiceCount[kChannels] = {};
  bool voiceByVoice = false;   // render voices one at a time through Voice::render (tests)

  void init();
  // The voice a new note on channel c takes, with at most `polyphony` voices on the channel:
  // a free one, else the channel's (or, below its limit, any channel's) oldest released one,
  // else its oldest.
  int allocate(int c, int polyphony) const;
  // Takes voice v for channel c's new note.
  void claim(int v, int c);
  void freeChannel(int c);  // forgets the channel's voices (their sound stops at once)
  // Renders the voices of `count` channels side by side into the lanes, ahead of their
  // strips; those that read an aux bus take it as it is now.
  void renderLanes(const int* channels, int count, int n, float dcPole, const StereoSample* auxA,
                   const StereoSample* auxB);
  // Lists each channel's voices for the block: one pass instead of one per channel, whose
  // branches on the voices' channels would mostly mispredict.
  void listChannels();
  // Channel c's voices, in index order (as listed), into io.out: the lanes' results, or (voice by voice)
  // each voice rendered now.
  void renderChannel(int c, int n, const VoiceIo& io);
  void counts(int32_t perChannel[kChannels + 1]) const;
};

}  // namespace q7
