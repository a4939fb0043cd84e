// Song player: module parse, track cursors, event batches and timed rendering.
#include "player/player.h"

#include "synth/dsp/rate.h"

namespace q7 {

namespace {

constexpr uint32_t kNoTick = 0xFFFFFFFFu;
constexpr uint32_t kMaxGlobalBlock = 16384;
constexpr uint32_t kMaxPatchMap = 1048576;
constexpr uint32_t kMaxSpeechBlock = 8191;
constexpr uint32_t kDefaultTempoMicros = 5000;  // 500,000 us per quarter, over 100
constexpr uint32_t kGlobalRecordSize = 10;
constexpr uint8_t kStatusNoteOn = 0x90;
constexpr uint8_t kStatusControl = 0xB0;
constexpr uint8_t kStatusProgram = 0xC0;
constexpr uint8_t kStatusPitchBend = 0xE0;

// Record sizes of the channel tracks: note, program, pitch bend, controllers 1..7.
constexpr uint32_t kRecordSize[kTracksPerChannel] = {5, 4, 5, 4, 4, 4, 4, 4, 4, 4};

const char kDefaultText[] = " ";

uint32_t read32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The 24-bit delta of the record at `pos` in a track of `count` records.
uint32_t delta(const uint8_t* pos, uint32_t count) {
  return uint32_t(pos[0]) | uint32_t(pos[count]) << 8 | uint32_t(pos[2 * count]) << 16;
}

// Writes a byte stream with running status inside one batch. A message that would not leave
// room for the end marker is dropped whole, so an oversized batch cannot overrun the buffer.
struct BatchWriter {
  uint8_t* out;
  uint8_t* last;  // the end marker's place at the latest
  int lastStatus = -1;
  void message(uint8_t s, uint8_t d1) { write(s, &d1, 1); }
  void message(uint8_t s, uint8_t d1, uint8_t d2) {
    const uint8_t d[2] = {d1, d2};
    write(s, d, 2);
  }
  void write(uint8_t s, const uint8_t* d, int n) {
    const int bytes = n + (s != lastStatus ? 1 : 0);
    if (last - out < bytes) return;
    if (s != lastStatus) *out++ = s;
    lastStatus = s;
    for (int i = 0; i < n; ++i) *out++ = d[i];
  }
};

// Frames for n time units, as a signed 64-bit product and truncating division.
uint32_t unitsToFrames(int32_t units, int32_t sampleRate, int32_t unitsPerSecond) {
  const int64_t frames = int64_t(units) * sampleRate / unitsPerSecond;
  return static_cast<uint32_t>(frames);
}

}  // namespace

void TicksToSamples(uint32_t next, uint32_t current, uint32_t n, uint32_t d, uint32_t& accumulator,
                    uint32_t& samples) {
  const uint32_t gap = next - current;
  const uint64_t product = uint64_t(gap) * n;
  uint32_t q = static_cast<uint32_t>(product / d);
  const uint32_t r = static_cast<uint32_t>(product % d);
  const uint32_t sum = accumulator + r;
  if (sum < accumulator) ++q;  // the remainder wrapped past 2^32
  accumulator = sum;
  samples = q;
}

bool Player::Open(const uint8_t* module, size_t size, int32_t rate) {
  if (isOpen) Close();
  // A rate whose block outgrows the synth's buffers would write past them; 0 opens a
  // player that stays silent.
  if (rate != 0 && !isSupportedRate(rate)) return false;
  if (module == nullptr) return false;
  sampleRate = rate;
  if (!Parse(module, size)) return false;
  Reset();
  isOpen = 1;
  return true;
}

void Player::Close() {
  if (!isOpen) return;
  if (playState != Stopped) Stop(0);
  isOpen = 0;
}

namespace {

// Walks the module's bytes; every step is checked against the end of the image.
struct ModuleReader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;

  bool has(uint64_t bytes) const { return bytes <= size - pos; }
  bool read32(uint32_t& value) {
    if (!has(4)) return false;
    value = q7::read32(data + pos);
    pos += 4;
    return true;
  }
  // The next `bytes` bytes as a block, or null when they run past the end.
  const uint8_t* block(uint64_t bytes) {
    if (!has(bytes)) return nullptr;
    const uint8_t* start = data + pos;
    pos += static_cast<size_t>(bytes);
    return start;
  }
};

// The text at `offset` in the speech block, or null unless it ends with a NUL inside it.
const char* speechText(const uint8_t* block, uint32_t blockSize, uint32_t offset) {
  if (offset >= blockSize) return nullptr;
  for (uint32_t i = offset; i < blockSize; ++i) {
    if (block[i] == 0) return reinterpret_cast<const char*>(block + offset);
  }
  return nullptr;
}

}  // namespace

