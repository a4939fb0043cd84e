// Streaming sound output: a high-priority thread keeps a 65,536-byte device ring filled
// from a render callback, in 16-bit stereo at 44100 Hz.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "audio/sound_device.h"
#include "synth/dsp/types.h"

namespace q7 {

// Fills `frames` frames of `buffer` (full scale +-1.0). Called on the streaming thread with
// the output's lock held; `frames` is a multiple of 8 from 8 to 16,376.
using RenderCallback = void (*)(void* context, StereoSample* buffer, uint32_t frames);

constexpr uint32_t kFloatBufferFrames = 16384;
constexpr uint32_t kWriteGranule = 32;  // bytes: the pass writes whole multiples of 8 frames
constexpr auto kWakeInterval = std::chrono::milliseconds(21);
constexpr auto kStopTimeout = std::chrono::milliseconds(1000);
constexpr int32_t kPcmLimit = 32600;
constexpr float kFullScale = 32768.0f;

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

struct SoundOutputState {
  bool hasRing = false;
  bool hasPrimary = false;
  SoundDevice* device = nullptr;  // set once the device object exists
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
  std::mutex lock;  // held by the streaming thread for a whole pass
  uint32_t queryCursor = 0;
  int32_t bytesWritten = 0;
  int32_t lastPosition = 0;
  WaveFormat format;
  // Ends of the streaming thread, so Stop can give it a bounded time to finish.
  AutoResetEvent threadEnded;
  // Lost rings restored so far (underruns and suspends on ALSA).
  std::atomic<uint32_t> lostCount{0};
  // What the streaming thread was granted: a SCHED_FIFO priority, else a nice value.
  std::atomic<int32_t> realtimePriority{0};
  std::atomic<int32_t> niceValue{0};
  alignas(64) StereoSample floatBuffer[kFloatBufferFrames] = {};
};

struct SoundOutput {
  // Opens the default device layer (ALSA: AUDIODEV, else "default") and starts streaming.
  static bool Start(RenderCallback callback, void* context, WindowHandle window);
  // The same on a given device layer (a simulated one in tests, a named ALSA device).
  static bool Start(RenderCallback callback, void* context, WindowHandle window,
                    SoundDevice& device);
  static void Stop();
  // Bytes of rendered output (4 per frame) heard so far; negative during the first ring.
  static int32_t GetPlayPosition();
  static void SetGain(float gain);  // 1.0 = full scale
  static void Kick();
  static void Lock();
  static void Unlock();
  static uint32_t LostCount() { return state.lostCount.load(std::memory_order_relaxed); }

  static SoundOutputState state;

 private:
  static void StreamThread();
  static void Pass();
  static void RaiseThreadPriority();
};

// x * scale, rounded to nearest with ties to even, clamped to +-32600, for each of `count`
// interleaved samples.
void ConvertToPcm16(const float* samples, uint32_t count, int16_t* destination);

}  // namespace q7
