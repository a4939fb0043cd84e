// Streaming sound output: ring refill pass, conversion to 16-bit, thread and lifecycle.
#include "audio/sound_output.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "audio/alsa_device.h"
#include "synth/dsp/math.h"

namespace q7 {

namespace {

constexpr uint32_t kRingMask = kRingBytes - 1;
constexpr int32_t kFirstCyclePosition = -static_cast<int32_t>(kRingBytes);
// Above every ordinary thread, yet low among real-time ones, so the sound server's own
// real-time threads still come first.
constexpr int kRealtimePriority = 10;
constexpr int kBestNice = -10;
constexpr uint32_t kSamplesPerFrame = 2;

int32_t addWrapping(int32_t a, uint32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + b);
}

}  // namespace

SoundOutputState SoundOutput::state;

void AutoResetEvent::set() {
  {
    std::lock_guard<std::mutex> guard(mutex);
    signalled = true;
  }
  condition.notify_one();
}

void AutoResetEvent::reset() {
  std::lock_guard<std::mutex> guard(mutex);
  signalled = false;
}

bool AutoResetEvent::wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(mutex);
  const bool got = condition.wait_for(guard, timeout, [this] { return signalled; });
  signalled = false;
  return got;
}

void ConvertToPcm16(const float* samples, uint32_t count, int16_t* destination) {
  const float scale = SoundOutput::state.scale.load(std::memory_order_relaxed);
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t v = std::clamp(toInt(samples[i] * scale), -kPcmLimit, kPcmLimit);
    destination[i] = static_cast<int16_t>(v);
  }
}

bool SoundOutput::Start(RenderCallback callback, void* context, WindowHandle window) {
  return Start(callback, context, window, defaultAlsaDevice());
}

bool SoundOutput::Start(RenderCallback callback, void* context, WindowHandle window,
                        SoundDevice& device) {
  SoundOutputState& s = state;
  // Clearing the state under a running thread would leave it without its device.
  if (s.thread.joinable()) return false;

  s.hasRing = false;
  s.hasPrimary = false;
  s.device = nullptr;
  s.callback = callback;
  s.context = context;
  s.scale.store(0.0f, std::memory_order_relaxed);
  s.stopRequest.store(0);
  s.regions = RingRegions{};
  s.playCursor = 0;
  s.writePosition = 0;
  s.wakeEventCreated = false;
  s.queryCursor = 0;
  s.bytesWritten = 0;
  s.lastPosition = 0;
  s.format = WaveFormat{};
  s.lostCount.store(0);
  s.realtimePriority.store(0);
  s.niceValue.store(0);
  std::memset(s.floatBuffer, 0, sizeof(s.floatBuffer));

  bool ok = device.create();
  if (ok) s.device = &device;
  ok = ok && device.setCooperativeLevel(window);
  if (ok) ok = s.hasPrimary = device.createPrimary();
  if (ok) ok = s.hasRing = device.createRing(kRingBytes);
  if (ok) {
    s.format = WaveFormat{};
    device.setFormat(s.format);
    RingRegions whole;
    ok = device.lock(0, kRingBytes, kLockEntireRing, whole) == DeviceResult::kOk;
    if (ok) {
      if (whole.first != nullptr) std::memset(whole.first, 0, whole.firstBytes);
      if (whole.second != nullptr) std::memset(whole.second, 0, whole.secondBytes);
      ok = device.unlock(whole) == DeviceResult::kOk;
    }
  }
  if (ok) {
    s.bytesWritten = kFirstCyclePosition;
    s.lastPosition = kFirstCyclePosition;
    s.wakeEvent.reset();
    s.threadEnded.reset();
    s.wakeEventCreated = true;
    ok = device.play();
  }
  if (ok) {
    s.scale.store(kFullScale, std::memory_order_relaxed);
    try {
      s.thread = std::thread(&SoundOutput::StreamThread);
    } catch (const std::system_error&) {
      ok = false;
    }
  }
  if (!ok) {
    Stop();
    return false;
  }
  return true;
}

void SoundOutput::Stop() {
  SoundOutputState& s = state;
  s.stopRequest.store(1);
  if (s.thread.joinable()) {
    if (s.threadEnded.wait(kStopTimeout)) {
      s.thread.join();
    } else {
      // Still inside a pass (a callback that does not return, or a caller holding the
      // lock): let it go; it ends at the top of its loop once it can.
      s.thread.detach();
    }
  }
  s.wakeEventCreated = false;
  if (s.device != nullptr) {
    if (s.hasRing) s.device->releaseRing();
    if (s.hasPrimary) s.device->releasePrimary();
    s.device->releaseDevice();
  }
  s.hasRing = false;
  s.hasPrimary = false;
  s.device = nullptr;
}

