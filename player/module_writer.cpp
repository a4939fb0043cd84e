// Song module writer: sorts each track, stores it byte-planar with tick and value deltas.
#include "player/module_writer.h"

#include <algorithm>
#include <stdexcept>

#include "synth/params.h"

namespace q7 {

namespace {

// Data planes per record after the three delta planes.
constexpr int kNoteData = 2;
// Program records carry one data byte, pitch bends two and controllers one value, and writeTrack
// emits exactly this many value planes per track after its delta planes.
constexpr int kProgramData = 1;
constexpr int kPitchBendData = 2;
constexpr int kControllerData = 1;

// Little-endian, low byte first: 0x01020304 is written as 04 03 02 01.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 24));
}

// Overwrites four bytes that put32 has already reserved at `at`, in the same byte order;
// operator[] does not grow the vector, so those bytes must exist first.
void set32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Deltas between successive ticks of a sorted list, the first counted from tick 0.
std::vector<uint32_t> tickDeltas(const std::vector<uint32_t>& ticks, const std::string& what) {
  std::vector<uint32_t> deltas(ticks.size());
  uint32_t previous = 0;
  for (size_t i = 0; i < ticks.size(); ++i) {
    // The list is sorted, so each tick is at least the one before and the unsigned subtraction
    // does not wrap. Ticks 10, 10, 40 give deltas 10, 0, 30.
    const uint32_t d = ticks[i] - previous;
    // Only kDeltaPlanes bytes of each delta are stored, so a larger gap could not be read back;
    // the error names the track and the record index.
    if (d > kMaxTickDelta) {
      throw std::invalid_argument(what + ": record " + std::to_string(i) + " at tick " +
                                  std::to_string(ticks[i]) + " lies " + std::to_string(d) +
                                  " ticks after the one before it; at most " +
                                  std::to_string(kMaxTickDelta) + " can be stored");
    }
    deltas[i] = d;
    previous = ticks[i];
  }
  return deltas;
}

// Appends one channel track: its count, then its records byte-planar.
void writeTrack(std::vector<uint8_t>& out, std::vector<TrackEvent> events, int dataBytes,
                const std::string& what, uint32_t& lastTick) {
  // stable_sort keeps records that share a tick in the order the caller gave, so a release and a
  // new press at one tick stay in sequence.
  std::stable_sort(events.begin(), events.end(),
                   [](const TrackEvent& a, const TrackEvent& b) { return a.tick < b.tick; });
  std::vector<uint32_t> ticks(events.size());
  for (size_t i = 0; i < events.size(); ++i) ticks[i] = events[i].tick;
  const std::vector<uint32_t> deltas = tickDeltas(ticks, what);
  const size_t n = events.size();
  // The count leads the track so a reader knows each plane's length: plane j starts j × n bytes
  // after the first delta byte.
  put32(out, static_cast<uint32_t>(n));
  // Delta plane p holds byte p of every delta. Deltas 300 and 5 give plane 0 = 44, 5 and plane 1 =
  // 1, 0.
  for (int plane = 0; plane < kDeltaPlanes; ++plane) {
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(deltas[i] >> (8 * plane)));
  }
  // Each data plane stores the difference to the previous value, modulo 256.
  for (int plane = 0; plane < dataBytes; ++plane) {
    // Each plane's running value restarts at 0, so its first stored byte is the value itself.
    // Values 60, 64, 60 are stored as 60, 4, 252.
    uint8_t running = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t value = events[i].data[plane];
      out.push_back(static_cast<uint8_t>(value - running));
      running = value;
    }
  }
  // lastTick only ever grows, so after every track it holds the largest tick written. An empty
  // track leaves it unchanged.
  if (n > 0) lastTick = std::max(lastTick, ticks.back());
}

void checkBlockSize(size_t size, size_t limit, const std::string& what) {
  // A size equal to the limit is allowed; one byte more throws.
  if (size > limit) {
    throw std::invalid_argument(what + " would be " + std::to_string(size) +
                                " bytes; at most " + std::to_string(limit) + " can be stored");
  }
}

std::vector<uint8_t> buildPatchMap(const std::vector<std::vector<uint8_t>>& patches) {
  std::vector<uint8_t> map;
  // One 32-bit offset slot per patch comes first and stays zero until its patch is placed. Offsets
  // count from the map's first byte, so with two patches the first one sits at 8.
  for (size_t p = 0; p < patches.size(); ++p) put32(map, 0);
  for (size_t p = 0; p < patches.size(); ++p) {
    const std::vector<uint8_t>& patch = patches[p];
    const std::string what = "patch " + std::to_string(p);
    if (patch.size() < static_cast<size_t>(kPatchHeaderSize)) {
      throw std::invalid_argument(what + " has " + std::to_string(patch.size()) +
                                  " bytes; a patch has at least " +
                                  std::to_string(kPatchHeaderSize));
    }
    // The route count is read from the patch's own header. With 2 routes the patch must be exactly
    // kPatchHeaderSize + 6 bytes.
    const size_t expected = kPatchHeaderSize + 3 * size_t(patch[kPatchRouteCount]);
    if (patch.size() != expected) {
      throw std::invalid_argument(what + " has " + std::to_string(patch.size()) +
                                  " bytes, but its " + std::to_string(patch[kPatchRouteCount]) +
                                  " routes make it " + std::to_string(expected));
    }
    // The check runs before the patch is appended and counts the offset table, so the map never
    // grows past kMaxPatchMapSize.
    checkBlockSize(map.size() + patch.size(), kMaxPatchMapSize, "the patch map");
    // The map's size before the insert is the spot where this patch begins.
    set32(map, 4 * p, static_cast<uint32_t>(map.size()));
    map.insert(map.end(), patch.begin(), patch.end());
  }
  return map;
}

