// Song module validator: layout bounds, block limits, patches, texts and a dry run of the
// player's event batches and gaps.
#include "player/module_validator.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "player/module_format.h"
#include "player/song_cursor.h"
#include "synth/param_table.h"
#include "synth/params.h"

namespace q7 {

namespace {

constexpr uint8_t kDataByteLimit = 0x80;  // data bytes at or above it read as status bytes
constexpr uint32_t kProgramMask = 0x7F;
// A gap between batches must take fewer frames than this.
constexpr uint64_t kFrameLimit = uint64_t(1) << 32;

std::string str(uint64_t v) { return std::to_string(v); }

// Channels are shown from 1. Kinds 3 to 9 are shown as controllers 1 to 7.
std::string trackName(int channel, int kind) {
  std::string name = "channel " + str(channel + 1) + " ";
  switch (kind) {
    case kNotes: return name + "note track";
    case kProgram: return name + "program track";
    case kPitchBend: return name + "pitch-bend track";
    default: return name + "controller " + str(kind - kController1 + 1) + " track";
  }
}

// Sums the deltas in 64 bits so a long track cannot wrap. The result is the tick of the last
// record, or 0 for an empty track.
uint64_t lastTick(const Track& t) {
  uint64_t tick = 0;
  for (uint32_t i = 0; i < t.count; ++i) tick += recordDelta(t.data, t.count, i);
  return tick;
}

// Fills summary_ as it goes, and run returns that summary even when check stops early. The summary
// therefore shows everything read before the first problem. The private RecordListener base lets
// SongCursor report each record to record() during walkEvents.
class Checker : RecordListener {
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
  ModuleSummary summary_;
  ModuleLayout layout_;
  LayoutFault fault_;
  uint32_t tableEntries_ = 0;
  // The event walk: each channel's program so far, and the first problem of a record.
  uint32_t programs_[16] = {};
  std::optional<std::string> recordProblem_;

  // The rate is checked first, so a non-positive rate is reported even for an empty module.
  std::optional<std::string> check() {
    if (rate_ <= 0) return "the sample rate " + std::to_string(rate_) + " is not positive";
    if (size_ < kModuleHeaderSize) {
      return "the module is " + str(size_) + " bytes long; its header alone needs " +
             str(kModuleHeaderSize);
    }
    // The return value is not needed. fault_ keeps the part where the walk stopped, and each check
    // below reports only its own part. They run in the order the walk reads the parts, so the
    // first fault is the one reported. With at least 12 bytes, the header always reads, so tpq is
    // valid here.
    readModuleLayout(data_, size_, layout_, fault_);
    const uint32_t tpq = layout_.ticksPerQuarter;
    summary_.ticksPerQuarter = tpq;
    summary_.songLength = layout_.songLength;
    if (tpq < 1 || tpq > kMaxTicksPerQuarter) {
      return "ticks per quarter note is " + str(tpq) + "; it must be 1 to " +
             str(kMaxTicksPerQuarter);
    }
    if (auto p = checkTracks()) return p;
    if (auto p = checkGlobalBlock()) return p;
    if (auto p = checkPatchMap()) return p;
    if (auto p = checkSpeechBlock()) return p;
    if (auto p = checkTickRanges()) return p;
    if (auto p = readPatchTable()) return p;
    const bool anyChannel =
        std::find(std::begin(summary_.channelUsed), std::end(summary_.channelUsed), true) !=
        std::end(summary_.channelUsed);
    // Program 0 is only checked when some channel holds notes, since a channel that plays nothing
    // never selects a patch.
    if (anyChannel) {
      if (auto p = patchProblem(0)) return "every channel starts on program 0, but " + *p;
    }
    return walkEvents();
  }

  bool stoppedAt(LayoutFault::Part part) const { return fault_.part == part; }
  bool stoppedBefore(LayoutFault::Part part) const {
    return fault_.part != LayoutFault::kNone && fault_.part < part;
  }

  std::optional<std::string> checkTracks() {
    if (stoppedAt(LayoutFault::kGlobalTrack)) {
      return "the global track (" + str(fault_.value) + " records of 10 bytes) runs past the "
             "end of the module (" + str(size_) + " bytes)";
    }
    // Tempos and track counts are copied before the faults are checked. The summary then shows the
    // tracks read before the fault.
    readTempos();
    for (int c = 0; c < 16; ++c) {
      summary_.channelUsed[c] = layout_.channelStored[c];
      for (int kind = 0; kind < kTracksPerChannel; ++kind) {
        summary_.trackCounts[c][kind] = layout_.tracks[c][kind].count;
      }
    }
    // readChannels resets channel and kind to 0 only on success. These values name the track only
    // on the two fault paths below.
    const std::string track = trackName(fault_.channel, fault_.kind);
    if (stoppedAt(LayoutFault::kTrackCount)) {
      return "the " + track + "'s record count runs past the end of the module";
    }
    if (stoppedAt(LayoutFault::kTrackRecords)) {
      return "the " + track + " (" + str(fault_.value) + " records of " +
             str(kTrackRecordSize[fault_.kind]) + " bytes) runs past the end of the module (" +
             str(size_) + " bytes)";
    }
    return std::nullopt;
  }

