// ALSA device layer: ring in memory, stream to ALSA in commit order, cursor from consumption.
#include "audio/alsa_device.h"

#include <alsa/asoundlib.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "audio/stream_thread.h"

namespace q7 {

namespace {

constexpr snd_pcm_uframes_t kSilenceChunkFrames = 1024;
const int16_t kSilence[kSilenceChunkFrames * 2] = {};

// ALSA reports its own trouble on stderr; the sound output stays quiet instead and plays
// nothing rather than complaining.
void quietAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

// Opens the stream with the calling thread held on the processor it runs on, so that threads
// the plugin starts inherit that processor alone; the caller's own affinity comes back after.
// The processor, or -1 when the thread could not be held there.
int32_t openOnOneCpu(snd_pcm_t** pcm, const char* name, int& result) {
  cpu_set_t saved;
  const int here = sched_getcpu();
  const bool held = pthread_getaffinity_np(pthread_self(), sizeof saved, &saved) == 0 &&
                    keepThreadOn(here);
  result = snd_pcm_open(pcm, name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (held) pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
  return held ? here : -1;
}

}  // namespace

AlsaDevice::AlsaDevice(const char* name) {
  setName(name);
}

// Nothing is released here: a streaming thread that Stop left behind may still be inside a
// call on this stream when the program ends, and ending the process closes it anyway.
AlsaDevice::~AlsaDevice() = default;

void AlsaDevice::setName(const char* name) {
  const char* chosen = (name != nullptr && name[0] != '\0') ? name : "default";
  std::strncpy(name_, chosen, kDeviceNameCapacity - 1);
  name_[kDeviceNameCapacity - 1] = '\0';
}

void AlsaDevice::resetCounters() {
  helperCpu_ = -1;
  lost_ = false;
  gone_ = false;
  committed_ = 0;
  handed_ = 0;
  silencePending_ = 0;
  alsaFrames_ = 0;
  consumed_ = 0;
  shift_ = 0;
}

bool AlsaDevice::create() {
  releaseRing();
  releasePrimary();
  releaseDevice();
  resetCounters();
  snd_lib_error_set_handler(&quietAlsaErrors);
  snd_pcm_t* pcm = nullptr;
  // Non-blocking, so a pass never waits on the device.
  int opened = 0;
  const int32_t cpu = openOnOneCpu(&pcm, name_, opened);
  if (opened < 0) return false;
  pcm_ = pcm;
  // An external plugin (PulseAudio's, PipeWire's) runs a client thread that every write
  // wakes and whose lock every call takes. Across two processors each wake is an interrupt
  // (costly above all in a virtual machine) and the lock bounces between them; on one, the
  // woken thread just runs once the streaming thread sleeps.
  helperCpu_ = snd_pcm_type(pcm) == SND_PCM_TYPE_IOPLUG ? cpu : -1;
  return true;
}

bool AlsaDevice::setCooperativeLevel(WindowHandle) {
  return pcm_ != nullptr;
}

bool AlsaDevice::createPrimary() {
  if (pcm_ == nullptr) return false;
  if (hwParams_ == nullptr && snd_pcm_hw_params_malloc(&hwParams_) < 0) {
    hwParams_ = nullptr;
    return false;
  }
  return snd_pcm_hw_params_any(pcm_, hwParams_) >= 0;
}

bool AlsaDevice::createRing(uint32_t bytes) {
  if (pcm_ == nullptr || bytes != kRingBytes) return false;
  std::memset(ring_, 0, sizeof(ring_));
  ringCreated_ = true;
  return true;
}

bool AlsaDevice::setFormat(const WaveFormat& format) {
  if (pcm_ == nullptr || hwParams_ == nullptr) return false;
  if (format.formatTag != 1 || format.channels != 2 || format.bitsPerSample != 16) return false;
  snd_pcm_hw_params_t* hw = hwParams_;
  if (snd_pcm_hw_params_any(pcm_, hw) < 0) return false;
  if (snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) return false;
  if (snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16_LE) < 0) return false;
  if (snd_pcm_hw_params_set_channels(pcm_, hw, format.channels) < 0) return false;
  // Exactly the stream's rate: the ring's timing rests on it.
  if (snd_pcm_hw_params_set_rate(pcm_, hw, format.samplesPerSec, 0) < 0) return false;
  snd_pcm_uframes_t buffer = kRingFrames;
  if (snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &buffer) < 0) return false;
  unsigned int period = kAlsaPeriodMicroseconds;
  int dir = 0;
  snd_pcm_hw_params_set_period_time_near(pcm_, hw, &period, &dir);
  if (snd_pcm_hw_params(pcm_, hw) < 0) return false;

