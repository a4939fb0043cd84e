// Song module validator: layout bounds, block limits, patches, texts and a dry run of the
// player's event batches and gaps.
#include "player/module_validator.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <queue>
#include <utility>

#include "player/module_writer.h"
#include "player/player.h"
#include "synth/param_table.h"
#include "synth/params.h"

namespace q7 {

namespace {

constexpr size_t kHeaderSize = 12;
constexpr uint32_t kGlobalRecordSize = 10;
constexpr uint32_t kRecordSize[kTracksPerChannel] = {5, 4, 5, 4, 4, 4, 4, 4, 4, 4};
constexpr uint8_t kDataByteLimit = 0x80;  // data bytes at or above it read as status bytes
constexpr uint32_t kNoTick = 0xFFFFFFFFu;
constexpr uint32_t kProgramMask = 0x7F;
constexpr uint32_t kDefaultTempoFactor = 5000;  // 500,000 us per quarter, over 100
constexpr uint32_t kTickDivisorScale = 10000;
constexpr uint32_t kRateDivisor = 100;
constexpr uint64_t kFrameLimit = uint64_t(1) << 32;

uint32_t read32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t delta(const uint8_t* track, uint32_t count, uint32_t index) {
  return uint32_t(track[index]) | uint32_t(track[count + index]) << 8 |
         uint32_t(track[2 * count + index]) << 16;
}

std::string str(uint64_t v) { return std::to_string(v); }

std::string trackName(int channel, int kind) {
  std::string name = "channel " + str(channel + 1) + " ";
  switch (kind) {
    case Player::kNotes: return name + "note track";
    case Player::kProgram: return name + "program track";
    case Player::kPitchBend: return name + "pitch-bend track";
    default: return name + "controller " + str(kind - Player::kController1 + 1) + " track";
  }
}

// Position in the player's per-batch order: program, controllers 1..7, pitch bend, notes.
int batchPosition(int kind) {
  switch (kind) {
    case Player::kProgram: return 0;
    case Player::kPitchBend: return 8;
    case Player::kNotes: return 9;
    default: return kind - Player::kController1 + 1;
  }
}

struct TrackState {
  const uint8_t* data = nullptr;
  uint32_t count = 0;
  int channel = 0;
  int kind = 0;
  uint32_t index = 0;
  uint8_t values[2] = {};
};

class Checker {
 public:
  Checker(const uint8_t* data, size_t size, int32_t rate) : data_(data), size_(size), rate_(rate) {
    summary_.moduleSize = size;
  }