  std::optional<std::string> checkGlobalBlock() {
    if (stoppedAt(LayoutFault::kGlobalBlockSizeField)) {
      return std::string("the global parameter block size runs past the end of the module");
    }
    if (stoppedAt(LayoutFault::kGlobalBlock)) {
      if (fault_.aboveLimit) {
        return "the global parameter block size " + str(fault_.value) + " is above " +
               str(kMaxGlobalBlockSize);
      }
      return "the global parameter block (" + str(fault_.value) +
             " bytes) runs past the end of the module";
    }
    const uint8_t* block = layout_.globalBlock;
    if (auto p = globalParamProblem(block, layout_.globalBlockSize)) return p;
    // The global block is copied only after all its bytes have passed the range check.
    summary_.globalParams.assign(block, block + layout_.globalBlockSize);
    return std::nullopt;
  }

  std::optional<std::string> checkPatchMap() {
    if (stoppedAt(LayoutFault::kPatchMapSizeField)) {
      return std::string("the patch map size runs past the end of the module");
    }
    if (stoppedAt(LayoutFault::kPatchMap)) {
      // The size that was read is kept even when the patch map fails, so the summary shows it.
      summary_.patchMapSize = static_cast<uint32_t>(fault_.value);
      if (fault_.aboveLimit) {
        return "the patch map size " + str(fault_.value) + " is above " + str(kMaxPatchMapSize);
      }
      return "the patch map (" + str(fault_.value) + " bytes) runs past the end of the module";
    }
    summary_.patchMapSize = layout_.patchMapSize;
    return std::nullopt;
  }

  std::optional<std::string> checkSpeechBlock() {
    if (stoppedAt(LayoutFault::kSpeechBlockSizeField)) {
      return std::string("the speech block size runs past the end of the module");
    }
    if (stoppedAt(LayoutFault::kSpeechBlock)) {
      return "the speech block (" + str(fault_.value) + " bytes) runs past the end of the module";
    }
    // A null block means the stored size was 0 or above the limit. The format treats both as "no
    // speech block", so there is nothing to check.
    if (layout_.speechBlock == nullptr) return std::nullopt;
    return checkSpeech(layout_.speechBlock, layout_.speechBlockSize);
  }

  // Global records are laid out as three delta planes, then each record's 4-byte tempo in
  // sequence, then three time-signature planes. With 2 records, record 1's tempo starts at byte 10
  // and its signature bytes are at 15, 17 and 19. Ticks above kNoTick are clamped to it.
  void readTempos() {
    const Track& g = layout_.global;
    uint64_t tick = 0;
    summary_.tempos.reserve(g.count);
    for (uint32_t i = 0; i < g.count; ++i) {
      tick += recordDelta(g.data, g.count, i);
      const uint8_t* sig = g.data + 7 * size_t(g.count) + i;
      summary_.tempos.push_back(TempoRecord{
          static_cast<uint32_t>(std::min<uint64_t>(tick, kNoTick)),
          read32(g.data + 3 * size_t(g.count) + 4 * size_t(i)), sig[0], sig[g.count],
          sig[2 * size_t(g.count)]});
    }
  }

  // The block is a 4-byte text count, one 4-byte offset per text, then NUL-terminated texts.
  // Offsets are only required to lie inside the block.
  std::optional<std::string> checkSpeech(const uint8_t* block, uint32_t speechSize) {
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
    // For example, 3 texts need 4 + 12 = 16 bytes before any text can start.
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
      // The search is limited to the bytes left in the block, so an unterminated text is found
      // without reading past it.
      const void* end = std::memchr(block + offset, 0, speechSize - offset);
      if (end == nullptr) {
        return "speech text " + str(i) + " has no terminating NUL inside the speech block";
      }
      summary_.speechTexts.emplace_back(reinterpret_cast<const char*>(block + offset),
                                        static_cast<const uint8_t*>(end) - (block + offset));
    }
    return std::nullopt;
  }