int32_t SoundOutput::GetPlayPosition() {
  SoundOutputState& s = state;
  // The whole answer is taken under the lock: a pass changes writePosition and
  // bytesWritten together, and reading them apart could pair one pass's with another's.
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.device != nullptr) {
    uint32_t cursor = 0;
    if (s.device->getPlayCursor(cursor) == DeviceResult::kOk) s.queryCursor = cursor;
  }
  const uint32_t d = (s.queryCursor - s.writePosition) & kRingMask;
  if (d < kRingBytes / 4) s.lastPosition = addWrapping(s.bytesWritten, d);
  return s.lastPosition;
}

void SoundOutput::SetGain(float gain) {
  state.scale.store(gain * kFullScale, std::memory_order_relaxed);
}

void SoundOutput::Kick() {
  state.wakeEvent.set();
}

void SoundOutput::Lock() {
  state.lock.lock();
}

void SoundOutput::Unlock() {
  state.lock.unlock();
}

void SoundOutput::StreamThread() {
  RaiseThreadPriority();
  while (state.stopRequest.load() == 0) {
    state.wakeEvent.wait(kWakeInterval);
    Pass();
  }
  state.threadEnded.set();
}

void SoundOutput::Pass() {
  SoundOutputState& s = state;
  s.regions = RingRegions{};
  std::lock_guard<std::mutex> guard(s.lock);
  SoundDevice* device = s.device;
  if (device == nullptr) return;

  uint32_t d = 0;
  for (;;) {
    uint32_t cursor = 0;
    DeviceResult read = device->getPlayCursor(cursor);
    while (read == DeviceResult::kLost) {
      device->restore();
      s.lostCount.fetch_add(1, std::memory_order_relaxed);
      read = device->getPlayCursor(cursor);
    }
    // A failed read keeps the previous cursor: no movement.
    if (read == DeviceResult::kOk) s.playCursor = cursor;

    const uint32_t target = s.playCursor & ~(kWriteGranule - 1) & kRingMask;
    d = (target - s.writePosition) & kRingMask;
    if (d == 0) return;
    s.bytesWritten = addWrapping(s.bytesWritten, d);

    RingRegions regions;
    const DeviceResult locked = device->lock(s.writePosition, d, 0, regions);
    s.writePosition = target;
    if (locked == DeviceResult::kLost) {
      // The skipped bytes keep what they held; retry at once, still under the lock.
      device->restore();
      s.lostCount.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (locked == DeviceResult::kOk) s.regions = regions;
    break;
  }

  const uint32_t frames = d / kBytesPerFrame;
  if (s.callback != nullptr) s.callback(s.context, s.floatBuffer, frames);

  // Never convert more than was rendered, whatever the regions claim.
  const float* source = &s.floatBuffer[0].left;
  uint32_t available = frames * kSamplesPerFrame;
  if (s.regions.first != nullptr) {
    const uint32_t n = std::min(s.regions.firstBytes / 2, available);
    ConvertToPcm16(source, n, static_cast<int16_t*>(s.regions.first));
    source += n;
    available -= n;
  }
  if (s.regions.second != nullptr) {
    const uint32_t n = std::min(s.regions.secondBytes / 2, available);
    ConvertToPcm16(source, n, static_cast<int16_t*>(s.regions.second));
  }
  device->unlock(s.regions);
}

void SoundOutput::RaiseThreadPriority() {
  sched_param param{};
  param.sched_priority = kRealtimePriority;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) {
    state.realtimePriority.store(kRealtimePriority);
    return;
  }
  // Without the capability, the real-time limit may still grant a lower priority.
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0) {
    param.sched_priority = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, kRealtimePriority));
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) {
      state.realtimePriority.store(param.sched_priority);
      return;
    }
  }
  // Then the best nice value this thread is allowed; failing that it runs as it is.
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  for (int nice = kBestNice; nice < 0; ++nice) {
    if (setpriority(PRIO_PROCESS, tid, nice) == 0) {
      state.niceValue.store(nice);
      return;
    }
  }
}

}  // namespace q7
