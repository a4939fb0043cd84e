// Walks a module's tracks in musical time: which records fall due on the next tick, the MIDI
// bytes they make, and the frames until the tick after. The player feeds the bytes to the
// synth; the validator runs the same walk with no synth and listens to the records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "player/module_format.h"

namespace q7 {

constexpr int kMessageBufferSize = 4096;
constexpr uint32_t kNoTick = 0xFFFFFFFFu;  // no further event

struct TrackCursor {
  const uint8_t* readPosition = nullptr;
  uint32_t index = 0;
  uint32_t nextTick = 0;
  uint8_t values[2] = {};  // running values of the data planes
};

// Writes a byte stream with running status inside one batch. A message that would not leave
// room for the end marker is dropped whole, so an oversized batch cannot overrun the buffer.
struct BatchWriter {
  uint8_t* out;
  uint8_t* last;  // the end marker's place at the latest
  int lastStatus = -1;
  uint64_t needed = 0;  // bytes the messages would take with no cap
  int neededStatus = -1;

  void message(uint8_t s, uint8_t d1) { write(s, &d1, 1); }
  void message(uint8_t s, uint8_t d1, uint8_t d2) {
    const uint8_t d[2] = {d1, d2};
    write(s, d, 2);
  }
  void write(uint8_t s, const uint8_t* d, int n);
};

// Told of each record as the walk takes it, with its running data values.
class RecordListener {
 public:
  virtual void record(int channel, int kind, uint32_t index, const uint8_t* values,
                      uint32_t tick) = 0;

 protected:
  ~RecordListener() = default;
};

// Frames for the gap next - current: g * n / d, remainders accumulated against 2^32. The
// quotient at full width; the player keeps its low 32 bits.
uint64_t TicksToFrames(uint32_t next, uint32_t current, uint32_t n, uint32_t d,
                       uint32_t& accumulator);
void TicksToSamples(uint32_t next, uint32_t current, uint32_t n, uint32_t d,
                    uint32_t& accumulator, uint32_t& samples);

struct SongCursor {
  uint32_t ticksPerQuarter = 0;
  uint32_t tickDivisor = 0;
  const uint8_t* globalTrack = nullptr;
  uint32_t globalCount = 0;
  Track channelTracks[16][kTracksPerChannel] = {};
  TrackCursor channelCursors[16][kTracksPerChannel] = {};
  int32_t sampleRate = 0;
  uint32_t currentTick = 0;
  uint32_t nextTick = 0;
  uint32_t globalNextTick = 0;
  uint32_t globalIndex = 0;
  uint32_t tempoFactor = 0;
  uint32_t remainderAccumulator = 0;

  // Takes the tracks of a layout; false when its tick divisor (TPQ * 10000) is 0 modulo 2^32.
  bool load(const ModuleLayout& layout);
  // Back to tick 0 at the default tempo.
  void rewind(int32_t rate);
  // Moves to the next due tick and takes its records: the tempo change first, then channel by
  // channel program, controllers 1..7, pitch bend and every due note. `listener` may be null.
  void takeBatch(BatchWriter& w, RecordListener* listener);
  bool ended() const { return nextTick == kNoTick; }
  // Frames from the current tick to the next, carrying the remainder on.
  uint64_t framesToNext() {
    return TicksToFrames(nextTick, currentTick, tempoFactor, tickDivisor, remainderAccumulator);
  }
  // The global record due on the current tick, if any: the tempo changes.
  void takeGlobalRecord();
};

}  // namespace q7
