// Track cursors, event batches and the tick-to-frame arithmetic.
#include "player/song_cursor.h"

namespace q7 {

namespace {

constexpr uint32_t kDefaultTempoMicros = 5000;  // 500,000 us per quarter, over 100
// load sets tickDivisor to TPQ × 10000, so tempoFactor / tickDivisor equals rate × microseconds
// per quarter / (TPQ × 10^6). At 48000 Hz, 500000 us and TPQ 96 that is 240,000,000 / 960,000 =
// 250 frames per tick.
constexpr uint32_t kTickDivisorScale = 10000;
constexpr int32_t kRateDivisor = 100;
constexpr uint8_t kStatusNoteOn = 0x90;
constexpr uint8_t kStatusControl = 0xB0;
constexpr uint8_t kStatusProgram = 0xC0;
constexpr uint8_t kStatusPitchBend = 0xE0;

uint32_t delta(const uint8_t* pos, uint32_t count) { return recordDelta(pos, count, 0); }

// One channel's share of a batch: its due records, in the walk's order, into the writer.
struct ChannelBatch {
  // The batch moves the song's cursors and lowers s.nextTick to the earliest tick still pending.
  SongCursor& s;
  int c;
  BatchWriter& w;
  RecordListener* listener;

  const Track& track(int k) const { return s.channelTracks[c][k]; }
  TrackCursor& cursor(int k) const { return s.channelCursors[c][k]; }
  // A record is due only when its tick equals the batch tick. The batch tick is the minimum the
  // previous batch gathered, so no pending record lies before it.
  bool due(int k) const {
    return cursor(k).index < track(k).count && cursor(k).nextTick == s.currentTick;
  }
  // Planes are count bytes long, so plane j of the current record is j × count bytes past
  // readPosition.
  uint8_t plane(int k, int j) const { return cursor(k).readPosition[j * size_t(track(k).count)]; }
  // The record's running values, moved on by their planes, and told to the listener.
  const uint8_t* advance(int k, int values) const {
    TrackCursor& cur = cursor(k);
    for (int j = 0; j < values; ++j) {
      // Running sums modulo 256 of the stored differences, which undo the writer's subtraction.
      cur.values[j] = uint8_t(cur.values[j] + plane(k, kDeltaPlanes + j));
    }
    if (listener != nullptr) listener->record(c, k, cur.index, cur.values, s.currentTick);
    return cur.values;
  }
  void take(int k) const {
    TrackCursor& cur = cursor(k);
    ++cur.index;
    // Each plane holds one byte per record, so one pointer step moves every plane on together.
    ++cur.readPosition;
    if (cur.index < track(k).count)
      cur.nextTick = s.currentTick + delta(cur.readPosition, track(k).count);
  }
  void followUp(int k) const {
    const TrackCursor& cur = cursor(k);
    // Lowers the song's next batch tick to this track's next record.
    if (cur.index < track(k).count && cur.nextTick < s.nextTick) s.nextTick = cur.nextTick;
  }