  ModuleCheck run() {
    ModuleCheck result;
    result.problem = check();
    result.summary = std::move(summary_);
    return result;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  int32_t rate_;
  size_t pos_ = 0;
  ModuleSummary summary_;

  const uint8_t* globalTrack_ = nullptr;
  uint32_t globalCount_ = 0;
  // Tracks by batch order: 0 the global track, then 1 + 10 c + position.
  TrackState tracks_[1 + 16 * kTracksPerChannel];
  const uint8_t* patchMap_ = nullptr;
  uint32_t patchMapSize_ = 0;
  uint32_t tableEntries_ = 0;

  bool fits(uint64_t bytes) const { return bytes <= size_ - pos_; }

  std::optional<std::string> check() {
    if (rate_ <= 0) return "the sample rate " + std::to_string(rate_) + " is not positive";
    if (size_ < kHeaderSize) {
      return "the module is " + str(size_) + " bytes long; its header alone needs " +
             str(kHeaderSize);
    }
    if (auto p = checkLayout()) return p;
    if (auto p = checkTickRanges()) return p;
    if (auto p = readPatchTable()) return p;
    const bool anyChannel =
        std::find(std::begin(summary_.channelUsed), std::end(summary_.channelUsed), true) !=
        std::end(summary_.channelUsed);
    if (anyChannel) {
      if (auto p = patchProblem(0)) return "every channel starts on program 0, but " + *p;
    }
    return walkEvents();
  }

  std::optional<std::string> checkLayout() {
    const uint32_t tpq = read32(data_);
    summary_.ticksPerQuarter = tpq;
    summary_.songLength = read32(data_ + 4);
    if (tpq < 1 || tpq > kMaxTicksPerQuarter) {
      return "ticks per quarter note is " + str(tpq) + "; it must be 1 to " +
             str(kMaxTicksPerQuarter);
    }
    globalCount_ = read32(data_ + 8);
    pos_ = kHeaderSize;
    if (!fits(uint64_t(kGlobalRecordSize) * globalCount_)) {
      return "the global track (" + str(globalCount_) + " records of 10 bytes) runs past the "
             "end of the module (" + str(size_) + " bytes)";
    }
    globalTrack_ = data_ + pos_;
    pos_ += size_t(kGlobalRecordSize) * globalCount_;
    readTempos();

    for (int c = 0; c < 16; ++c) {
      for (int kind = 0; kind < kTracksPerChannel; ++kind) {
        if (!fits(4)) {
          return "the " + trackName(c, kind) + "'s record count runs past the end of the module";
        }
        const uint32_t count = read32(data_ + pos_);
        pos_ += 4;
        if (!fits(uint64_t(kRecordSize[kind]) * count)) {
          return "the " + trackName(c, kind) + " (" + str(count) + " records of " +
                 str(kRecordSize[kind]) + " bytes) runs past the end of the module (" +
                 str(size_) + " bytes)";
        }
        summary_.trackCounts[c][kind] = count;
        TrackState& t = tracks_[1 + c * kTracksPerChannel + batchPosition(kind)];
        t.data = data_ + pos_;
        t.count = count;
        t.channel = c;
        t.kind = kind;
        pos_ += size_t(kRecordSize[kind]) * count;
        if (kind == Player::kNotes && count == 0) break;  // nothing else is stored
        summary_.channelUsed[c] = true;
      }
    }

    if (!fits(4)) return std::string("the global parameter block size runs past the end of the module");
    const uint32_t globalSize = read32(data_ + pos_);
    pos_ += 4;
    if (globalSize > kMaxGlobalBlockSize) {
      return "the global parameter block size " + str(globalSize) + " is above " +
             str(kMaxGlobalBlockSize);
    }
    if (!fits(globalSize)) {
      return "the global parameter block (" + str(globalSize) +
             " bytes) runs past the end of the module";
    }
    if (auto p = globalParamProblem(data_ + pos_, globalSize)) return p;
    summary_.globalParams.assign(data_ + pos_, data_ + pos_ + globalSize);
    pos_ += globalSize;

    if (!fits(4)) return std::string("the patch map size runs past the end of the module");
    patchMapSize_ = read32(data_ + pos_);
    pos_ += 4;
    summary_.patchMapSize = patchMapSize_;
    if (patchMapSize_ > kMaxPatchMapSize) {
      return "the patch map size " + str(patchMapSize_) + " is above " + str(kMaxPatchMapSize);
    }
    if (!fits(patchMapSize_)) {
      return "the patch map (" + str(patchMapSize_) + " bytes) runs past the end of the module";
    }
    patchMap_ = data_ + pos_;
    pos_ += patchMapSize_;

    if (!fits(4)) return std::string("the speech block size runs past the end of the module");
    const uint32_t speechSize = read32(data_ + pos_);
    pos_ += 4;
    if (speechSize == 0 || speechSize > kMaxSpeechBlockSize) return std::nullopt;
    return checkSpeech(speechSize);
  }

  void readTempos() {
    uint64_t tick = 0;
    summary_.tempos.reserve(globalCount_);
    for (uint32_t i = 0; i < globalCount_; ++i) {
      tick += delta(globalTrack_, globalCount_, i);
      const uint8_t* sig = globalTrack_ + 7 * size_t(globalCount_) + i;
      summary_.tempos.push_back(TempoRecord{
          static_cast<uint32_t>(std::min<uint64_t>(tick, kNoTick)),
          read32(globalTrack_ + 3 * size_t(globalCount_) + 4 * size_t(i)), sig[0],
          sig[globalCount_], sig[2 * size_t(globalCount_)]});
    }
  }

  std::optional<std::string> checkSpeech(uint32_t speechSize) {
    if (!fits(speechSize)) {
      return "the speech block (" + str(speechSize) + " bytes) runs past the end of the module";
    }
    const uint8_t* block = data_ + pos_;
    summary_.hasSpeechBlock = true;
    summary_.speechBlockSize = speechSize;
    if (speechSize < 4) {
      return "the speech block (" + str(speechSize) + " bytes) has no room for its text count";
    }
    const uint32_t texts = read32(block);
    if (texts > kMaxSpeechTexts) {
      return "the speech block holds " + str(texts) + " texts; at most " +
             str(kMaxSpeechTexts) + " are allowed";
    }
    if (4 + 4 * uint64_t(texts) > speechSize) {
      return "the speech block's offset table (" + str(texts) +
             " entries) runs past the end of the block (" + str(speechSize) + " bytes)";
    }
    for (uint32_t i = 0; i < texts; ++i) {
      const uint32_t offset = read32(block + 4 + 4 * i);
      if (offset >= speechSize) {
        return "speech text " + str(i) + " starts at offset " + str(offset) +
               ", outside the speech block (" + str(speechSize) + " bytes)";
      }
      const void* end = std::memchr(block + offset, 0, speechSize - offset);
      if (end == nullptr) {
        return "speech text " + str(i) + " has no terminating NUL inside the speech block";
      }
      summary_.speechTexts.emplace_back(reinterpret_cast<const char*>(block + offset),
                                        static_cast<const uint8_t*>(end) - (block + offset));
    }
    return std::nullopt;
  }

  // Every tick must stay below the player's "no further event" mark.
  std::optional<std::string> checkTickRanges() const {
    auto lastTick = [](const uint8_t* track, uint32_t count) {
      uint64_t tick = 0;
      for (uint32_t i = 0; i < count; ++i) tick += delta(track, count, i);
      return tick;
    };
    const uint64_t limit = kNoTick - 1;
    const std::string rule = "; ticks must stay below " + str(kNoTick);
    if (const uint64_t t = lastTick(globalTrack_, globalCount_); t > limit) {
      return "the global track reaches tick " + str(t) + rule;
    }
    for (const TrackState& t : tracks_) {
      if (t.data == nullptr || t.count == 0) continue;
      if (const uint64_t tick = lastTick(t.data, t.count); tick > limit) {
        return "the " + trackName(t.channel, t.kind) + " reaches tick " + str(tick) + rule;
      }
    }
    return std::nullopt;
  }

  // The offset table is taken to end where the first patch begins: the synth cannot tell
  // entries from patch bytes, but a program whose entry lies among patch bytes has no patch.
  // Also checks every byte of each patch that fits against its parameter's range.
  std::optional<std::string> readPatchTable() {
    uint32_t tableEnd = patchMapSize_;
    for (uint32_t p = 0; p < kPrograms && 4 * (p + 1) <= tableEnd; ++p) {
      const uint32_t offset = read32(patchMap_ + 4 * p);
      PatchInfo info{p, offset, 0, 0, 0, false};
      if (uint64_t(offset) + kPatchHeaderSize <= patchMapSize_) {
        const uint8_t* patch = patchMap_ + offset;
        info.polyphony = patch[kPatchPolyphony];
        info.routes = patch[kPatchRouteCount];
        const uint64_t size = kPatchHeaderSize + 3 * uint64_t(info.routes);
        info.fits = offset + size <= patchMapSize_;
        if (info.fits) info.size = static_cast<uint32_t>(size);
      }
      summary_.patches.push_back(info);
      tableEnd = std::min(tableEnd, offset);
    }
    tableEntries_ = static_cast<uint32_t>(summary_.patches.size());
    for (const PatchInfo& info : summary_.patches) {
      if (!info.fits) continue;
      if (auto problem = patchParamProblem(patchMap_ + info.offset)) {
        return "the patch of program " + str(info.program) + " has its " + *problem;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> patchProblem(uint32_t program) const {
    const std::string map = "the patch map (" + str(patchMapSize_) + " bytes)";
    if (program >= tableEntries_) {
      return "the patch map's offset table (" + str(tableEntries_) +
             " entries) has no entry for program " + str(program);
    }
    const uint32_t offset = read32(patchMap_ + 4 * program);
    const std::string patch = "the patch of program " + str(program) + " at offset " + str(offset);
    if (uint64_t(offset) + kPatchHeaderSize > patchMapSize_) {
      return patch + " lies outside " + map;
    }
    const uint32_t routes = patchMap_[offset + kPatchRouteCount];
    const uint64_t size = kPatchHeaderSize + 3 * uint64_t(routes);
    if (offset + size > patchMapSize_) {
      return patch + " (R = " + str(routes) + ", " + str(size) + " bytes) runs past the end of " +
             map;
    }
    return std::nullopt;
  }

  // A data byte of 0x80 or more would be read as a status byte and derail the stream.
  std::optional<std::string> dataProblem(const TrackState& t, uint32_t tick, int values) const {
    for (int j = 0; j < values; ++j) {
      if (t.values[j] < kDataByteLimit) continue;
      static const char* const kValueNames[][2] = {
          {"note", "velocity"}, {"program", ""}, {"first pitch-bend byte", "second pitch-bend byte"}};
      const std::string what = t.kind < Player::kController1 ? kValueNames[t.kind][j] : "value";
      return "the " + trackName(t.channel, t.kind) + " has a " + what + " of " +
             str(t.values[j]) + " at tick " + str(tick) + " (record " + str(t.index) +
             "); data bytes must be 0 to 127";
    }
    return std::nullopt;
  }

  // Parameter bytes are stored as 0..127; higher ones drive the synth's formulas out of
  // their domain (a panning byte of 129 takes the square root of a negative number).
  // Selector values beyond their named choices keep their defined meanings and pass.
  static std::optional<std::string> byteProblem(const ParamInfo& param, uint8_t value) {
    if (value < kDataByteLimit) return std::nullopt;
    return "byte " + str(param.index) + " (" + param.name + ") is " + str(value) +
           "; parameter bytes must be 0 to 127";
  }

  std::optional<std::string> globalParamProblem(const uint8_t* block, uint32_t size) const {
    for (const ParamInfo& param : globalParams()) {
      if (static_cast<uint32_t>(param.index) >= size) break;  // a short block reads as zeros
      if (auto p = byteProblem(param, block[param.index])) {
        return "the global parameter block's " + *p;
      }
    }
    return std::nullopt;
  }

  static std::optional<std::string> patchParamProblem(const uint8_t* patch) {
    for (const ParamInfo& param : patchParams()) {
      if (auto p = byteProblem(param, patch[param.index])) return p;
    }
    const uint8_t* route = patch + kPatchRoutes;
    for (int r = 0; r < patch[kPatchRouteCount]; ++r, route += 3) {
      if (route[1] >= kDataByteLimit) {
        return "route " + str(r) + " has the amount " + str(route[1]) + "; it must be 0 to 127";
      }
    }
    return std::nullopt;
  }

  // Dry run of Player::ProcessEvents and TicksToSamples, batch by batch.
  std::optional<std::string> walkEvents() {
    using Entry = std::pair<uint32_t, int>;  // next tick, batch order
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> due;
    if (globalCount_ > 0) due.push({delta(globalTrack_, globalCount_, 0), 0});
    for (int order = 1; order < static_cast<int>(std::size(tracks_)); ++order) {
      const TrackState& t = tracks_[order];
      if (t.count > 0 && summary_.channelUsed[t.channel]) due.push({delta(t.data, t.count, 0), order});
    }

    const uint32_t rateFactor = static_cast<uint32_t>(rate_) / kRateDivisor;
    uint32_t tempoFactor = static_cast<uint32_t>(rate_) * kDefaultTempoFactor;
    const uint32_t divisor = summary_.ticksPerQuarter * kTickDivisorScale;
    uint32_t accumulator = 0;
    uint64_t frame = 0;
    uint32_t globalIndex = 0;
    uint32_t programs[16] = {};
    std::vector<int> batch;

    while (!due.empty()) {
      const uint32_t tick = due.top().first;
      batch.clear();
      while (!due.empty() && due.top().first == tick) {
        batch.push_back(due.top().second);
        due.pop();
      }
      uint64_t bytes = 0;
      int lastStatus = -1;
      auto status = [&](int s) {
        if (s != lastStatus) ++bytes;
        lastStatus = s;
      };
      for (const int order : batch) {
        if (order == 0) {
          const uint32_t tempo = read32(globalTrack_ + 3 * size_t(globalCount_) + 4 * size_t(globalIndex));
          tempoFactor = rateFactor * tempo;
          if (++globalIndex < globalCount_) {
            due.push({tick + delta(globalTrack_, globalCount_, globalIndex), 0});
          }
          continue;
        }
        TrackState& t = tracks_[order];
        const int c = t.channel;
        const uint8_t* plane3 = t.data + 3 * size_t(t.count);
        switch (t.kind) {
          case Player::kProgram: {
            status(0xC0 + c);
            t.values[0] = static_cast<uint8_t>(t.values[0] + plane3[t.index]);
            bytes += 1;
            if (auto p = dataProblem(t, tick, 1)) return p;
            const uint32_t program = t.values[0] & kProgramMask;
            if (auto p = patchProblem(program)) {
              return "channel " + str(c + 1) + " changes to program " + str(program) +
                     " at tick " + str(tick) + ", but " + *p;
            }
            programs[c] = program;
            break;
          }
          case Player::kPitchBend:
            status(0xE0 + c);
            t.values[0] = static_cast<uint8_t>(t.values[0] + plane3[t.index]);
            t.values[1] = static_cast<uint8_t>(t.values[1] + plane3[t.count + t.index]);
            bytes += 2;
            if (auto p = dataProblem(t, tick, 2)) return p;
            break;
          case Player::kNotes:
            // All notes due on this tick go into the same batch.
            for (;;) {
              status(0x90 + c);
              t.values[0] = static_cast<uint8_t>(t.values[0] + plane3[t.index]);
              t.values[1] = static_cast<uint8_t>(t.values[1] + plane3[t.count + t.index]);
              bytes += 2;
              if (auto p = dataProblem(t, tick, 2)) return p;
              if (t.values[1] != 0) {
                const uint32_t offset = read32(patchMap_ + 4 * programs[c]);
                if (patchMap_[offset + kPatchPolyphony] == 0) {
                  return "channel " + str(c + 1) + " plays note " + str(t.values[0]) +
                         " at tick " + str(tick) + " on program " + str(programs[c]) +
                         ", whose patch has polyphony 0";
                }
              }
              if (t.index + 1 >= t.count || delta(t.data, t.count, t.index + 1) != 0) break;
              ++t.index;
            }
            break;
          default:
            status(0xB0 + c);
            t.values[0] = static_cast<uint8_t>(t.values[0] + plane3[t.index]);
            bytes += 2;
            if (auto p = dataProblem(t, tick, 1)) return p;
            break;
        }
        if (++t.index < t.count) due.push({tick + delta(t.data, t.count, t.index), order});
      }
      bytes += 1;  // end marker
      if (bytes > kMessageBufferSize) {
        return "the batch at tick " + str(tick) + " needs " + str(bytes) +
               " bytes of messages; the player's buffer holds " + str(kMessageBufferSize);
      }
      ++summary_.batches;
      summary_.largestBatch = std::max(summary_.largestBatch, static_cast<uint32_t>(bytes));
      summary_.lastEventTick = tick;
      summary_.lastEventFrame = frame;
      if (due.empty()) break;

      // The same arithmetic as TicksToSamples, with the quotient kept at full width.
      const uint32_t next = due.top().first;
      const uint64_t product = uint64_t(next - tick) * tempoFactor;
      uint64_t frames = product / divisor;
      const uint32_t remainder = static_cast<uint32_t>(product % divisor);
      const uint32_t sum = accumulator + remainder;
      if (sum < accumulator) ++frames;
      accumulator = sum;
      if (frames >= kFrameLimit) {
        return "the gap from tick " + str(tick) + " to tick " + str(next) + " lasts " +
               str(frames) + " frames at " + str(rate_) + " Hz; a gap must stay below 2^32 frames";
      }
      frame += frames;
    }
    return std::nullopt;
  }
};

}  // namespace

ModuleCheck checkModule(const uint8_t* data, size_t size, int32_t sampleRate) {
  if (data == nullptr) size = 0;
  static const uint8_t kEmpty = 0;
  return Checker(data ? data : &kEmpty, size, sampleRate).run();
}

std::optional<std::string> validateModule(const uint8_t* data, size_t size, int32_t sampleRate) {
  return checkModule(data, size, sampleRate).problem;
}

}  // namespace q7