bool Player::Parse(const uint8_t* module, size_t size) {
  ModuleReader in{module, size};
  uint32_t songLength = 0;
  if (!in.read32(ticksPerQuarter) || !in.read32(songLength) || !in.read32(globalCount)) {
    return false;
  }
  tickDivisor = ticksPerQuarter * 10000u;
  // Every gap between batches divides by it.
  if (tickDivisor == 0) return false;
  globalTrack = in.block(uint64_t(kGlobalRecordSize) * globalCount);
  if (globalTrack == nullptr) return false;

  for (int c = 0; c < 16; ++c) {
    for (Track& t : channelTracks[c]) t = Track{};
    uint32_t notes = 0;
    if (!in.read32(notes)) return false;
    if (notes == 0) continue;
    for (int k = kNotes; k < kTracksPerChannel; ++k) {
      uint32_t count = notes;
      if (k != kNotes && !in.read32(count)) return false;
      const uint8_t* data = in.block(uint64_t(kRecordSize[k]) * count);
      if (data == nullptr) return false;
      channelTracks[c][k] = Track{count, data};
    }
  }

  uint32_t globalSize = 0;
  if (!in.read32(globalSize) || globalSize > kMaxGlobalBlock) return false;
  globalParamBytes = in.block(globalSize);
  if (globalParamBytes == nullptr) return false;
  if (globalSize < kGlobalParams) {
    // The synth reads a fixed number of global bytes: a shorter block reads as zeros.
    for (uint32_t i = 0; i < kGlobalParams; ++i) {
      shortGlobalBlock[i] = i < globalSize ? globalParamBytes[i] : 0;
    }
    globalParamBytes = shortGlobalBlock;
  }

  if (!in.read32(patchMapSize) || patchMapSize > kMaxPatchMap) return false;
  patchMap = in.block(patchMapSize);
  if (patchMap == nullptr) return false;

  uint32_t speechSize = 0;
  if (!in.read32(speechSize)) return false;
  if (speechSize == 0 || speechSize > kMaxSpeechBlock) {
    speechBlock = nullptr;
    for (const char*& text : speechTexts) text = kDefaultText;
    return true;
  }
  speechBlock = in.block(speechSize);
  if (speechBlock == nullptr) return false;
  for (const char*& text : speechTexts) text = nullptr;
  const uint32_t texts = speechSize >= 4 ? read32(speechBlock) : 0;
  // Slots beyond the table are ignored; the validator rejects such modules from outside.
  // Offsets and texts that leave the block leave their slot empty.
  for (uint32_t i = 0; i < texts && i < kTextSlots && 8 + 4 * i <= speechSize; ++i) {
    speechTexts[i] = speechText(speechBlock, speechSize, read32(speechBlock + 4 + 4 * i));
  }
  return true;
}

