// The sequencer: opens a song module in place, walks its tracks in musical time and feeds
// the synth each batch of due events at its exact frame position.
#pragma once

#include <cstddef>
#include <cstdint>

#include "synth/synth.h"

namespace q7 {

constexpr int kTextSlots = 256;
constexpr int kTracksPerChannel = 10;  // note, program, pitch bend, controllers 1..7
constexpr int kMessageBufferSize = 4096;

struct Track {
  uint32_t count = 0;
  const uint8_t* data = nullptr;  // plane 0 of record 0
};

struct TrackCursor {
  const uint8_t* readPosition = nullptr;
  uint32_t index = 0;
  uint32_t nextTick = 0;
  uint8_t values[2] = {};  // running values of the data planes
};

// Frames for the gap next - current: g * n / d, remainders accumulated against 2^32.
void TicksToSamples(uint32_t next, uint32_t current, uint32_t n, uint32_t d,
                    uint32_t& accumulator, uint32_t& samples);

struct Player {
  enum PlayState : uint32_t { Stopped = 0, Ended = 1, Playing = 2 };
  enum TrackKind { kNotes = 0, kProgram = 1, kPitchBend = 2, kController1 = 3 };

  Synth synth;
  int32_t timeUnitsPerSecond = 1000;
  int32_t isOpen = 0;
  const uint8_t* patchMap = nullptr;
  uint32_t patchMapSize = 0;
  const uint8_t* globalParamBytes = nullptr;
  uint8_t shortGlobalBlock[kGlobalParams] = {};  // a short global block, padded with zeros
  uint32_t ticksPerQuarter = 0;
  uint32_t tickDivisor = 0;
  const uint8_t* globalTrack = nullptr;
  uint32_t globalCount = 0;
  Track channelTracks[16][kTracksPerChannel] = {};
  const uint8_t* speechBlock = nullptr;
  const char* speechTexts[kTextSlots] = {};
  uint32_t playState = Stopped;
  uint32_t currentTick = 0;
  uint32_t nextTick = 0;
  uint32_t globalNextTick = 0;
  uint32_t globalIndex = 0;
  uint32_t tempoFactor = 0;
  TrackCursor channelCursors[16][kTracksPerChannel] = {};
  uint32_t samplesToNext = 0;
  uint32_t remainderAccumulator = 0;
  int32_t sampleRate = 0;
  uint8_t messageBuffer[kMessageBufferSize] = {};
  float fadeGain = 0.0f;
  float fadeStep = 0.0f;

  // Reads nothing outside the `size` bytes of the module, whatever they hold.
  bool Open(const uint8_t* module, size_t size, int32_t rate);
  void Close();
  void Play(int32_t start);
  void Stop(int32_t fade);
  void Render(StereoSample* buffer, uint32_t frames, int32_t mix);

  bool Parse(const uint8_t* module, size_t size);
  void Reset();
  void ProcessEvents();
  // The global record due on the current tick, if any: the tempo changes.
  void TakeGlobalRecord();
  // One batch, then the frames until the next one.
  void ProcessBatch();
};

}  // namespace q7
