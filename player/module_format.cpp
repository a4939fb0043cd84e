// Bounds-checked walk over a song module's blocks.
#include "player/module_format.h"

namespace q7 {

namespace {

struct Reader {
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

bool fail(LayoutFault& fault, LayoutFault::Part part, uint64_t value, bool aboveLimit = false) {
  fault.part = part;
  fault.value = value;
  fault.aboveLimit = aboveLimit;
  return false;
}

bool readChannels(Reader& in, ModuleLayout& layout, LayoutFault& fault) {
  for (int c = 0; c < 16; ++c) {
    fault.channel = c;
    for (int k = kNotes; k < kTracksPerChannel; ++k) {
      fault.kind = k;
      uint32_t count = 0;
      if (!in.read32(count)) return fail(fault, LayoutFault::kTrackCount, 0);
      if (k == kNotes && count == 0) break;  // nothing else is stored
      const uint8_t* records = in.block(uint64_t(kTrackRecordSize[k]) * count);
      if (records == nullptr) return fail(fault, LayoutFault::kTrackRecords, count);
      layout.tracks[c][k] = Track{count, records};
      layout.channelStored[c] = true;
    }
  }
  fault.channel = fault.kind = 0;
  return true;
}

// A block of `size` bytes led by its size field, at most `limit` bytes long.
bool readBlock(Reader& in, uint32_t limit, LayoutFault::Part sizePart, LayoutFault& fault,
               const uint8_t*& block, uint32_t& size) {
  if (!in.read32(size)) return fail(fault, sizePart, 0);
  const auto blockPart = static_cast<LayoutFault::Part>(sizePart + 1);
  if (size > limit) return fail(fault, blockPart, size, true);
  block = in.block(size);
  return block != nullptr || fail(fault, blockPart, size);
}

}  // namespace

bool readModuleLayout(const uint8_t* data, size_t size, ModuleLayout& layout, LayoutFault& fault) {
  layout = ModuleLayout{};
  fault = LayoutFault{};
  Reader in{data, size};
  uint32_t globalCount = 0;
  if (!in.read32(layout.ticksPerQuarter) || !in.read32(layout.songLength) ||
      !in.read32(globalCount)) {
    return fail(fault, LayoutFault::kHeader, size);
  }
  const uint8_t* global = in.block(uint64_t(kGlobalRecordSize) * globalCount);
  if (global == nullptr) return fail(fault, LayoutFault::kGlobalTrack, globalCount);
  layout.global = Track{globalCount, global};

  if (!readChannels(in, layout, fault)) return false;
  if (!readBlock(in, kMaxGlobalBlockSize, LayoutFault::kGlobalBlockSizeField, fault,
                 layout.globalBlock, layout.globalBlockSize) ||
      !readBlock(in, kMaxPatchMapSize, LayoutFault::kPatchMapSizeField, fault, layout.patchMap,
                 layout.patchMapSize)) {
    return false;
  }
  if (!in.read32(layout.speechBlockSize)) return fail(fault, LayoutFault::kSpeechBlockSizeField, 0);
  // 0 and sizes above the limit mean that there is no speech block.
  if (layout.speechBlockSize == 0 || layout.speechBlockSize > kMaxSpeechBlockSize) return true;
  layout.speechBlock = in.block(layout.speechBlockSize);
  return layout.speechBlock != nullptr ||
         fail(fault, LayoutFault::kSpeechBlock, layout.speechBlockSize);
}

namespace {

const char kDefaultText[] = " ";

// The text at `offset` in the speech block, or null unless it ends with a NUL inside it.
const char* speechText(const uint8_t* block, uint32_t blockSize, uint32_t offset) {
  if (offset >= blockSize) return nullptr;
  for (uint32_t i = offset; i < blockSize; ++i) {
    if (block[i] == 0) return reinterpret_cast<const char*>(block + offset);
  }
  return nullptr;
}

}  // namespace

void readSpeechTexts(const ModuleLayout& layout, const char* texts[kMaxSpeechTexts]) {
  const uint8_t* block = layout.speechBlock;
  if (block == nullptr) {
    for (uint32_t i = 0; i < kMaxSpeechTexts; ++i) texts[i] = kDefaultText;
    return;
  }
  const uint32_t size = layout.speechBlockSize;
  for (uint32_t i = 0; i < kMaxSpeechTexts; ++i) texts[i] = nullptr;
  const uint32_t count = size >= 4 ? read32(block) : 0;
  // Slots beyond the table are ignored; the validator rejects such modules from outside.
  for (uint32_t i = 0; i < count && i < kMaxSpeechTexts && 8 + 4 * i <= size; ++i) {
    texts[i] = speechText(block, size, read32(block + 4 + 4 * i));
  }
}

}  // namespace q7