  void run() const {
    // Program, controllers and pitch bend: at most one record each per batch.
    if (due(kProgram)) {
      w.message(uint8_t(kStatusProgram + c), advance(kProgram, 1)[0]);
      take(kProgram);
    }
    followUp(kProgram);
    for (int k = kController1; k < kTracksPerChannel; ++k) {
      if (due(k)) {
        w.message(uint8_t(kStatusControl + c), uint8_t(k - kController1 + 1), advance(k, 1)[0]);
        take(k);
      }
      followUp(k);
    }
    if (due(kPitchBend)) {
      const uint8_t* v = advance(kPitchBend, 2);
      w.message(uint8_t(kStatusPitchBend + c), v[0], v[1]);
      take(kPitchBend);
    }
    followUp(kPitchBend);
    // Every note record due on this tick goes into this batch.
    while (due(kNotes)) {
      const uint8_t* v = advance(kNotes, 2);
      w.message(uint8_t(kStatusNoteOn + c), v[0], v[1]);
      take(kNotes);
    }
    followUp(kNotes);
  }
};

}  // namespace

void BatchWriter::write(uint8_t s, const uint8_t* d, int n) {
  // needed counts the bytes the whole batch would take, even those that do not fit, with running
  // status: the status byte counts only when it changes. Two note messages on one channel need 3 +
  // 2 = 5.
  needed += static_cast<uint64_t>(n + (s != neededStatus ? 1 : 0));
  neededStatus = s;
  const int bytes = n + (s != lastStatus ? 1 : 0);
  // A message that does not fit is dropped whole, and lastStatus stays as it was, so the next
  // message that fits still carries its status when it differs.
  if (last - out < bytes) return;
  if (s != lastStatus) *out++ = s;
  lastStatus = s;
  for (int i = 0; i < n; ++i) *out++ = d[i];
}

uint64_t TicksToFrames(uint32_t next, uint32_t current, uint32_t n, uint32_t d,
                       uint32_t& accumulator) {
  const uint32_t gap = next - current;
  // The product is formed in 64 bits, so gap × n cannot overflow.
  const uint64_t product = uint64_t(gap) * n;
  uint64_t q = product / d;
  const uint32_t r = static_cast<uint32_t>(product % d);
  const uint32_t sum = accumulator + r;
  if (sum < accumulator) ++q;  // the remainder wrapped past 2^32
  accumulator = sum;
  return q;
}

void TicksToSamples(uint32_t next, uint32_t current, uint32_t n, uint32_t d, uint32_t& accumulator,
                    uint32_t& samples) {
  samples = static_cast<uint32_t>(TicksToFrames(next, current, n, d, accumulator));
}

bool SongCursor::load(const ModuleLayout& layout) {
  ticksPerQuarter = layout.ticksPerQuarter;
  // TPQ 96 gives 960,000; TPQ 0 gives 0, and load then returns false.
  tickDivisor = ticksPerQuarter * kTickDivisorScale;
  globalTrack = layout.global.data;
  globalCount = layout.global.count;
  for (int c = 0; c < 16; ++c) {
    for (int k = 0; k < kTracksPerChannel; ++k) channelTracks[c][k] = layout.tracks[c][k];
  }
  // Every gap between batches divides by it.
  return tickDivisor != 0;
}

void SongCursor::rewind(int32_t rate) {
  sampleRate = rate;
  currentTick = 0;
  // Stays kNoTick if the song has no global or note-bearing records.
  nextTick = kNoTick;
  globalIndex = 0;
  globalNextTick = 0;
  if (globalCount > 0) {
    // The first delta counts from tick 0, as the writer stores it.
    globalNextTick = delta(globalTrack, globalCount);
    nextTick = globalNextTick;
  }
  for (int c = 0; c < 16; ++c) {
    // Channels without notes are skipped here and in takeBatch, so their cursors are never set or
    // read.
    if (channelTracks[c][kNotes].count == 0) continue;
    for (int k = 0; k < kTracksPerChannel; ++k) {
      const Track& t = channelTracks[c][k];
      TrackCursor& cur = channelCursors[c][k];
      cur = TrackCursor{};
      cur.readPosition = t.data;
      if (t.count > 0) {
        cur.nextTick = delta(t.data, t.count);
        if (cur.nextTick < nextTick) nextTick = cur.nextTick;
      }
    }
  }
  // Stands in for the default tempo until the first global record is taken. At 48000 Hz this gives
  // 240,000,000, the same as (48000 / 100) × 500000 in takeGlobalRecord.
  tempoFactor = static_cast<uint32_t>(sampleRate) * kDefaultTempoMicros;
  remainderAccumulator = 0;
}

void SongCursor::takeGlobalRecord() {
  if (globalIndex < globalCount && globalNextTick == currentTick) {
    // Tempos sit after the delta planes, 3 × count bytes, as one 32-bit word per record.
    const uint32_t tempo = read32(globalTrack + 3 * size_t(globalCount) + 4 * size_t(globalIndex));
    // The rate is divided first, so 22050 Hz becomes 220 × tempo.
    tempoFactor = static_cast<uint32_t>(sampleRate / kRateDivisor) * tempo;
    ++globalIndex;
    if (globalIndex < globalCount) {
      // Delta plane bytes are one per record, so the record at globalIndex starts globalIndex
      // bytes in.
      globalNextTick = currentTick + delta(globalTrack + globalIndex, globalCount);
    }
  }
  // Runs even when no global record was due, so a pending tempo change always bounds the next
  // batch.
  if (globalIndex < globalCount && globalNextTick < nextTick) nextTick = globalNextTick;
}

void SongCursor::takeBatch(BatchWriter& w, RecordListener* listener) {
  // The batch tick is the minimum that rewind or the previous batch gathered.
  currentTick = nextTick;
  nextTick = kNoTick;
  takeGlobalRecord();
  // Channels are taken in order, so one batch's messages are grouped by channel, lowest first.
  for (int c = 0; c < 16; ++c) {
    if (channelTracks[c][kNotes].count == 0) continue;
    ChannelBatch{*this, c, w, listener}.run();
  }
}

}  // namespace q7
