// The device layer under the sound output: a looping 16-bit stereo ring with a play cursor.
#pragma once

#include <cstdint>

namespace q7 {

// The window a device ties its cooperative level to: on Windows the foreground window (an
// HWND), null when there is none. A console program on Linux has none: the front end passes
// nullptr and the device belongs to the process.
using WindowHandle = const void*;

constexpr uint32_t kRingBytes = 65536;
constexpr uint32_t kBytesPerFrame = 4;  // 16-bit left, 16-bit right
constexpr uint32_t kRingFrames = kRingBytes / kBytesPerFrame;
constexpr uint32_t kOutputRate = 44100;

// Lock the whole ring from offset 0, whatever offset and size are given.
constexpr uint32_t kLockEntireRing = 2;

// The output format handed to the device, as the 18-byte PCM format record stores it.
struct WaveFormat {
  uint16_t formatTag = 1;  // PCM
  uint16_t channels = 2;
  uint32_t samplesPerSec = kOutputRate;
  uint32_t avgBytesPerSec = kOutputRate * kBytesPerFrame;
  uint16_t blockAlign = kBytesPerFrame;
  uint16_t bitsPerSample = 16;
  uint16_t extraSize = 0;
};

// Up to two writable stretches of the ring; the second is set only when a lock wraps.
struct RingRegions {
  void* first = nullptr;
  uint32_t firstBytes = 0;
  void* second = nullptr;
  uint32_t secondBytes = 0;
};

enum class DeviceResult {
  kOk,
  kLost,   // the ring's memory or stream was lost: restore, then try again
  kGone,   // the device itself went away (its server ended): release, then open it again
  kError,  // anything else; callers do not look further
};

// The regions of a ring of kRingBytes at `ring` that cover `bytes` from `offset`, wrapping
// at the end; kError for an empty or oversized request.
inline DeviceResult ringRegions(void* ring, uint32_t offset, uint32_t bytes,
                                RingRegions& regions) {
  if (bytes == 0 || bytes > kRingBytes || offset >= kRingBytes) return DeviceResult::kError;
  auto* base = static_cast<uint8_t*>(ring);
  regions.first = base + offset;
  regions.firstBytes = bytes < kRingBytes - offset ? bytes : kRingBytes - offset;
  if (regions.firstBytes < bytes) {
    regions.second = base;
    regions.secondBytes = bytes - regions.firstBytes;
  }
  return DeviceResult::kOk;
}

// The operations a streaming ring device offers, in the order the sound output uses them.
// A device is used by one thread at a time: the sound output serialises every call.
class SoundDevice {
 public:
  virtual ~SoundDevice() = default;

  virtual bool create() = 0;                                  // the device object
  virtual bool setCooperativeLevel(WindowHandle window) = 0;  // right to set the format
  virtual bool createPrimary() = 0;                           // the output stage
  virtual bool createRing(uint32_t bytes) = 0;                // the looping ring
  virtual bool setFormat(const WaveFormat& format) = 0;
  // Regions covering `bytes` from `offset`, wrapping at the end of the ring.
  virtual DeviceResult lock(uint32_t offset, uint32_t bytes, uint32_t flags,
                            RingRegions& regions) = 0;
  // Commits what was written into the regions of the matching lock.
  virtual DeviceResult unlock(const RingRegions& regions) = 0;
  virtual bool play() = 0;  // the ring plays endlessly from offset 0
  virtual DeviceResult getPlayCursor(uint32_t& cursor) = 0;  // byte offset heard now
  virtual void restore() = 0;                                // brings a lost ring back
  // A device that asks for frames itself, a period at a time, gives the period here, and
  // the streaming thread makes its passes at that pace; 0 for a ring that the thread keeps
  // full on its own pace.
  virtual uint32_t requestFrames() const { return 0; }
  // The processor that the device's own threads (a sound server's client) were started on,
  // for the streaming thread to share: the write that wakes them and the lock they share then
  // stay on one processor. -1 for a device without threads of its own.
  virtual int32_t helperCpu() const { return -1; }
  virtual void releaseRing() = 0;
  virtual void releasePrimary() = 0;
  virtual void releaseDevice() = 0;
};

// The platform's own device layer, the one q7play streams to: ALSA (the device named by
// AUDIODEV, else "default") on Linux, DirectSound's default device on Windows.
SoundDevice& defaultSoundDevice();

}  // namespace q7
