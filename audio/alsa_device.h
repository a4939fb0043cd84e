// ALSA device layer: an in-memory 65,536-byte ring whose committed stretches are streamed to
// an ALSA playback device, with the play cursor derived from what the device has consumed.
#pragma once

#include <cstdint>

#include "audio/sound_device.h"

struct _snd_pcm;
struct _snd_pcm_hw_params;

namespace q7 {

constexpr int kDeviceNameCapacity = 256;
// Every wakeup of the device costs a round through its plugin (behind ALSA's pulse plugin,
// a wakeup of PulseAudio's client thread too), so the device asks for frames every 120 ms,
// while the stream thread's passes come every 61 ms at the most (the play position's
// quarter-ring rule): a write hands over every second pass, and the ring keeps more than
// 250 ms queued.
constexpr uint32_t kAlsaPeriodMicroseconds = 120000;
// The least a write hands over once playing (93 ms at 44.1 kHz): more than one pass's frames.
constexpr uint32_t kHandOverFrames = 4096;

// The stream handed to ALSA is the ring's content in the order it is committed, preceded by
// the zeroed first cycle, so ALSA stream frame k always sits at ring frame k mod 16,384 and
// the cursor is the consumed frame count modulo the ring. An underrun or a suspend reads
// as a lost ring; restoring it queues one ring of silence, which keeps that mapping.
class AlsaDevice final : public SoundDevice {
 public:
  explicit AlsaDevice(const char* name = "default");
  ~AlsaDevice() override;
  AlsaDevice(const AlsaDevice&) = delete;
  AlsaDevice& operator=(const AlsaDevice&) = delete;

  void setName(const char* name);  // takes effect at the next create
  const char* name() const { return name_; }
  // Set once the device has gone away; from then on cursor reads report it gone and it
  // stays silent until it is created again.
  bool gone() const { return gone_; }
  uint32_t bufferFrames() const { return bufferFrames_; }
  uint32_t periodFrames() const { return periodFrames_; }

  bool create() override;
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
  uint32_t requestFrames() const override { return periodFrames_; }
  int32_t helperCpu() const override { return helperCpu_; }

 private:
  void resetCounters();
  // Hands queued silence, then committed ring frames, to ALSA as far as it takes them.
  void pump();
  // The first `frames` committed frames not yet handed over (at most a ring), in one piece.
  const int16_t* pendingFrames(uint64_t frames);
  // Classifies a negative ALSA result: loss to restore, device gone, or passing trouble.
  void noteError(long error);

  char name_[kDeviceNameCapacity] = {};
  _snd_pcm* pcm_ = nullptr;
  _snd_pcm_hw_params* hwParams_ = nullptr;
  bool ringCreated_ = false;
  bool lost_ = false;
  bool gone_ = false;
  uint32_t bufferFrames_ = 0;
  uint32_t periodFrames_ = 0;
  int32_t helperCpu_ = -1;
  // Frame counts since create: ring frames committed and handed over, silence still to
  // queue, everything handed to ALSA, what ALSA has consumed (never decreasing), and the
  // offset between ALSA's count and ring frames that silence and dropped frames introduce.
  uint64_t committed_ = 0;
  uint64_t handed_ = 0;
  uint64_t silencePending_ = 0;
  uint64_t alsaFrames_ = 0;
  uint64_t consumed_ = 0;
  uint64_t shift_ = 0;
  alignas(64) int16_t ring_[kRingBytes / sizeof(int16_t)] = {};
  // Pending frames that wrap around the ring's end, put together for one write.
  alignas(64) int16_t joined_[kRingBytes / sizeof(int16_t)] = {};
};

}  // namespace q7