  // Every tick must stay below the walk's "no further event" mark.
  std::optional<std::string> checkTickRanges() const {
    const uint64_t limit = kNoTick - 1;
    const std::string rule = "; ticks must stay below " + str(kNoTick);
    if (const uint64_t t = lastTick(layout_.global); t > limit) {
      return "the global track reaches tick " + str(t) + rule;
    }
    for (int c = 0; c < 16; ++c) {
      // In the walk's order within a channel: program, controllers, pitch bend, notes.
      for (const int kind : {int(kProgram), 3, 4, 5, 6, 7, 8, 9, int(kPitchBend), int(kNotes)}) {
        const Track& t = layout_.tracks[c][kind];
        if (t.count == 0) continue;
        if (const uint64_t tick = lastTick(t); tick > limit) {
          return "the " + trackName(c, kind) + " reaches tick " + str(tick) + rule;
        }
      }
    }
    return std::nullopt;
  }

  // The offset table is taken to end where the first patch begins: the synth cannot tell
  // entries from patch bytes, but a program whose entry lies among patch bytes has no patch.
  // Also checks every byte of each patch that fits against its parameter's range.
  std::optional<std::string> readPatchTable() {
    // tableEnd shrinks to the smallest offset seen so far. Take a map whose program 0 patch starts
    // at offset 12. Entries 0, 1 and 2 are read (bytes 0 to 11), and entry 3 would need 16 > 12
    // bytes, so the table has three entries. An offset of 0 ends the table after one entry.
    uint32_t tableEnd = layout_.patchMapSize;
    for (uint32_t p = 0; p < kPrograms && 4 * (p + 1) <= tableEnd; ++p) {
      const uint32_t offset = read32(layout_.patchMap + 4 * p);
      PatchInfo info{p, offset, 0, 0, 0, false};
      if (uint64_t(offset) + kPatchHeaderSize <= layout_.patchMapSize) {
        const uint8_t* patch = layout_.patchMap + offset;
        info.polyphony = patch[kPatchPolyphony];
        info.routes = patch[kPatchRouteCount];
        const uint64_t size = kPatchHeaderSize + 3 * uint64_t(info.routes);
        // offset + size is computed in 64 bits. A patch whose routes run past the map is kept in
        // the summary, but its bytes are not checked.
        info.fits = offset + size <= layout_.patchMapSize;
        if (info.fits) info.size = static_cast<uint32_t>(size);
      }
      summary_.patches.push_back(info);
      tableEnd = std::min(tableEnd, offset);
    }
    // patchProblem counts a program as having a patch only when its entry lies inside this table.
    tableEntries_ = static_cast<uint32_t>(summary_.patches.size());
    // A patch that does not fit is only reported if program 0 or a program change selects it.
    for (const PatchInfo& info : summary_.patches) {
      if (!info.fits) continue;
      if (auto problem = patchParamProblem(layout_.patchMap + info.offset)) {
        return "the patch of program " + str(info.program) + " has its " + *problem;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> patchProblem(uint32_t program) const {
    const std::string map = "the patch map (" + str(layout_.patchMapSize) + " bytes)";
    if (program >= tableEntries_) {
      return "the patch map's offset table (" + str(tableEntries_) +
             " entries) has no entry for program " + str(program);
    }
    // Entries inside the table were all read within the map by readPatchTable, so this read stays
    // in bounds.
    const uint32_t offset = read32(layout_.patchMap + 4 * program);
    const std::string patch = "the patch of program " + str(program) + " at offset " + str(offset);
    if (uint64_t(offset) + kPatchHeaderSize > layout_.patchMapSize) {
      return patch + " lies outside " + map;
    }
    const uint32_t routes = layout_.patchMap[offset + kPatchRouteCount];
    const uint64_t size = kPatchHeaderSize + 3 * uint64_t(routes);
    if (offset + size > layout_.patchMapSize) {
      return patch + " (R = " + str(routes) + ", " + str(size) + " bytes) runs past the end of " +
             map;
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

  // Bytes past a short block are never checked, since they read as zeros.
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
    // Only each route's amount byte is range-checked; its source and destination bytes are not.
    const uint8_t* route = patch + kPatchRoutes;
    for (int r = 0; r < patch[kPatchRouteCount]; ++r, route += 3) {
      if (route[1] >= kDataByteLimit) {
        return "route " + str(r) + " has the amount " + str(route[1]) + "; it must be 0 to 127";
      }
    }
    return std::nullopt;
  }

  // A data byte of 0x80 or more would be read as a status byte and derail the stream.
  std::optional<std::string> dataProblem(int channel, int kind, uint32_t index,
                                         const uint8_t* values, uint32_t tick) const {
    // Note and pitch-bend records carry two data bytes; program and controller records carry one.
    const int count = kind == kNotes || kind == kPitchBend ? 2 : 1;
    for (int j = 0; j < count; ++j) {
      if (values[j] < kDataByteLimit) continue;
      static const char* const kValueNames[][2] = {
          {"note", "velocity"},
          {"program", ""},
          {"first pitch-bend byte", "second pitch-bend byte"}};
      const std::string what = kind < kController1 ? kValueNames[kind][j] : "value";
      return "the " + trackName(channel, kind) + " has a " + what + " of " + str(values[j]) +
             " at tick " + str(tick) + " (record " + str(index) + "); data bytes must be 0 to 127";
    }
    return std::nullopt;
  }

  std::optional<std::string> programProblem(int channel, uint32_t program, uint32_t tick) const {
    if (auto p = patchProblem(program)) {
      return "channel " + str(channel + 1) + " changes to program " + str(program) +
             " at tick " + str(tick) + ", but " + *p;
    }
    return std::nullopt;
  }

  std::optional<std::string> silentPatchProblem(int channel, uint8_t note, uint32_t tick) const {
    // record() stops at the first problem. This therefore runs only after the current program has
    // passed patchProblem, which check() does for program 0 and programProblem does for later
    // changes. So the offset and polyphony reads stay inside the map.
    const uint32_t offset = read32(layout_.patchMap + 4 * programs_[channel]);
    if (layout_.patchMap[offset + kPatchPolyphony] != 0) return std::nullopt;
    return "channel " + str(channel + 1) + " plays note " + str(note) + " at tick " + str(tick) +
           " on program " + str(programs_[channel]) + ", whose patch has polyphony 0";
  }

  // Each record as the walk takes it; the first problem stops the walk after its batch.
  void record(int channel, int kind, uint32_t index, const uint8_t* values,
              uint32_t tick) override {
    if (recordProblem_) return;
    recordProblem_ = dataProblem(channel, kind, index, values, tick);
    if (recordProblem_) return;
    if (kind == kProgram) {
      const uint32_t program = values[0] & kProgramMask;
      recordProblem_ = programProblem(channel, program, tick);
      // The program is stored even when it failed. The walk stops after this batch anyway.
      programs_[channel] = program;
    } else if (kind == kNotes && values[1] != 0) {
      // Velocity 0 is a note-off, so only non-zero velocities count as note-ons.
      ++summary_.noteOns[channel];
      recordProblem_ = silentPatchProblem(channel, values[0], tick);
    }
  }

  // The player's own walk, batch by batch, with no synth: records, batch sizes and gaps.
  std::optional<std::string> walkEvents() {
    SongCursor cursor;
    cursor.load(layout_);
    cursor.rewind(rate_);
    uint8_t buffer[kMessageBufferSize];
    uint64_t frame = 0;
    while (!cursor.ended()) {
      // The writer stops one byte short of the buffer, leaving room for the end marker. w.needed +
      // 1 is the batch's full size including that marker.
      BatchWriter w{buffer, buffer + kMessageBufferSize - 1};
      cursor.takeBatch(w, this);
      if (recordProblem_) return recordProblem_;
      const uint32_t tick = cursor.currentTick;
      const uint64_t bytes = w.needed + 1;  // and the end marker
      if (bytes > kMessageBufferSize) {
        return "the batch at tick " + str(tick) + " needs " + str(bytes) +
               " bytes of messages; the player's buffer holds " + str(kMessageBufferSize);
      }
      ++summary_.batches;
      summary_.largestBatch = std::max(summary_.largestBatch, static_cast<uint32_t>(bytes));
      summary_.lastEventTick = tick;
      summary_.lastEventFrame = frame;
      // The last batch has no following gap, so framesToNext is only asked between batches. frame
      // sums the gaps in 64 bits, giving each batch's start frame.
      if (cursor.ended()) break;
      const uint64_t frames = cursor.framesToNext();
      if (frames >= kFrameLimit) {
        return "the gap from tick " + str(tick) + " to tick " + str(cursor.nextTick) + " lasts " +
               str(frames) + " frames at " + str(rate_) + " Hz; a gap must stay below 2^32 frames";
      }
      frame += frames;
    }
    return std::nullopt;
  }
};

}  // namespace

// Null data is treated as an empty module. Checker always gets a valid pointer, and the size check
// then reports the missing header, unless the rate is rejected first.
ModuleCheck checkModule(const uint8_t* data, size_t size, int32_t sampleRate) {
  if (data == nullptr) size = 0;
  static const uint8_t kEmpty = 0;
  return Checker(data ? data : &kEmpty, size, sampleRate).run();
}

// Keeps only the problem and drops the summary. No value means the module passed every check and
// the dry run.
std::optional<std::string> validateModule(const uint8_t* data, size_t size, int32_t sampleRate) {
  return checkModule(data, size, sampleRate).problem;
}

}  // namespace q7
