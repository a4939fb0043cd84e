// The song module's byte layout, shared by the player, the validator, the writer and the
// toolbox: record sizes, limits, 32-bit reads and one bounds-checked walk over the blocks.
//
// header (TPQ, song length, global record count) | global track | per channel: note count,
// and when it is not 0 the note track and nine more counted tracks | global parameter block |
// patch map | speech block. Every size and count is 32-bit little-endian; a track's records
// are byte-planar: three delta planes, then one plane per data byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace q7 {

constexpr int kTracksPerChannel = 10;  // note, program, pitch bend, controllers 1..7
constexpr int kControllerTracks = 7;
enum TrackKind { kNotes = 0, kProgram = 1, kPitchBend = 2, kController1 = 3 };

constexpr size_t kModuleHeaderSize = 12;
constexpr uint32_t kGlobalRecordSize = 10;  // delta, tempo, time signature
constexpr uint32_t kTrackRecordSize[kTracksPerChannel] = {5, 4, 5, 4, 4, 4, 4, 4, 4, 4};
constexpr int kDeltaPlanes = 3;

// Limits of the stored format.
constexpr uint32_t kMaxTickDelta = 0xFFFFFF;  // deltas are stored in three byte planes
constexpr uint32_t kMaxGlobalBlockSize = 16384;
constexpr uint32_t kMaxPatchMapSize = 1048576;
constexpr uint32_t kMaxSpeechBlockSize = 8191;     // larger sizes mean "no speech block"
constexpr uint32_t kMaxTicksPerQuarter = 429496;  // TPQ * 10000 must fit 32 bits
constexpr uint32_t kMaxSpeechTexts = 256;          // the player's text slots

inline uint32_t read32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The tick delta of record `index` in a track of `count` records.
inline uint32_t recordDelta(const uint8_t* track, uint32_t count, uint32_t index) {
  return uint32_t(track[index]) | uint32_t(track[count + index]) << 8 |
         uint32_t(track[2 * size_t(count) + index]) << 16;
}

struct Track {
  uint32_t count = 0;
  const uint8_t* data = nullptr;  // plane 0 of record 0
};

// Where the blocks of a module lie. Filled as far as the walk got.
struct ModuleLayout {
  uint32_t ticksPerQuarter = 0;
  uint32_t songLength = 0;
  Track global;                                   // records of kGlobalRecordSize bytes
  Track tracks[16][kTracksPerChannel] = {};       // all empty after a note count of 0
  bool channelStored[16] = {};                    // the channel's note count is not 0
  const uint8_t* globalBlock = nullptr;
  uint32_t globalBlockSize = 0;
  const uint8_t* patchMap = nullptr;
  uint32_t patchMapSize = 0;
  const uint8_t* speechBlock = nullptr;           // null when its size means "none"
  uint32_t speechBlockSize = 0;                   // as stored
};

// The part where the walk stopped: it runs past the end of the image, or its size is above
// the format's limit.
struct LayoutFault {
  enum Part {
    kNone,
    kHeader,
    kGlobalTrack,
    kTrackCount,
    kTrackRecords,
    kGlobalBlockSizeField,
    kGlobalBlock,
    kPatchMapSizeField,
    kPatchMap,
    kSpeechBlockSizeField,
    kSpeechBlock,
  };
  Part part = kNone;
  bool aboveLimit = false;
  int channel = 0;
  int kind = 0;
  uint64_t value = 0;  // the count or size that was read
};

// The texts of the speech block, one per slot: an offset or a text that leaves the block leaves
// its slot null, slots past the table stay null; without a speech block every slot holds " ".
void readSpeechTexts(const ModuleLayout& layout, const char* texts[kMaxSpeechTexts]);

// Reads nothing outside the `size` bytes at `data`. False, with the fault, when a part does
// not fit; the layout then holds the parts before it.
bool readModuleLayout(const uint8_t* data, size_t size, ModuleLayout& layout, LayoutFault& fault);

}  // namespace q7