  snd_pcm_uframes_t periodFrames = 0;
  snd_pcm_hw_params_get_buffer_size(hw, &buffer);
  snd_pcm_hw_params_get_period_size(hw, &periodFrames, &dir);
  bufferFrames_ = static_cast<uint32_t>(buffer);
  periodFrames_ = static_cast<uint32_t>(periodFrames);

  snd_pcm_sw_params_t* sw = nullptr;
  if (snd_pcm_sw_params_malloc(&sw) < 0) return false;
  bool ok = snd_pcm_sw_params_current(pcm_, sw) >= 0;
  snd_pcm_uframes_t boundary = 0;
  ok = ok && snd_pcm_sw_params_get_boundary(sw, &boundary) >= 0;
  // Only play() and restore() start the stream, never a write.
  ok = ok && snd_pcm_sw_params_set_start_threshold(pcm_, sw, boundary) >= 0;
  ok = ok && snd_pcm_sw_params_set_avail_min(pcm_, sw, periodFrames) >= 0;
  ok = ok && snd_pcm_sw_params(pcm_, sw) >= 0;
  snd_pcm_sw_params_free(sw);
  return ok;
}

DeviceResult AlsaDevice::lock(uint32_t offset, uint32_t bytes, uint32_t flags,
                              RingRegions& regions) {
  regions = RingRegions{};
  if (!ringCreated_) return DeviceResult::kError;
  if ((flags & kLockEntireRing) != 0) {
    offset = 0;
    bytes = kRingBytes;
  }
  return ringRegions(ring_, offset, bytes, regions);
}

DeviceResult AlsaDevice::unlock(const RingRegions& regions) {
  if (!ringCreated_) return DeviceResult::kError;
  // Regions always continue where the previous commit ended.
  const uint32_t bytes = (regions.first != nullptr ? regions.firstBytes : 0) +
                         (regions.second != nullptr ? regions.secondBytes : 0);
  committed_ += bytes / kBytesPerFrame;
  pump();
  return gone_ ? DeviceResult::kError : DeviceResult::kOk;
}

void AlsaDevice::pump() {
  if (pcm_ == nullptr || gone_ || lost_) return;
  while (silencePending_ > 0) {
    const auto n =
        static_cast<snd_pcm_uframes_t>(std::min<uint64_t>(silencePending_, kSilenceChunkFrames));
    const snd_pcm_sframes_t written = snd_pcm_writei(pcm_, kSilence, n);
    if (written < 0) {
      noteError(written);
      return;
    }
    silencePending_ -= static_cast<uint64_t>(written);
    alsaFrames_ += static_cast<uint64_t>(written);
    if (static_cast<snd_pcm_uframes_t>(written) < n) return;
  }
  // Committed frames go over in stretches of at least kHandOverFrames (or a quarter of a
  // smaller buffer): every write is a round of calls through the device's plugin (the
  // PulseAudio one wakes its client thread), while the device stays ahead on what it holds.
  const uint64_t stretch = std::min<uint64_t>(kHandOverFrames, bufferFrames_ / 4);
  if (committed_ - handed_ < stretch) return;
  while (handed_ < committed_) {
    const auto n = static_cast<snd_pcm_uframes_t>(
        std::min<uint64_t>(committed_ - handed_, kRingFrames));
    const snd_pcm_sframes_t written = snd_pcm_writei(pcm_, pendingFrames(n), n);
    if (written < 0) {
      noteError(written);
      return;
    }
    handed_ += static_cast<uint64_t>(written);
    alsaFrames_ += static_cast<uint64_t>(written);
    if (static_cast<snd_pcm_uframes_t>(written) < n) return;
  }
}

