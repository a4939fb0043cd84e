// Simulated ring device for tests: the test moves the play cursor, injects failures,
// losses and a device that goes away, and reads back every call the sound output made.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/sound_device.h"

namespace q7 {

class SimulatedDevice final : public SoundDevice {
 public:
  enum class Call {
    kCreate,
    kSetCooperativeLevel,
    kCreatePrimary,
    kCreateRing,
    kSetFormat,
    kLock,
    kUnlock,
    kPlay,
    kGetPlayCursor,
    kRestore,
    kReleaseRing,
    kReleasePrimary,
    kReleaseDevice,
  };

  struct LockRecord {
    uint32_t offset;
    uint32_t bytes;
    uint32_t flags;
  };

  // Which step fails, for testing the start-up error paths.
  struct Failures {
    bool create = false;
    bool cooperativeLevel = false;
    bool primary = false;
    bool ring = false;
    bool clearLock = false;    // the whole-ring lock
    bool clearUnlock = false;  // its unlock
    bool play = false;
  };

  Failures fail;
  // The next n cursor reads, or ring locks, report a lost ring.
  uint32_t lostCursorReads = 0;
  uint32_t lostLocks = 0;
  // Cursor reads and ring locks that fail with some other error while set.
  bool cursorErrors = false;
  bool lockErrors = false;
  // When set, cursor reads from any other thread fail: the streaming thread then sees no
  // movement while this thread's position queries still see the cursor.
  std::thread::id onlyAnswer;
  // Runs inside restore(), on the streaming thread.
  std::function<void()> onRestore;
  // While set the device is away, as when its server has ended: cursor reads report it
  // gone and create fails. The streaming thread reads it outside the output's lock.
  std::atomic<bool> away{false};
  // A period makes it a device that asks for frames itself, a period at a time.
  uint32_t periodFrames = 0;
  // A processor makes it a device with threads of its own there.
  int32_t threadsCpu = -1;

  void setCursor(uint32_t bytes);  // call with the output's lock held, or before Start
  uint32_t cursor() const;
  // Blocks until more than `count` cursor reads have been made; false after the time-out.
  bool waitForCursorReads(uint64_t count,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
  uint64_t cursorReads() const;

  std::vector<Call> calls() const;
  std::vector<LockRecord> locks() const;  // ring locks after the clearing one
  uint32_t restores() const;
  WindowHandle window() const { return window_; }
  WaveFormat format() const { return format_; }
  bool playing() const { return playing_; }
  bool ringExists() const { return ringCreated_; }
  const int16_t* ring() const { return ring_; }
  // Fills the ring with a byte pattern, so tests can see which bytes a pass left alone.
  void fillRing(uint8_t value);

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
  uint32_t requestFrames() const override { return periodFrames; }
  int32_t helperCpu() const override { return threadsCpu; }

 private:
  void record(Call call);

  mutable std::mutex mutex_;
  std::condition_variable readsChanged_;
  std::vector<Call> calls_;
  std::vector<LockRecord> locks_;
  uint64_t cursorReads_ = 0;
  uint32_t restores_ = 0;
  uint32_t cursor_ = 0;
  WindowHandle window_ = nullptr;
  WaveFormat format_{};
  bool created_ = false;
  bool ringCreated_ = false;
  bool cleared_ = false;
  bool playing_ = false;
  alignas(64) int16_t ring_[kRingBytes / sizeof(int16_t)] = {};
};

}  // namespace q7