void Player::Reset() {
  currentTick = 0;
  nextTick = kNoTick;

  globalIndex = 0;
  globalNextTick = 0;
  if (globalCount > 0) {
    globalNextTick = delta(globalTrack, globalCount);
    nextTick = globalNextTick;
  }

  for (int c = 0; c < 16; ++c) {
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

  tempoFactor = static_cast<uint32_t>(sampleRate) * kDefaultTempoMicros;
  remainderAccumulator = 0;

  if (sampleRate != 0) {
    synth.init(patchMap, patchMapSize, sampleRate);
    synth.setGlobalParams(globalParamBytes);
    synth.speechState().setTexts(speechTexts);
  }
}

void Player::TakeGlobalRecord() {
  if (globalIndex < globalCount && globalNextTick == currentTick) {
    const uint32_t tempo = read32(globalTrack + 3 * globalCount + 4 * globalIndex);
    tempoFactor = static_cast<uint32_t>(sampleRate / 100) * tempo;
    ++globalIndex;
    if (globalIndex < globalCount) {
      globalNextTick = currentTick + delta(globalTrack + globalIndex, globalCount);
    }
  }
  if (globalIndex < globalCount && globalNextTick < nextTick) nextTick = globalNextTick;
}

namespace {

// One channel's share of a batch: its due records, in the player's order, into the writer.
struct ChannelBatch {
  Player& p;
  int c;
  BatchWriter& w;

  const Track& track(int k) const { return p.channelTracks[c][k]; }
  TrackCursor& cursor(int k) const { return p.channelCursors[c][k]; }
  bool due(int k) const {
    return cursor(k).index < track(k).count && cursor(k).nextTick == p.currentTick;
  }
  uint8_t plane(int k, int j) const { return cursor(k).readPosition[j * track(k).count]; }
  // The record's running value j, moved on by its plane.
  uint8_t advance(int k, int j) const {
    uint8_t& v = cursor(k).values[j];
    v = uint8_t(v + plane(k, 3 + j));
    return v;
  }
  void take(int k) const {
    TrackCursor& cur = cursor(k);
    ++cur.index;
    ++cur.readPosition;
    if (cur.index < track(k).count)
      cur.nextTick = p.currentTick + delta(cur.readPosition, track(k).count);
  }
  void followUp(int k) const {
    const TrackCursor& cur = cursor(k);
    if (cur.index < track(k).count && cur.nextTick < p.nextTick) p.nextTick = cur.nextTick;
  }

  void run() const {
    // Program, controllers and pitch bend: at most one record each per batch.
    if (due(Player::kProgram)) {
      w.message(uint8_t(kStatusProgram + c), advance(Player::kProgram, 0));
      take(Player::kProgram);
    }
    followUp(Player::kProgram);
    for (int k = Player::kController1; k < kTracksPerChannel; ++k) {
      if (due(k)) {
        w.message(uint8_t(kStatusControl + c), uint8_t(k - Player::kController1 + 1),
                  advance(k, 0));
        take(k);
      }
      followUp(k);
    }
    if (due(Player::kPitchBend)) {
      const uint8_t first = advance(Player::kPitchBend, 0);
      w.message(uint8_t(kStatusPitchBend + c), first, advance(Player::kPitchBend, 1));
      take(Player::kPitchBend);
    }
    followUp(Player::kPitchBend);
    // Every note record due on this tick goes into this batch.
    while (due(Player::kNotes)) {
      const uint8_t note = advance(Player::kNotes, 0);
      w.message(uint8_t(kStatusNoteOn + c), note, advance(Player::kNotes, 1));
      take(Player::kNotes);
    }
    followUp(Player::kNotes);
  }
};

}  // namespace

void Player::ProcessEvents() {
  if (playState != Playing) return;
  currentTick = nextTick;
  nextTick = kNoTick;
  BatchWriter w{messageBuffer, messageBuffer + kMessageBufferSize - 1};

  TakeGlobalRecord();
  for (int c = 0; c < 16; ++c) {
    if (channelTracks[c][kNotes].count == 0) continue;
    ChannelBatch batch{*this, c, w};
    batch.run();
  }

  *w.out++ = kEndOfStream;
  synth.handleMidi(messageBuffer, static_cast<size_t>(w.out - messageBuffer));
  if (nextTick == kNoTick) playState = Ended;
}

void Player::ProcessBatch() {
  ProcessEvents();
  if (playState == Playing) {
    TicksToSamples(nextTick, currentTick, tempoFactor, tickDivisor, remainderAccumulator,
                   samplesToNext);
  } else {
    samplesToNext = kNoTick;  // no further batch: render the rest without events
  }
}

void Player::Render(StereoSample* buffer, uint32_t frames, int32_t mix) {
  if (buffer == nullptr) return;
  if (isOpen && playState == Playing) {
    StereoSample* out = buffer;
    uint32_t remaining = frames;
    while (remaining > 0) {
      const uint32_t n = remaining < samplesToNext ? remaining : samplesToNext;
      if (n > 0) {
        synth.render(&out->left, n, nullptr, mix);
        out += n;
        remaining -= n;
        samplesToNext -= n;
      }
      if (samplesToNext == 0) ProcessBatch();
    }
  } else if (isOpen && playState != Stopped) {
    synth.render(&buffer->left, frames, nullptr, mix);
  } else if (!mix) {
    for (uint32_t i = 0; i < frames; ++i) buffer[i] = StereoSample{0.0f, 0.0f};
  }

  if (fadeStep != 0.0f) {
    for (uint32_t i = 0; i < frames; ++i) {
      buffer[i].left *= fadeGain;
      buffer[i].right *= fadeGain;
      fadeGain -= fadeStep;
      if (fadeGain < 0.0f) fadeGain = 0.0f;
    }
    if (fadeGain == 0.0f) Stop(0);
  }
}

void Player::Play(int32_t start) {
  if (!isOpen || sampleRate == 0) return;
  Stop(0);
  Reset();
  isOpen = 0;  // renders meanwhile produce zeros and leave the synth alone
  const uint32_t target = unitsToFrames(start, sampleRate, timeUnitsPerSecond);
  playState = Playing;
  samplesToNext = 0;
  remainderAccumulator = 0;
  uint32_t skipped = 0;
  if (target > 0) {
    do {
      if (playState != Playing) break;
      skipped += samplesToNext;
      ProcessBatch();
    } while (skipped + samplesToNext < target);
  }
  fadeGain = 1.0f;
  fadeStep = 0.0f;
  samplesToNext = samplesToNext + skipped - target;
  isOpen = 1;
}

void Player::Stop(int32_t fade) {
  if (!isOpen) return;
  if (fade == 0) {
    playState = Stopped;
    return;
  }
  const uint32_t n = unitsToFrames(fade, sampleRate, timeUnitsPerSecond);
  fadeStep = fadeGain / static_cast<float>(n);
}

}  // namespace q7
