// Streaming sound output: ring refill pass, conversion to 16-bit, thread and lifecycle,
// reopening a device that went away.
#include "audio/sound_output.h"

#include <algorithm>
#include <cstring>

#include "audio/stream_thread.h"
#include "synth/dsp/math.h"

namespace q7 {

namespace {

constexpr uint32_t kRingMask = kRingBytes - 1;
constexpr int32_t kFirstCyclePosition = -static_cast<int32_t>(kRingBytes);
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

std::chrono::milliseconds passInterval(const SoundDevice& device) {
  const uint32_t frames = device.requestFrames();
  if (frames == 0) return kWakeInterval;
  // Twice a period: a pass that comes a whole wait late still finds the device holding what
  // the one before gave it. Once a period, a slow build's stream behind PulseAudio ran dry
  // now and then.
  const auto half = std::chrono::milliseconds(uint64_t{frames} * 1000 / kOutputRate / 2);
  return std::clamp(half, kWakeInterval, kLongestUnfollowedInterval);
}

std::chrono::milliseconds passWait(std::chrono::milliseconds pace, bool positionFollowed) {
  return positionFollowed ? std::min(pace, kLongestPassInterval) : pace;
}

void ConvertToPcm16(const float* samples, uint32_t count, int16_t* destination) {
  const float scale = SoundOutput::state.scale.load(std::memory_order_relaxed);
  floatToPcm16(samples, count, scale, static_cast<int16_t>(kPcmLimit), destination);
}

bool SoundOutput::Start(RenderCallback callback, void* context, WindowHandle window) {
  return Start(callback, context, window, defaultSoundDevice());
}

bool SoundOutput::Start(RenderCallback callback, void* context, WindowHandle window,
                        SoundDevice& device) {
  SoundOutputState& s = state;
  // Clearing the state under a living thread would leave it without its device, and the
  // two threads would render at once.
  if (s.thread.joinable() || s.threadsAlive.load() != 0) return false;

  s.hasRing = false;
  s.hasPrimary = false;
  s.hasDevice = false;
  s.device = nullptr;
  s.callback = callback;
  s.context = context;
  s.scale.store(0.0f, std::memory_order_relaxed);
  s.stopRequest.store(0);
  s.regions = RingRegions{};
  s.playCursor = 0;
  s.writePosition = 0;
  s.wakeEventCreated = false;
  s.passMilliseconds.store(kWakeInterval.count());
  s.positionFollowed.store(false);
  s.queryCursor = 0;
  s.bytesWritten = 0;
  s.lastPosition.store(0);
  s.format = WaveFormat{};
  s.runDevice = &device;
  s.window = window;
  s.inCallback.store(false);
  s.deviceAway.store(false);
  s.awayCount.store(0);
  s.lostCount.store(0);
  s.realtimePriority.store(0);
  s.niceValue.store(0);
  std::memset(s.floatBuffer, 0, sizeof(s.floatBuffer));

  bool ok = OpenDevice(device, window);
  if (ok) {
    s.device = &device;
    s.bytesWritten = kFirstCyclePosition;
    s.lastPosition.store(kFirstCyclePosition);
    s.wakeEvent.reset();
    s.threadEnded.reset();
    s.wakeEventCreated = true;
    s.passMilliseconds.store(passInterval(device).count());
    ok = device.play();
  }
  if (ok) {
    s.scale.store(kPcmScale, std::memory_order_relaxed);
    s.threadsAlive.fetch_add(1);
    if (!startThread(s.thread, &SoundOutput::StreamThread)) {
      s.threadsAlive.fetch_sub(1);
      ok = false;
    }
  }
  if (!ok) {
    Stop();
    return false;
  }
  return true;
}

// From the device object to a cleared ring; what was created is recorded for the release.
bool SoundOutput::OpenDevice(SoundDevice& device, WindowHandle window) {
  SoundOutputState& s = state;
  bool ok = s.hasDevice = device.create();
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
  return ok;
}

void SoundOutput::ReleaseDevice() {
  SoundOutputState& s = state;
  if (s.runDevice != nullptr) {
    if (s.hasRing) s.runDevice->releaseRing();
    if (s.hasPrimary) s.runDevice->releasePrimary();
    if (s.hasDevice) s.runDevice->releaseDevice();
  }
  s.hasRing = false;
  s.hasPrimary = false;
  s.hasDevice = false;
}

void SoundOutput::Stop() {
  SoundOutputState& s = state;
  s.stopRequest.store(1);
  // A thread on a device's own, longer pace is woken, so quitting stays as quick as with
  // the ring's 21 ms.
  if (s.passMilliseconds.load() > kWakeInterval.count()) s.wakeEvent.set();
  if (s.thread.joinable()) {
    bool ended = s.threadEnded.wait(kStopTimeout);
    // A render always finishes, and callers close their player right after Stop.
    while (!ended && s.inCallback.load()) ended = s.threadEnded.wait(kWakeInterval);
    if (ended) {
      s.thread.join();
    } else {
      // Hanging in a device call (or waiting for a caller's lock): let it go. It never
      // calls the callback again and releases the device once the call returns.
      s.thread.detach();
    }
  }
  s.wakeEventCreated = false;
  if (s.threadsAlive.load() == 0) {
    ReleaseDevice();
    s.device = nullptr;
    s.runDevice = nullptr;
  }
}

int32_t SoundOutput::GetPlayPosition() {
  SoundOutputState& s = state;
  // The first question sets the pace the answers need; the thread takes it up at once.
  if (!s.positionFollowed.exchange(true) &&
      s.passMilliseconds.load() > kLongestPassInterval.count()) {
    s.wakeEvent.set();
  }
  // The whole answer is taken under the lock: a pass changes writePosition and
  // bytesWritten together, and reading them apart could pair one pass's with another's.
  std::unique_lock<std::timed_mutex> guard(s.lock, kPositionWait);
  if (!guard.owns_lock()) return s.lastPosition.load();
  if (s.device != nullptr) {
    uint32_t cursor = 0;
    if (s.device->getPlayCursor(cursor) == DeviceResult::kOk) s.queryCursor = cursor;
  }
  const uint32_t d = (s.queryCursor - s.writePosition) & kRingMask;
  if (d < kRingBytes / 4) s.lastPosition.store(addWrapping(s.bytesWritten, d));
  return s.lastPosition.load();
}

void SoundOutput::SetGain(float gain) {
  state.scale.store(gain * kPcmScale, std::memory_order_relaxed);
}

void SoundOutput::Kick() {
  state.wakeEvent.set();
}

void SoundOutput::Lock() {
  state.lock.lock();
}

bool SoundOutput::TryLock(std::chrono::milliseconds wait) {
  return state.lock.try_lock_for(wait);
}

void SoundOutput::Unlock() {
  state.lock.unlock();
}

void SoundOutput::StreamThread() {
  SoundOutputState& s = state;
  RaiseThreadPriority();
  keepThreadOn(s.runDevice->helperCpu());
  while (s.stopRequest.load() == 0) {
    s.wakeEvent.wait(passWait(std::chrono::milliseconds(s.passMilliseconds.load()),
                              s.positionFollowed.load()));
    Pass();
  }
  {
    std::lock_guard<std::timed_mutex> guard(s.lock);
    s.device = nullptr;
  }
  ReleaseDevice();
  s.runDevice = nullptr;
  s.threadEnded.set();
  // The last touch of the state: from here on Start may begin a new run.
  s.threadsAlive.fetch_sub(1);
}

void SoundOutput::Pass() {
  SoundOutputState& s = state;
  if (s.deviceAway.load()) {
    Reopen();
    return;
  }
  s.regions = RingRegions{};
  std::unique_lock<std::timed_mutex> guard(s.lock);
  SoundDevice* device = s.device;
  // A thread that waited for the lock past a stop leaves the device alone.
  if (device == nullptr || s.stopRequest.load() != 0) return;

  const uint32_t bytes = LockUpToCursor(device, guard);
  if (bytes == 0) return;
  const uint32_t frames = bytes / kBytesPerFrame;
  // Cut short by a stop: the ring gets silence rather than the previous pass's frames.
  if (!RunCallback(frames)) std::memset(s.floatBuffer, 0, frames * sizeof(StereoSample));
  WriteRegions(frames);
  device->unlock(s.regions);
}

uint32_t SoundOutput::LockUpToCursor(SoundDevice* device,
                                     std::unique_lock<std::timed_mutex>& guard) {
  SoundOutputState& s = state;
  for (;;) {
    uint32_t cursor = 0;
    DeviceResult read = device->getPlayCursor(cursor);
    while (read == DeviceResult::kLost) {
      if (s.stopRequest.load() != 0) return 0;  // a ring lost again and again must not hold it up
      device->restore();
      s.lostCount.fetch_add(1, std::memory_order_relaxed);
      read = device->getPlayCursor(cursor);
    }
    if (read == DeviceResult::kGone) {
      GoAway(guard);
      return 0;
    }
    // A failed read keeps the previous cursor: no movement.
    if (read == DeviceResult::kOk) s.playCursor = cursor;

    const uint32_t target = s.playCursor & ~(kWriteGranule - 1) & kRingMask;
    const uint32_t d = (target - s.writePosition) & kRingMask;
    if (d == 0) return 0;
    s.bytesWritten = addWrapping(s.bytesWritten, d);

    RingRegions regions;
    const DeviceResult locked = device->lock(s.writePosition, d, 0, regions);
    s.writePosition = target;
    if (locked == DeviceResult::kLost) {
      if (s.stopRequest.load() != 0) return 0;
      // The skipped bytes keep what they held; retry at once, still under the lock.
      device->restore();
      s.lostCount.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (locked == DeviceResult::kOk) s.regions = regions;
    return d;
  }
}

void SoundOutput::WriteRegions(uint32_t frames) {
  SoundOutputState& s = state;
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
}

// Stop sets its request before it looks at inCallback, and this sets inCallback before it
// looks at the request: either Stop sees the render running or the render does not start.
bool SoundOutput::RunCallback(uint32_t frames) {
  SoundOutputState& s = state;
  s.inCallback.store(true);
  const bool run = s.stopRequest.load() == 0;
  if (run && s.callback != nullptr) s.callback(s.context, s.floatBuffer, frames);
  s.inCallback.store(false);
  return run;
}

// The device went away: the song pauses, nothing uses the device any more, and it is
// released outside the lock, since a release can hang, to be opened again later.
void SoundOutput::GoAway(std::unique_lock<std::timed_mutex>& guard) {
  SoundOutputState& s = state;
  s.device = nullptr;
  s.awayCount.fetch_add(1);
  s.deviceAway.store(true);
  guard.unlock();
  ReleaseDevice();
  s.reopenDelay = kFirstReopenDelay;
  s.nextReopen = std::chrono::steady_clock::now() + s.reopenDelay;
}

void SoundOutput::Reopen() {
  SoundOutputState& s = state;
  const auto now = std::chrono::steady_clock::now();
  if (now < s.nextReopen || s.runDevice == nullptr) return;
  // Outside the lock: nothing else uses the device while it is away, and opening can hang.
  SoundDevice& device = *s.runDevice;
  if (OpenDevice(device, s.window) && device.play()) {
    std::lock_guard<std::timed_mutex> guard(s.lock);
    // The fresh ring plays one cycle of zeros from offset 0, standing in for the sound
    // that was lost with the old one, so bytesWritten carries on as it was.
    s.playCursor = 0;
    s.writePosition = 0;
    s.queryCursor = 0;
    s.device = &device;
    s.passMilliseconds.store(passInterval(device).count());
    s.deviceAway.store(false);
    keepThreadOn(device.helperCpu());
    return;
  }
  ReleaseDevice();
  s.reopenDelay = std::min(2 * s.reopenDelay, kLongestReopenDelay);
  s.nextReopen = now + s.reopenDelay;
}

void SoundOutput::RaiseThreadPriority() {
  const ThreadGrant grant = raiseThreadPriority();
  state.realtimePriority.store(grant.realtimePriority);
  state.niceValue.store(grant.niceValue);
}

}  // namespace q7
