// DirectSound device layer: the default device, its primary buffer for the output format and
// a looping secondary buffer as the ring, each operation one DirectSound call.
#pragma once

#include <cstdint>

#include "audio/sound_device.h"

struct IDirectSound;
struct IDirectSoundBuffer;

namespace q7 {

// Nothing here goes away for good: DirectSound reports a ring whose memory was taken as lost
// (DSERR_BUFFERLOST), and a restore brings it back.
class DirectSoundDevice final : public SoundDevice {
 public:
  DirectSoundDevice() = default;
  // Nothing is released here: a streaming thread that Stop left behind may still be inside
  // a call on these objects when the program ends, and ending the process frees them.
  ~DirectSoundDevice() override = default;
  DirectSoundDevice(const DirectSoundDevice&) = delete;
  DirectSoundDevice& operator=(const DirectSoundDevice&) = delete;

  bool create() override;
  // With no window, as for a console whose window is not in the foreground or a session
  // without a desktop, the desktop window stands in, so the device still opens.
  bool setCooperativeLevel(WindowHandle window) override;
  bool createPrimary() override;
  bool createRing(uint32_t bytes) override;
  bool setFormat(const WaveFormat& format) override;
  DeviceResult lock(uint32_t offset, uint32_t bytes, uint32_t flags, RingRegions& regions) override;
  DeviceResult unlock(const RingRegions& regions) override;
  bool play() override;
  DeviceResult getPlayCursor(uint32_t& cursor) override;
  void restore() override;
  void releaseRing() override;
  void releasePrimary() override;
  void releaseDevice() override;

 private:
  IDirectSound* device_ = nullptr;
  IDirectSoundBuffer* primary_ = nullptr;
  IDirectSoundBuffer* ring_ = nullptr;
};

}  // namespace q7
