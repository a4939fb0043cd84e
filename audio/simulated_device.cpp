// Simulated ring device: a plain memory ring, a cursor set by the test, and a call log.
#include "audio/simulated_device.h"

#include <algorithm>
#include <cstring>

namespace q7 {

void SimulatedDevice::record(Call call) {
  // Every override records itself here under mutex_, so calls() shows the order of calls,
  // including those from the streaming thread.
  std::lock_guard<std::mutex> guard(mutex_);
  calls_.push_back(call);
}

void SimulatedDevice::setCursor(uint32_t bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Wraps to the ring: setCursor(65540) gives 4.
  cursor_ = bytes % kRingBytes;
}

uint32_t SimulatedDevice::cursor() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return cursor_;
}

bool SimulatedDevice::waitForCursorReads(uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(mutex_);
  // Strictly greater: passing the value cursorReads() just returned waits for at least one more
  // read.
  return readsChanged_.wait_for(guard, timeout, [&] { return cursorReads_ > count; });
}

uint64_t SimulatedDevice::cursorReads() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return cursorReads_;
}

std::vector<SimulatedDevice::Call> SimulatedDevice::calls() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return calls_;
}

std::vector<SimulatedDevice::LockRecord> SimulatedDevice::locks() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return locks_;
}

uint32_t SimulatedDevice::restores() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return restores_;
}

void SimulatedDevice::fillRing(uint8_t value) {
  std::memset(ring_, value, sizeof(ring_));
}

bool SimulatedDevice::create() {
  record(Call::kCreate);
  // away also makes create fail, and a failed create clears created_, so every later step fails
  // too.
  created_ = !fail.create && !away;
  return created_;
}

bool SimulatedDevice::setCooperativeLevel(WindowHandle window) {
  record(Call::kSetCooperativeLevel);
  window_ = window;
  return created_ && !fail.cooperativeLevel;
}

bool SimulatedDevice::createPrimary() {
  record(Call::kCreatePrimary);
  return created_ && !fail.primary;
}

bool SimulatedDevice::createRing(uint32_t bytes) {
  record(Call::kCreateRing);
  // Any size other than kRingBytes fails. cleared_ is reset so the next unlock counts as the
  // clearing one again.
  ringCreated_ = created_ && !fail.ring && bytes == kRingBytes;
  cleared_ = false;
  return ringCreated_;
}

bool SimulatedDevice::setFormat(const WaveFormat& format) {
  record(Call::kSetFormat);
  format_ = format;
  return true;
}

DeviceResult SimulatedDevice::lock(uint32_t offset, uint32_t bytes, uint32_t flags,
                                   RingRegions& regions) {
  record(Call::kLock);
  regions = RingRegions{};
  if (!ringCreated_) return DeviceResult::kError;
  // The whole-ring lock is neither recorded nor subject to lostLocks or lockErrors; only
  // fail.clearLock fails it.
  const bool entire = (flags & kLockEntireRing) != 0;
  if (entire) {
    if (fail.clearLock) return DeviceResult::kError;
    offset = 0;
    bytes = kRingBytes;
  } else {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Recorded before any injected failure, so a lost lock still shows in locks(). lostLocks = 2
      // gives two kLost results, then normal locks.
      locks_.push_back({offset, bytes, flags});
    }
    if (lostLocks > 0) {
      --lostLocks;
      return DeviceResult::kLost;
    }
    if (lockErrors) return DeviceResult::kError;
  }
  return ringRegions(ring_, offset, bytes, regions);
}

DeviceResult SimulatedDevice::unlock(const RingRegions& regions) {
  record(Call::kUnlock);
  if (!ringCreated_) return DeviceResult::kError;
  // Only the first unlock after createRing can fail through fail.clearUnlock.
  if (!cleared_) {
    cleared_ = true;
    if (fail.clearUnlock) return DeviceResult::kError;
  }
  return regions.first != nullptr ? DeviceResult::kOk : DeviceResult::kError;
}

bool SimulatedDevice::play() {
  record(Call::kPlay);
  playing_ = ringCreated_ && !fail.play;
  return playing_;
}

DeviceResult SimulatedDevice::getPlayCursor(uint32_t& cursor) {
  record(Call::kGetPlayCursor);
  DeviceResult result = DeviceResult::kOk;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++cursorReads_;
    // Every read is counted, failed ones too. away wins over lost reads, which win over errors,
    // and on failure the caller's cursor is left as it was.
    if (away) {
      result = DeviceResult::kGone;
    } else if (lostCursorReads > 0) {
      --lostCursorReads;
      result = DeviceResult::kLost;
    } else if (cursorErrors || !ringCreated_ ||
               (onlyAnswer != std::thread::id() && onlyAnswer != std::this_thread::get_id())) {
      result = DeviceResult::kError;
    } else {
      cursor = cursor_;
    }
  }
  readsChanged_.notify_all();
  return result;
}

void SimulatedDevice::restore() {
  record(Call::kRestore);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++restores_;
  }
  // Runs after mutex_ is released, so the hook can call setCursor or restores() without
  // deadlocking.
  if (onRestore) onRestore();
}

void SimulatedDevice::releaseRing() {
  record(Call::kReleaseRing);
  ringCreated_ = false;
  playing_ = false;
}

void SimulatedDevice::releasePrimary() {
  // Only records the call: there is no primary state to clear.
  record(Call::kReleasePrimary);
}

void SimulatedDevice::releaseDevice() {
  record(Call::kReleaseDevice);
  created_ = false;
}

}  // namespace q7