std::vector<uint8_t> buildSpeechBlock(const std::vector<std::string>& texts) {
  std::vector<uint8_t> block;
  // No texts give an empty block, whose size prefix is then 0.
  if (texts.empty()) return block;
  put32(block, static_cast<uint32_t>(texts.size()));
  // Offsets count from the block's start and skip the count and the offset table. With two texts
  // the first starts at 12, and a 5-character first text puts the second at 18.
  size_t offset = 4 + 4 * texts.size();
  for (const std::string& text : texts) {
    put32(block, static_cast<uint32_t>(offset));
    offset += text.size() + 1;
    // Each step adds the text and its terminator, so the final offset is the block's total size
    // and the last check covers the whole block.
    checkBlockSize(offset, kMaxSpeechBlockSize, "the speech block");
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    // Texts are stored NUL-terminated, so an inner NUL would cut a text short when it is read
    // back.
    if (texts[i].find('\0') != std::string::npos) {
      throw std::invalid_argument("speech text " + std::to_string(i) + " contains a NUL byte");
    }
    block.insert(block.end(), texts[i].begin(), texts[i].end());
    block.push_back(0);
  }
  return block;
}

}  // namespace

namespace {

// Delta planes, the tempo array, then the three time-signature planes; returns the last tick.
uint32_t writeGlobalTrack(std::vector<uint8_t>& out, std::vector<TempoEvent> tempos) {
  std::stable_sort(tempos.begin(), tempos.end(),
                   [](const TempoEvent& a, const TempoEvent& b) { return a.tick < b.tick; });
  std::vector<uint32_t> tempoTicks(tempos.size());
  for (size_t i = 0; i < tempos.size(); ++i) tempoTicks[i] = tempos[i].tick;
  const std::vector<uint32_t> tempoDeltas = tickDeltas(tempoTicks, "global track");
  const size_t g = tempos.size();
  // Same count and delta planes as a channel track, but the tempos follow as whole 32-bit words,
  // not value deltas, then one plane each for numerator, denominator and third.
  put32(out, static_cast<uint32_t>(g));
  for (int plane = 0; plane < kDeltaPlanes; ++plane) {
    for (size_t i = 0; i < g; ++i) {
      out.push_back(static_cast<uint8_t>(tempoDeltas[i] >> (8 * plane)));
    }
  }
  for (const TempoEvent& t : tempos) put32(out, t.tempo);
  for (const TempoEvent& t : tempos) out.push_back(t.numerator);
  for (const TempoEvent& t : tempos) out.push_back(t.denominator);
  for (const TempoEvent& t : tempos) out.push_back(t.third);
  // An empty global track contributes tick 0 to the song length.
  return g > 0 ? tempoTicks.back() : 0;
}

void writeChannel(std::vector<uint8_t>& out, const ChannelEvents& ch, int c, uint32_t& lastTick) {
  const std::string name = "channel " + std::to_string(c + 1);
  // A channel without notes is written as a single zero count, and SongCursor skips every track of
  // such a channel. Any other events on it would be lost, so they are refused.
  if (ch.notes.empty()) {
    bool other = !ch.programs.empty() || !ch.pitchBends.empty();
    for (const auto& ctl : ch.controllers) other = other || !ctl.empty();
    if (other) {
      throw std::invalid_argument(name +
                                  " has program, pitch-bend or controller events but no "
                                  "notes; a channel without notes stores nothing else");
    }
    put32(out, 0);
    return;
  }
  // Each writeTrack gets its own copy of the events, because it sorts them.
  writeTrack(out, ch.notes, kNoteData, name + " note track", lastTick);
  writeTrack(out, ch.programs, kProgramData, name + " program track", lastTick);
  writeTrack(out, ch.pitchBends, kPitchBendData, name + " pitch-bend track", lastTick);
  for (int k = 0; k < kControllerTracks; ++k) {
    writeTrack(out, ch.controllers[k], kControllerData,
               name + " controller " + std::to_string(k + 1) + " track", lastTick);
  }
}

// A block led by its 32-bit size.
void writeBlock(std::vector<uint8_t>& out, const std::vector<uint8_t>& block) {
  // The size prefix lets a reader step over the block; an empty block is just four zero bytes.
  put32(out, static_cast<uint32_t>(block.size()));
  out.insert(out.end(), block.begin(), block.end());
}

}  // namespace

std::vector<uint8_t> writeModule(const ModuleSource& source) {
  std::vector<uint8_t> out;
  put32(out, source.ticksPerQuarter);
  // This is where the song-length field is reserved; set32 fills it once the last tick of every
  // track is known.
  const size_t lengthAt = out.size();
  put32(out, 0);  // song length, known once every track is written
  uint32_t lastTick = writeGlobalTrack(out, source.tempos);
  // lastTick starts at the global track's last tick and each channel track can raise it.
  for (int c = 0; c < 16; ++c) writeChannel(out, source.channels[c], c, lastTick);
  set32(out, lengthAt, lastTick);

  // The patch map and the speech block check their own limits while they are built.
  checkBlockSize(source.globalParams.size(), kMaxGlobalBlockSize, "the global parameter block");
  writeBlock(out, source.globalParams);
  writeBlock(out, buildPatchMap(source.patches));
  writeBlock(out, buildSpeechBlock(source.speechTexts));
  return out;
}

}  // namespace q7