const int16_t* AlsaDevice::pendingFrames(uint64_t frames) {
  const uint64_t offset = handed_ % kRingFrames;
  if (offset + frames <= kRingFrames) return &ring_[offset * 2];
  // Across the ring's end: one write instead of two, since behind the pulse plugin each
  // write also waits for PulseAudio's client thread, which the write has just woken.
  const uint64_t first = kRingFrames - offset;
  std::memcpy(joined_, &ring_[offset * 2], first * kBytesPerFrame);
  std::memcpy(&joined_[first * 2], ring_, (frames - first) * kBytesPerFrame);
  return joined_;
}

void AlsaDevice::noteError(long error) {
  switch (-error) {
    case EAGAIN:
      break;  // full for now
    case EPIPE:
    case ESTRPIPE:
      lost_ = true;
      break;
    case ENODEV:
    case EBADFD:
    case EIO:
    case ENOTCONN:
    case ECONNRESET:
    case ESHUTDOWN:
      gone_ = true;
      break;
    default:
      break;  // passing trouble: the next pass tries again
  }
}

bool AlsaDevice::play() {
  if (pcm_ == nullptr || gone_) return false;
  const snd_pcm_state_t state = snd_pcm_state(pcm_);
  if (state == SND_PCM_STATE_RUNNING) return true;
  if (state != SND_PCM_STATE_PREPARED) return false;
  return snd_pcm_start(pcm_) >= 0;
}

DeviceResult AlsaDevice::getPlayCursor(uint32_t& cursor) {
  if (gone_) return DeviceResult::kGone;
  if (pcm_ == nullptr || !ringCreated_) return DeviceResult::kError;
  pump();
  if (gone_) return DeviceResult::kGone;
  if (lost_) return DeviceResult::kLost;
  switch (snd_pcm_state(pcm_)) {
    case SND_PCM_STATE_XRUN:
    case SND_PCM_STATE_SUSPENDED:
      lost_ = true;
      return DeviceResult::kLost;
    case SND_PCM_STATE_DISCONNECTED:
      gone_ = true;
      return DeviceResult::kGone;
    case SND_PCM_STATE_PREPARED:
    case SND_PCM_STATE_RUNNING:
    case SND_PCM_STATE_DRAINING:
    case SND_PCM_STATE_PAUSED:
      break;
    default:
      return DeviceResult::kError;
  }
  snd_pcm_sframes_t delay = 0;
  const int result = snd_pcm_delay(pcm_, &delay);
  if (result < 0) {
    noteError(result);
    if (gone_) return DeviceResult::kGone;
    return lost_ ? DeviceResult::kLost : DeviceResult::kError;
  }
  // The cursor never runs backwards, whatever the delay estimate does.
  const uint64_t queued = std::min<uint64_t>(delay > 0 ? delay : 0, alsaFrames_);
  consumed_ = std::max(consumed_, alsaFrames_ - queued);
  cursor = static_cast<uint32_t>(((consumed_ - shift_) % kRingFrames) * kBytesPerFrame);
  return DeviceResult::kOk;
}

void AlsaDevice::restore() {
  lost_ = false;
  if (pcm_ == nullptr || gone_) return;
  if (snd_pcm_state(pcm_) == SND_PCM_STATE_SUSPENDED && snd_pcm_resume(pcm_) == 0) return;
  const int prepared = snd_pcm_prepare(pcm_);
  if (prepared < 0) {
    gone_ = true;
    return;
  }
  // Everything queued has been heard or is gone; frames not yet handed over go with the
  // loss. One ring of silence follows, shifted so the cursor resumes at the write position.
  consumed_ = alsaFrames_;
  handed_ = committed_;
  shift_ = alsaFrames_ - committed_;
  silencePending_ = kRingFrames;
  pump();
  if (!gone_ && snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) {
    const int started = snd_pcm_start(pcm_);
    if (started < 0) noteError(started);
  }
}

void AlsaDevice::releaseRing() {
  if (pcm_ != nullptr) snd_pcm_drop(pcm_);
  ringCreated_ = false;
}

void AlsaDevice::releasePrimary() {
  if (hwParams_ != nullptr) snd_pcm_hw_params_free(hwParams_);
  hwParams_ = nullptr;
}

void AlsaDevice::releaseDevice() {
  if (pcm_ != nullptr) snd_pcm_close(pcm_);
  pcm_ = nullptr;
}

SoundDevice& defaultSoundDevice() {
  static AlsaDevice device(std::getenv("AUDIODEV"));
  return device;
}

}  // namespace q7
