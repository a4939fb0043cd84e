// The sequencer: opens a song module in place, walks its tracks in musical time and feeds
// the synth each batch of due events at its exact frame position.
#pragma once

#include <cstddef>
#include <cstdint>

#include "player/song_cursor.h"
#include "synth/synth.h"

namespace q7 {

constexpr int kTextSlots = kMaxSpeechTexts;

struct Player {
  enum PlayState : uint32_t { Stopped = 0, Ended = 1, Playing = 2 };

  Synth synth;
  SongCursor song;
  int32_t timeUnitsPerSecond = 1000;
  int32_t isOpen = 0;
  const uint8_t* patchMap = nullptr;
  uint32_t patchMapSize = 0;
  const uint8_t* globalParamBytes = nullptr;
  uint8_t shortGlobalBlock[kGlobalParams] = {};  // a short global block, padded with zeros
  const uint8_t* speechBlock = nullptr;
  const char* speechTexts[kTextSlots] = {};
  uint32_t playState = Stopped;
  uint32_t samplesToNext = 0;
  int32_t sampleRate = 0;
  uint8_t messageBuffer[kMessageBufferSize] = {};
  float fadeGain = 0.0f;
  float fadeStep = 0.0f;
  uint32_t position = 0;  // frames from the song's start to the next one rendered
  // When not 0: at this frame the song starts again from its beginning, while what sounds
  // rings on (a loop at the song's length, not after its tails).
  uint32_t loopFrame = 0;


  // Reads nothing outside the `size` bytes of the module, whatever they hold.
  bool Open(const uint8_t* module, size_t size, int32_t rate);
  void Close();
  void Play(int32_t start);
  void Stop(int32_t fade);
  void Render(StereoSample* buffer, uint32_t frames, int32_t mix);
  // Takes a rebuilt song while it plays, without a break in the sound: the new patches and
  // global settings apply at once, the new events from the current position on. Programs
  // and controllers follow what the new song has set by then; sounding notes that the new
  // song does not hold there are released. False (and nothing changed) when the module's
  // layout cannot be read. The caller holds the sound output's lock; `module` must stay
  // valid while the player uses it, the old one until this returns.
  bool Swap(const uint8_t* module, size_t size);

  bool Parse(const uint8_t* module, size_t size);
  // Back to the song's start for the loop: the cursor and the speech text rewind, programs
  // and controllers return to their start values, held notes are released.
  void Rewind();
  void Reset();
  void ProcessEvents();
  // One batch, then the frames until the next one.
  void ProcessBatch();
};

}  // namespace q7
