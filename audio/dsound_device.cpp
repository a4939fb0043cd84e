// DirectSound device layer: DirectSoundCreate, priority level, primary format, looping ring.
#include "audio/dsound_device.h"

#include <windows.h>
// dsound.h needs windows.h first.
#include <dsound.h>

namespace q7 {

namespace {

// The ring keeps playing while another program has the focus, and its play cursor is the
// accurate one.
constexpr DWORD kRingFlags = DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_GLOBALFOCUS;

// The build stops if the interface's whole-ring flag ever differs from DirectSound's, because lock
// passes its flags to Lock unchanged and a mismatch would lock the wrong range.
static_assert(kLockEntireRing == DSBLOCK_ENTIREBUFFER, "lock flags are handed on as they are");

// Copies WaveFormat field by field. A default WaveFormat gives 2 channels of 16-bit PCM at
// kOutputRate, block align 4, so 44100 × 4 = 176400 average bytes per second.
WAVEFORMATEX toWaveFormatEx(const WaveFormat& format) {
  WAVEFORMATEX f{};
  f.wFormatTag = format.formatTag;
  f.nChannels = format.channels;
  f.nSamplesPerSec = format.samplesPerSec;
  f.nAvgBytesPerSec = format.avgBytesPerSec;
  f.nBlockAlign = format.blockAlign;
  f.wBitsPerSample = format.bitsPerSample;
  f.cbSize = format.extraSize;
  return f;
}

// DSERR_BUFFERLOST becomes kLost so the caller restores and retries, other failures become kError,
// and any success code is kOk. This layer never reports kGone.
DeviceResult toResult(HRESULT result) {
  if (result == DSERR_BUFFERLOST) return DeviceResult::kLost;
  return SUCCEEDED(result) ? DeviceResult::kOk : DeviceResult::kError;
}

}  // namespace

// Releases whatever an earlier open left, buffers before the device that made them, so a repeated
// create starts fresh. On failure device_ stays null, so every later step returns false or kError.
bool DirectSoundDevice::create() {
  releaseRing();
  releasePrimary();
  releaseDevice();
  IDirectSound* device = nullptr;
  if (FAILED(DirectSoundCreate(nullptr, &device, nullptr)) || device == nullptr) return false;
  device_ = device;
  return true;
}

// The priority level is what lets setFormat change the primary buffer's format.
bool DirectSoundDevice::setCooperativeLevel(WindowHandle window) {
  if (device_ == nullptr) return false;
  HWND owner =
      window != nullptr ? static_cast<HWND>(const_cast<void*>(window)) : GetDesktopWindow();
  return SUCCEEDED(device_->SetCooperativeLevel(owner, DSSCL_PRIORITY));
}

bool DirectSoundDevice::createPrimary() {
  if (device_ == nullptr) return false;
  // A primary buffer is described with no size and no format; its format comes later from
  // setFormat.
  DSBUFFERDESC description{};
  description.dwSize = sizeof(description);
  description.dwFlags = DSBCAPS_PRIMARYBUFFER;
  IDirectSoundBuffer* primary = nullptr;
  if (FAILED(device_->CreateSoundBuffer(&description, &primary, nullptr))) return false;
  primary_ = primary;
  return primary_ != nullptr;
}

bool DirectSoundDevice::createRing(uint32_t bytes) {
  if (device_ == nullptr) return false;
  // The ring always gets the default format, whatever setFormat later gives the primary. The
  // record only needs to live through CreateSoundBuffer.
  WAVEFORMATEX format = toWaveFormatEx(WaveFormat{});
  DSBUFFERDESC description{};
  description.dwSize = sizeof(description);
  description.dwFlags = kRingFlags;
  description.dwBufferBytes = bytes;
  description.lpwfxFormat = &format;
  IDirectSoundBuffer* ring = nullptr;
  if (FAILED(device_->CreateSoundBuffer(&description, &ring, nullptr))) return false;
  ring_ = ring;
  return ring_ != nullptr;
}

bool DirectSoundDevice::setFormat(const WaveFormat& format) {
  // Fails until createPrimary has succeeded.
  if (primary_ == nullptr) return false;
  const WAVEFORMATEX f = toWaveFormatEx(format);
  return SUCCEEDED(primary_->SetFormat(&f));
}

DeviceResult DirectSoundDevice::lock(uint32_t offset, uint32_t bytes, uint32_t flags,
                                     RingRegions& regions) {
  // Cleared first, so on any failure the caller holds no writable pointers. The second region
  // stays null unless the lock wraps.
  regions = RingRegions{};
  if (ring_ == nullptr) return DeviceResult::kError;
  void* first = nullptr;
  void* second = nullptr;
  DWORD firstBytes = 0;
  DWORD secondBytes = 0;
  const HRESULT result =
      ring_->Lock(offset, bytes, &first, &firstBytes, &second, &secondBytes, flags);
  if (FAILED(result)) return toResult(result);
  regions.first = first;
  regions.firstBytes = firstBytes;
  regions.second = second;
  regions.secondBytes = secondBytes;
  return DeviceResult::kOk;
}

DeviceResult DirectSoundDevice::unlock(const RingRegions& regions) {
  if (ring_ == nullptr) return DeviceResult::kError;
  // The pointers and sizes must be the ones the matching lock returned.
  return toResult(
      ring_->Unlock(regions.first, regions.firstBytes, regions.second, regions.secondBytes));
}

bool DirectSoundDevice::play() {
  // After createRing the ring loops from offset 0.
  return ring_ != nullptr && SUCCEEDED(ring_->Play(0, 0, DSBPLAY_LOOPING));
}

DeviceResult DirectSoundDevice::getPlayCursor(uint32_t& cursor) {
  if (ring_ == nullptr) return DeviceResult::kError;
  DWORD play = 0;
  // Only the play cursor is asked for; kRingFlags makes it the accurate one.
  const HRESULT result = ring_->GetCurrentPosition(&play, nullptr);
  if (FAILED(result)) return toResult(result);
  cursor = play;
  return DeviceResult::kOk;
}

void DirectSoundDevice::restore() {
  // Restore's result is ignored: the next cursor read or lock tells whether the ring came back.
  if (ring_ != nullptr) ring_->Restore();
}

void DirectSoundDevice::releaseRing() {
  if (ring_ != nullptr) ring_->Release();
  // Each release nulls its pointer, so a second release does nothing and later calls fail cleanly.
  ring_ = nullptr;
}

void DirectSoundDevice::releasePrimary() {
  if (primary_ != nullptr) primary_->Release();
  primary_ = nullptr;
}

void DirectSoundDevice::releaseDevice() {
  if (device_ != nullptr) device_->Release();
  device_ = nullptr;
}

SoundDevice& defaultSoundDevice() {
  // One instance for every caller, built on first use; its destructor releases nothing.
  static DirectSoundDevice device;
  return device;
}

}  // namespace q7
