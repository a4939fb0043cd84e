// Streaming sound output: a high-priority thread keeps a 65,536-byte device ring filled
// from a render callback, in 16-bit stereo at 44100 Hz.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "audio/pcm16.h"
#include "audio/sound_device.h"
#include "synth/dsp/types.h"

namespace q7 {

// Fills `frames` frames of `buffer` (full scale +-1.0). Called on the streaming thread with
// the output's lock held; `frames` is a multiple of 8 from 8 to 16,376.
using RenderCallback = void (*)(void* context, StereoSample* buffer, uint32_t frames);

constexpr uint32_t kFloatBufferFrames = 16384;
constexpr uint32_t kWriteGranule = 32;  // bytes: the pass writes whole multiples of 8 frames
constexpr auto kWakeInterval = std::chrono::milliseconds(21);
// The longest wait between passes for a device that sets its own pace while somebody follows
// the play position: two thirds of the quarter ring within which the position follows the
// cursor (beyond it GetPlayPosition takes the thread for fallen behind), leaving a third of it
// for a late pass.
constexpr auto kLongestPassInterval =
    std::chrono::milliseconds(kRingFrames / 6 * 1000 / kOutputRate);
// The longest wait while nobody has asked for the position: a third of the ring, so a pass
// that comes a whole wait late still finds the device playing what the one before gave it.
constexpr auto kLongestUnfollowedInterval =
    std::chrono::milliseconds(kRingFrames / 3 * 1000 / kOutputRate);
// A pass takes milliseconds; half a second keeps quitting well inside a second even when the
// device hangs in a call.
constexpr auto kStopTimeout = std::chrono::milliseconds(500);
// How long a position query waits for a pass before it repeats its previous answer.
constexpr auto kPositionWait = std::chrono::milliseconds(50);
// A device that went away is opened again after this, then after twice as long each time
// up to the longest delay, so a server that comes back is found soon without busy retries.
constexpr auto kFirstReopenDelay = std::chrono::milliseconds(100);
constexpr auto kLongestReopenDelay = std::chrono::milliseconds(1600);

// Auto-reset event: a wait consumes the signal.
struct AutoResetEvent {
  std::mutex mutex;
  std::condition_variable condition;
  bool signalled = false;

  void set();
  void reset();
  // True when signalled before the time-out.
  bool wait(std::chrono::milliseconds timeout);
};

// The pace of passes on `device`: half its period when it asks for frames itself, kept
// between kWakeInterval and kLongestUnfollowedInterval; kWakeInterval for a plain ring.
std::chrono::milliseconds passInterval(const SoundDevice& device);
// The wait before the next pass at that pace: no longer than kLongestPassInterval once
// somebody follows the play position.
std::chrono::milliseconds passWait(std::chrono::milliseconds pace, bool positionFollowed);

struct SoundOutputState {
  bool hasRing = false;
  bool hasPrimary = false;
  bool hasDevice = false;
  // The device that passes and position queries use (under the lock); null while it is
  // away and once the run has ended.
  SoundDevice* device = nullptr;
  RenderCallback callback = nullptr;
  void* context = nullptr;
  std::atomic<float> scale{0.0f};
  std::atomic<int32_t> stopRequest{0};
  std::thread thread;
  RingRegions regions;
  uint32_t playCursor = 0;
  uint32_t writePosition = 0;  // always a multiple of kWriteGranule
  AutoResetEvent wakeEvent;
  bool wakeEventCreated = false;
  // passInterval of the open device, in milliseconds; Stop reads it from another thread.
  std::atomic<int64_t> passMilliseconds{kWakeInterval.count()};
  // Somebody has asked for the play position in this run: passes come often enough for it.
  std::atomic<bool> positionFollowed{false};
  std::timed_mutex lock;  // held by the streaming thread for a whole pass
  uint32_t queryCursor = 0;
  int32_t bytesWritten = 0;
  std::atomic<int32_t> lastPosition{0};  // atomic: repeated without the lock when it is busy
  WaveFormat format;
  // The device layer of this run and the window it was opened for. The streaming thread
  // releases and reopens it; Start and Stop touch it only while no streaming thread lives.
  SoundDevice* runDevice = nullptr;
  WindowHandle window = nullptr;
  // Ends of the streaming thread, so Stop can give it a bounded time to finish.
  AutoResetEvent threadEnded;
  // Streaming threads not yet ended, one left behind by Stop included: Start is refused
  // until it is 0, so two threads never render at once.
  std::atomic<int32_t> threadsAlive{0};
  // Set while the callback runs; once a stop is requested it is not called again.
  std::atomic<bool> inCallback{false};
  // The device went away: set while it is away; counted each time it goes.
  std::atomic<bool> deviceAway{false};
  std::atomic<uint32_t> awayCount{0};
  std::chrono::steady_clock::time_point nextReopen{};
  std::chrono::milliseconds reopenDelay{0};
  // Lost rings restored so far (underruns and suspends on ALSA).
  std::atomic<uint32_t> lostCount{0};
  // What the streaming thread was granted: a real-time priority, else a nice value.
  std::atomic<int32_t> realtimePriority{0};
  std::atomic<int32_t> niceValue{0};
  alignas(64) StereoSample floatBuffer[kFloatBufferFrames] = {};
};

struct SoundOutput {
  // Opens the platform's default device layer (defaultSoundDevice) and starts streaming.
  static bool Start(RenderCallback callback, void* context, WindowHandle window);
  // The same on a given device layer (a simulated one in tests, a named ALSA device).
  // Refused while a streaming thread lives, one that Stop left behind included.
  static bool Start(RenderCallback callback, void* context, WindowHandle window,
                    SoundDevice& device);
  // Gives the streaming thread kStopTimeout to end and release the device. A thread that
  // hangs in a device call is left behind to release it once the call returns. When Stop
  // returns, the callback is not running and is never called again.
  static void Stop();
  // Bytes of rendered output (4 per frame) heard so far; negative during the first ring.
  // Repeats the previous answer when a pass holds the lock beyond kPositionWait.
  static int32_t GetPlayPosition();
  static void SetGain(float gain);  // 1.0 = full scale
  static void Kick();
  static void Lock();
  // Takes the lock unless a pass holds it beyond `wait` (a device hanging in a call).
  static bool TryLock(std::chrono::milliseconds wait);
  static void Unlock();
  static uint32_t LostCount() { return state.lostCount.load(std::memory_order_relaxed); }
  // While the device is away the song pauses and the output tries to open it again.
  static bool DeviceAway() { return state.deviceAway.load(); }
  static uint32_t AwayCount() { return state.awayCount.load(); }

  static SoundOutputState state;

 private:
  static bool OpenDevice(SoundDevice& device, WindowHandle window);
  static void ReleaseDevice();
  static void StreamThread();
  static void Pass();
  // Reads the play cursor and locks the ring from the write position up to it; the bytes
  // locked, or 0 when there is nothing to write (or the device went away or a stop came).
  static uint32_t LockUpToCursor(SoundDevice* device, std::unique_lock<std::timed_mutex>& guard);
  static void WriteRegions(uint32_t frames);
  static bool RunCallback(uint32_t frames);
  static void GoAway(std::unique_lock<std::timed_mutex>& guard);
  static void Reopen();
  static void RaiseThreadPriority();
};

// x * scale, rounded to nearest with ties to even, clamped to +-32600, for each of `count`
// interleaved samples.
void ConvertToPcm16(const float* samples, uint32_t count, int16_t* destination);

}  // namespace q7
