// Sound output: conversion, start-up and shutdown, and every rule of the streaming pass,
// driven deterministically through the simulated device.
#include "audio/sound_output.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/alsa_device.h"
#include "audio/simulated_device.h"
#include "synth/dsp/fp_mode.h"

namespace q7 {
namespace {

using Call = SimulatedDevice::Call;

constexpr int32_t kFirstCycle = -65536;
constexpr auto kLiveness = std::chrono::seconds(10);  // for what must happen by itself

// Polls `condition` until it holds or the liveness bound has passed.
bool waitFor(const std::function<bool()>& condition) {
  const auto giveUp = std::chrono::steady_clock::now() + kLiveness;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Holds whoever enters until the test opens it: a device call or a render that hangs.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;

  void enterAndWait() {
    std::unique_lock<std::mutex> guard(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(guard, [this] { return open; });
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, kLiveness, [this] { return entered; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> guard(mutex);
      open = true;
    }
    changed.notify_all();
  }
};

size_t countCalls(const std::vector<SimulatedDevice::Call>& calls, SimulatedDevice::Call call,
                  size_t from = 0) {
  return static_cast<size_t>(
      std::count(calls.begin() + static_cast<long>(from), calls.end(), call));
}

// --- Conversion -------------------------------------------------------------------------

struct ConversionCase {
  float gain;
  float x;
  int16_t expected;
};

TEST(ConvertToPcm16, RoundsTiesToEvenAndClampsAtGainOneAndHalf) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const ConversionCase cases[] = {
      {1.0f, 0.5f, 16384},
      {1.0f, -1.0f, -32600},         // clamp, not -32768
      {1.0f, 0.995f, 32600},         // 32604.16
      {1.0f, 1.0f / 65536.0f, 0},    // 0.5: tie to even
      {1.0f, 3.0f / 65536.0f, 2},    // 1.5: tie to even
      {1.0f, 5.0f / 65536.0f, 2},    // 2.5
      {1.0f, -3.0f / 65536.0f, -2},  // -1.5
      {1.0f, 32599.6f / 32768.0f, 32600},
      {1.0f, -32600.4f / 32768.0f, -32600},
      {1.0f, nan, -32600},      // converts to the most negative integer
      {1.0f, 1.0e10f, -32600},  // beyond 32 bits: the same
      {1.0f, -1.0e10f, -32600},
      {0.5f, 0.5f, 8192},
      {0.5f, 1.0f, 16384},
      {0.5f, 3.0f / 65536.0f, 1},  // 0.75
      {0.5f, 5.0f / 65536.0f, 1},  // 1.25
      {0.5f, 6.0f / 65536.0f, 2},  // 1.5: tie to even
      {0.5f, -1.0f, -16384},
  };
  FpModeGuard guard;
  for (const ConversionCase& c : cases) {
    SoundOutput::SetGain(c.gain);
    int16_t out[2] = {123, 123};
    const float in[2] = {c.x, 0.25f};
    ConvertToPcm16(in, 1, out);
    EXPECT_EQ(out[0], c.expected) << "gain " << c.gain << " x " << c.x;
    EXPECT_EQ(out[1], 123) << "wrote past the count";
  }
  // The same cases in one run per gain, so that most go through the eight-at-a-time path.
  for (const float gain : {1.0f, 0.5f}) {
    SoundOutput::SetGain(gain);
    std::vector<float> in;
    std::vector<int16_t> expected;
    for (int copy = 0; copy < 3; ++copy) {
      for (const ConversionCase& c : cases) {
        if (c.gain != gain) continue;
        in.push_back(c.x);
        expected.push_back(c.expected);
      }
    }
    std::vector<int16_t> out(in.size() + 1, 123);
    ConvertToPcm16(in.data(), static_cast<uint32_t>(in.size()), out.data());
    for (size_t i = 0; i < in.size(); ++i) {
      EXPECT_EQ(out[i], expected[i]) << "gain " << gain << " x " << in[i] << " at " << i;
    }
    EXPECT_EQ(out[in.size()], 123) << "wrote past the count";
  }
  SoundOutput::SetGain(0.5f);
  EXPECT_EQ(SoundOutput::state.scale.load(), 16384.0f);
  SoundOutput::SetGain(1.0f);
  EXPECT_EQ(SoundOutput::state.scale.load(), 32768.0f);
}

// --- A render callback that leaves a trace ------------------------------------------------

// Writes a running sample counter, so the ring shows which rendered sample landed where:
// the n-th sample of the stream converts to n mod kPatternPeriod.
constexpr uint32_t kPatternPeriod = 32000;

struct Recorder {
  std::vector<uint32_t> requests;
  uint32_t nextSample = 0;
  void* contextSeen = nullptr;
  bool badCount = false;
};

void recordingCallback(void* context, StereoSample* buffer, uint32_t frames) {
  auto* r = static_cast<Recorder*>(context);
  r->contextSeen = context;
  r->requests.push_back(frames);
  if (frames % 8 != 0 || frames < 8 || frames > 16376) r->badCount = true;
  for (uint32_t i = 0; i < frames; ++i) {
    buffer[i].left = static_cast<float>(r->nextSample++ % kPatternPeriod) / 32768.0f;
    buffer[i].right = static_cast<float>(r->nextSample++ % kPatternPeriod) / 32768.0f;
  }
}

int16_t ringSample(const SimulatedDevice& device, uint32_t byteOffset) {
  return device.ring()[(byteOffset % kRingBytes) / 2];
}

// Holds the output's lock for a scope, so a failed assertion cannot leave it taken.
struct OutputLock {
  OutputLock() { SoundOutput::Lock(); }
  ~OutputLock() { SoundOutput::Unlock(); }
  OutputLock(const OutputLock&) = delete;
  OutputLock& operator=(const OutputLock&) = delete;
};

class StreamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SoundOutput::Start(recordingCallback, &recorder, &windowStandIn, device));
  }
  void TearDown() override { SoundOutput::Stop(); }

  // Moves the cursor and waits until a pass has seen it and finished.
  void moveCursorAndPass(uint32_t cursor) {
    uint64_t reads = 0;
    {
      OutputLock held;
      device.setCursor(cursor);
      reads = device.cursorReads();
    }
    SoundOutput::Kick();
    EXPECT_TRUE(device.waitForCursorReads(reads)) << "the streaming thread stopped reading";
    // The pass that made that read holds the lock until it is done.
    OutputLock waitForThePass;
  }

  // Ring locks made by passes (the clearing lock at start is not among them).
  std::vector<SimulatedDevice::LockRecord> passLocks() const { return device.locks(); }

  int windowStandIn = 0;
  SimulatedDevice device;
  Recorder recorder;
};

TEST_F(StreamingTest, StartOpensTheDeviceInOrderAndClearsTheRing) {
  {
    OutputLock held;
    const std::vector<Call> calls = device.calls();
    const std::vector<Call> expected = {Call::kCreate,        Call::kSetCooperativeLevel,
                                        Call::kCreatePrimary, Call::kCreateRing,
                                        Call::kSetFormat,     Call::kLock,
                                        Call::kUnlock,        Call::kPlay};
    ASSERT_GE(calls.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), calls.begin()));
    EXPECT_EQ(device.window(), &windowStandIn);
    const WaveFormat f = device.format();
    EXPECT_EQ(f.formatTag, 1);
    EXPECT_EQ(f.channels, 2);
    EXPECT_EQ(f.samplesPerSec, 44100u);
    EXPECT_EQ(f.avgBytesPerSec, 176400u);
    EXPECT_EQ(f.blockAlign, 4);
    EXPECT_EQ(f.bitsPerSample, 16);
    EXPECT_EQ(f.extraSize, 0);
    EXPECT_TRUE(device.playing());
    bool allZero = true;
    for (uint32_t i = 0; i < kRingBytes / 2; ++i) allZero = allZero && device.ring()[i] == 0;
    EXPECT_TRUE(allZero);
    EXPECT_EQ(SoundOutput::state.scale.load(), 32768.0f);
    EXPECT_EQ(SoundOutput::state.bytesWritten, kFirstCycle);
  }
}

TEST_F(StreamingTest, NoMovementOrLessThan32BytesMakesNoCallback) {
  for (uint32_t cursor : {0u, 4u, 31u}) {
    moveCursorAndPass(cursor);
    {
      OutputLock held;
      EXPECT_TRUE(recorder.requests.empty()) << "cursor " << cursor;
      EXPECT_TRUE(passLocks().empty()) << "cursor " << cursor;
    }
  }
  moveCursorAndPass(100);  // rounded down to 96
  moveCursorAndPass(127);  // still 96
  {
    OutputLock held;
    ASSERT_EQ(recorder.requests.size(), 1u);
    EXPECT_EQ(recorder.requests[0], 24u);
    EXPECT_EQ(recorder.contextSeen, &recorder);
    ASSERT_EQ(passLocks().size(), 1u);
    EXPECT_EQ(passLocks()[0].offset, 0u);
    EXPECT_EQ(passLocks()[0].bytes, 96u);
    EXPECT_EQ(SoundOutput::state.writePosition, 96u);
    EXPECT_EQ(SoundOutput::state.bytesWritten, kFirstCycle + 96);
  }
}

TEST_F(StreamingTest, WritesThePlayedPartInOrderAndSplitsAcrossTheWrap) {
  // Around the ring in steps, the last one wrapping past the end.
  const uint32_t cursors[] = {8000, 40000, 65500, 70000 % kRingBytes};
  for (uint32_t c : cursors) moveCursorAndPass(c);
  {
    OutputLock held;
    ASSERT_EQ(recorder.requests.size(), 4u);
    EXPECT_FALSE(recorder.badCount);
    const std::vector<SimulatedDevice::LockRecord> locks = passLocks();
    ASSERT_EQ(locks.size(), 4u);
    // 65500 rounds down to 65472; the wrap then covers 65472..65535 and 0..4447.
    EXPECT_EQ(locks[3].offset, 65472u);
    EXPECT_EQ(locks[3].bytes, 64u + 4448u);
    EXPECT_EQ(recorder.requests[3], (64u + 4448u) / 4);
    // Sample n of the stream sits at byte 2n mod the ring; the wrap's second region has
    // replaced the start of the first cycle.
    bool inOrder = true;
    for (uint32_t byte = 0; byte < kRingBytes && inOrder; byte += 2) {
      const uint32_t sample = byte < 4448 ? (kRingBytes + byte) / 2 : byte / 2;
      inOrder = ringSample(device, byte) == static_cast<int16_t>(sample % kPatternPeriod);
    }
    EXPECT_TRUE(inOrder);
    // The two regions of the wrapping pass: its first 32 samples at the end, the rest at 0.
    const uint32_t firstSampleOfWrap = 65472 / 2;
    EXPECT_EQ(ringSample(device, 65472), static_cast<int16_t>(firstSampleOfWrap % kPatternPeriod));
    EXPECT_EQ(ringSample(device, 65534),
              static_cast<int16_t>((firstSampleOfWrap + 31) % kPatternPeriod));
    EXPECT_EQ(ringSample(device, 0),
              static_cast<int16_t>((firstSampleOfWrap + 32) % kPatternPeriod));
    EXPECT_EQ(ringSample(device, 4446),
              static_cast<int16_t>((firstSampleOfWrap + 32 + 2223) % kPatternPeriod));
    EXPECT_EQ(SoundOutput::state.writePosition, 4448u);
    EXPECT_EQ(SoundOutput::state.bytesWritten, kFirstCycle + 65536 + 4448);
  }
}

TEST_F(StreamingTest, LargestRequestIsOneGranuleShortOfTheRing) {
  moveCursorAndPass(64);
  moveCursorAndPass(32);  // 32 behind the write position: all the way round
  {
    OutputLock held;
    ASSERT_EQ(recorder.requests.size(), 2u);
    EXPECT_EQ(recorder.requests[0], 16u);
    EXPECT_EQ(recorder.requests[1], 16376u);
    EXPECT_FALSE(recorder.badCount);
  }
}

TEST_F(StreamingTest, LostCursorIsRestoredAndRetriedWithoutLeavingTheLock) {
  // While the pass is inside restore(), another thread asks for the lock; it must not get
  // it before that pass's callback has run.
  std::atomic<bool> restoring{false};
  std::atomic<bool> sawCallbackFirst{false};
  std::thread contender;
  size_t callsBefore = 0;
  {
    OutputLock held;
    device.lostCursorReads = 2;
    device.onRestore = [&] {
      if (restoring.exchange(true)) return;
      contender = std::thread([&] {
        OutputLock held;
        sawCallbackFirst = !recorder.requests.empty();
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // room for a faulty release
    };
    device.setCursor(512);
    callsBefore = device.calls().size();
  }
  SoundOutput::Kick();
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (device.restores() < 2 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::yield();
  }
  { OutputLock waitForThePass; }
  contender.join();

  EXPECT_TRUE(sawCallbackFirst);
  {
    OutputLock held;
    EXPECT_EQ(device.restores(), 2u);
    EXPECT_EQ(SoundOutput::LostCount(), 2u);
    ASSERT_EQ(recorder.requests.size(), 1u);
    EXPECT_EQ(recorder.requests[0], 128u);
    std::vector<Call> calls = device.calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<long>(callsBefore));
    const std::vector<Call> expected = {
        Call::kGetPlayCursor, Call::kRestore, Call::kGetPlayCursor, Call::kRestore,
        Call::kGetPlayCursor, Call::kLock,    Call::kUnlock};
    ASSERT_GE(calls.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), calls.begin()));
  }
}

TEST_F(StreamingTest, LostLockSkipsItsBytesAndRetriesFromTheNewCursor) {
  moveCursorAndPass(256);
  {
    OutputLock held;
    device.fillRing(0x5A);
    device.lostLocks = 1;
    // The restore is followed by a fresh cursor read, which sees the cursor moved on.
    device.onRestore = [this] { device.setCursor(1024); };
  }
  moveCursorAndPass(512);
  {
    OutputLock held;
    const std::vector<SimulatedDevice::LockRecord> locks = passLocks();
    ASSERT_EQ(locks.size(), 3u);
    EXPECT_EQ(locks[1].offset, 256u);  // lost
    EXPECT_EQ(locks[1].bytes, 256u);
    EXPECT_EQ(locks[2].offset, 512u);  // the retry starts at the new write position
    EXPECT_EQ(locks[2].bytes, 512u);
    ASSERT_EQ(recorder.requests.size(), 2u);
    EXPECT_EQ(recorder.requests[1], 128u);
    // The skipped bytes keep what they held; the retry's bytes are fresh.
    EXPECT_EQ(ringSample(device, 256), 0x5A5A);
    EXPECT_EQ(ringSample(device, 510), 0x5A5A);
    EXPECT_EQ(ringSample(device, 512), static_cast<int16_t>(128));  // stream sample 128
    EXPECT_EQ(SoundOutput::state.writePosition, 1024u);
    EXPECT_EQ(SoundOutput::state.bytesWritten, kFirstCycle + 1024);
    EXPECT_EQ(SoundOutput::LostCount(), 1u);
  }
}

TEST_F(StreamingTest, FailedLockStillRendersButWritesNothing) {
  {
    OutputLock held;
    device.fillRing(0x11);
    device.lockErrors = true;
  }
  moveCursorAndPass(320);
  {
    OutputLock held;
    ASSERT_EQ(recorder.requests.size(), 1u);
    EXPECT_EQ(recorder.requests[0], 80u);
    EXPECT_EQ(ringSample(device, 0), 0x1111);
    EXPECT_EQ(SoundOutput::state.writePosition, 320u);
    device.lockErrors = false;
  }
}

TEST_F(StreamingTest, FailedCursorReadCountsAsNoMovement) {
  {
    OutputLock held;
    device.cursorErrors = true;
  }
  moveCursorAndPass(4096);
  {
    OutputLock held;
    EXPECT_TRUE(recorder.requests.empty());
    device.cursorErrors = false;
  }
  moveCursorAndPass(4096);
  {
    OutputLock held;
    ASSERT_EQ(recorder.requests.size(), 1u);
    EXPECT_EQ(recorder.requests[0], 1024u);
  }
}

TEST_F(StreamingTest, HoldingTheLockKeepsThePassOut) {
  {
    OutputLock held;
    const uint64_t reads = device.cursorReads();
    device.setCursor(2048);
    SoundOutput::Kick();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // several wake-ups
    EXPECT_EQ(device.cursorReads(), reads);
    EXPECT_TRUE(recorder.requests.empty());
  }
}

TEST_F(StreamingTest, PlayPositionThroughTheFirstCycle) {
  // Before any pass: the zeros of the first cycle are playing.
  {
    OutputLock held;
    device.onlyAnswer = std::this_thread::get_id();
    device.setCursor(1000);
  }
  EXPECT_EQ(SoundOutput::GetPlayPosition(), kFirstCycle + 1000);

  {
    OutputLock held;
    device.onlyAnswer = std::thread::id();
  }
  // Around the ring: the position is the cursor less one ring until it wraps to 0.
  const uint32_t steps[] = {20000, 40000, 60000, 65520};
  for (uint32_t c : steps) {
    moveCursorAndPass(c);
    EXPECT_EQ(SoundOutput::GetPlayPosition(), kFirstCycle + static_cast<int32_t>(c));
  }
  moveCursorAndPass(0);
  EXPECT_EQ(SoundOutput::GetPlayPosition(), 0);  // the first rendered frame is heard now
  moveCursorAndPass(4004);
  EXPECT_EQ(SoundOutput::GetPlayPosition(), 4004);
}

TEST_F(StreamingTest, PlayPositionRepeatsWhenTheThreadHasFallenBehind) {
  moveCursorAndPass(8192);
  ASSERT_EQ(SoundOutput::GetPlayPosition(), kFirstCycle + 8192);
  {
    OutputLock held;
    device.onlyAnswer = std::this_thread::get_id();  // the thread sees no movement now
  }
  const struct {
    uint32_t ahead;
    int32_t expected;
  } cases[] = {
      {16380, kFirstCycle + 8192 + 16380},  // less than 16,384 ahead: follows the cursor
      {16384, kFirstCycle + 8192 + 16380},  // fallen behind: the previous answer again
      {40000, kFirstCycle + 8192 + 16380},
      {100, kFirstCycle + 8192 + 100},
  };
  for (const auto& c : cases) {
    {
      OutputLock held;
      device.setCursor(8192 + c.ahead);
    }
    EXPECT_EQ(SoundOutput::GetPlayPosition(), c.expected) << "ahead " << c.ahead;
  }
  {
    OutputLock held;
    device.onlyAnswer = std::thread::id();
  }
}

TEST_F(StreamingTest, QueriesGiveUpWhileAPassHangsWithTheLock) {
  moveCursorAndPass(8192);
  const int32_t before = SoundOutput::GetPlayPosition();
  {
    OutputLock held;
    device.setCursor(8192 + 4096);  // a query that got the lock would answer 4096 later
  }
  // Another thread holds the lock, as a pass stuck in a device call would.
  Gate stuck;
  std::thread pass([&] {
    OutputLock held;
    stuck.enterAndWait();
  });
  ASSERT_TRUE(stuck.waitEntered());
  std::atomic<bool> answered{false};
  int32_t position = 0;
  bool tookLock = true;
  std::thread query([&] {
    position = SoundOutput::GetPlayPosition();
    tookLock = SoundOutput::TryLock(std::chrono::milliseconds(1));
    if (tookLock) SoundOutput::Unlock();
    answered = true;
  });
  const bool gaveUp = waitFor([&] { return answered.load(); });
  stuck.release();
  pass.join();
  query.join();
  EXPECT_TRUE(gaveUp) << "a query waited for the lock without end";
  EXPECT_EQ(position, before);
  EXPECT_FALSE(tookLock);
  EXPECT_EQ(SoundOutput::GetPlayPosition(), before + 4096);
  EXPECT_TRUE(SoundOutput::TryLock(std::chrono::milliseconds(1)));
  SoundOutput::Unlock();
}

TEST_F(StreamingTest, DeviceThatGoesAwayIsReleasedAndOpenedAgainWhenItIsBack) {
  moveCursorAndPass(8192);
  int32_t written = 0;
  size_t lost = 0;
  {
    OutputLock held;
    written = SoundOutput::state.bytesWritten;
    lost = device.calls().size();
    device.away = true;
  }
  SoundOutput::Kick();
  ASSERT_TRUE(waitFor([] { return SoundOutput::DeviceAway(); }));
  EXPECT_EQ(SoundOutput::AwayCount(), 1u);
  // Attempts to open it again, while it stays away, create nothing to release.
  ASSERT_TRUE(waitFor([&] { return countCalls(device.calls(), Call::kCreate, lost) >= 2; }));
  std::vector<Call> calls = device.calls();
  const std::vector<Call> release = {Call::kGetPlayCursor, Call::kReleaseRing,
                                     Call::kReleasePrimary, Call::kReleaseDevice};
  ASSERT_GE(calls.size(), lost + release.size());
  EXPECT_TRUE(std::equal(release.begin(), release.end(), calls.begin() + static_cast<long>(lost)));
  EXPECT_EQ(countCalls(calls, Call::kCreate, lost), calls.size() - lost - release.size())
      << "a call besides create while the device is away";
  {
    OutputLock held;
    EXPECT_EQ(recorder.requests.size(), 1u) << "rendered while the device was away";
  }

  // Back: the fresh ring plays from 0, opened exactly as Start opens it.
  const size_t beforeReturn = device.calls().size();
  device.setCursor(0);
  device.away = false;
  ASSERT_TRUE(waitFor([] { return !SoundOutput::DeviceAway(); }));
  calls = device.calls();
  const std::vector<Call> reopen = {Call::kCreate,        Call::kSetCooperativeLevel,
                                    Call::kCreatePrimary, Call::kCreateRing,
                                    Call::kSetFormat,     Call::kLock,
                                    Call::kUnlock,        Call::kPlay};
  ASSERT_GE(calls.size(), reopen.size());
  const auto lastCreate = std::find(calls.rbegin(), calls.rend(), Call::kCreate).base() - 1;
  EXPECT_GE(lastCreate - calls.begin(), static_cast<long>(beforeReturn) - 1);
  EXPECT_TRUE(std::equal(reopen.begin(), reopen.end(), lastCreate));
  EXPECT_EQ(SoundOutput::AwayCount(), 1u);
  {
    OutputLock held;
    EXPECT_TRUE(device.playing());
    EXPECT_EQ(SoundOutput::state.writePosition, 0u);
    EXPECT_EQ(SoundOutput::state.bytesWritten, written);
    EXPECT_EQ(ringSample(device, 0), 0);
  }
  // The position carries on from where the stream stood, and so does the song.
  EXPECT_EQ(SoundOutput::GetPlayPosition(), written);
  moveCursorAndPass(4096);
  {
    OutputLock held;
    ASSERT_EQ(recorder.requests.size(), 2u);
    EXPECT_EQ(recorder.requests[1], 1024u);
    EXPECT_EQ(ringSample(device, 0), static_cast<int16_t>(8192 / 2));  // next stream sample
    EXPECT_EQ(SoundOutput::state.bytesWritten, written + 4096);
    EXPECT_EQ(SoundOutput::LostCount(), 0u);
  }
}

// --- Start failures and shutdown ------------------------------------------------------------

void silentCallback(void*, StereoSample* buffer, uint32_t frames) {
  std::memset(buffer, 0, frames * sizeof(StereoSample));
}

TEST(SoundOutputLifecycle, StopReleasesRingPrimaryDeviceOnceEach) {
  SimulatedDevice device;
  ASSERT_TRUE(SoundOutput::Start(silentCallback, nullptr, nullptr, device));
  SoundOutput::Stop();
  EXPECT_FALSE(SoundOutput::state.thread.joinable());
  std::vector<Call> calls = device.calls();
  ASSERT_GE(calls.size(), 3u);
  const std::vector<Call> tail(calls.end() - 3, calls.end());
  EXPECT_EQ(tail,
            (std::vector<Call>{Call::kReleaseRing, Call::kReleasePrimary, Call::kReleaseDevice}));
  SoundOutput::Stop();
  EXPECT_EQ(device.calls().size(), calls.size());  // a second stop releases nothing
  EXPECT_FALSE(device.ringExists());
}

struct FailureCase {
  const char* name;
  void (*arrange)(SimulatedDevice::Failures&);
  std::vector<Call> releases;  // what Stop must release after the failure
};

TEST(SoundOutputLifecycle, FailedStartReleasesWhatItCreated) {
  const FailureCase cases[] = {
      {"device", [](SimulatedDevice::Failures& f) { f.create = true; }, {}},
      {"cooperative level",
       [](SimulatedDevice::Failures& f) { f.cooperativeLevel = true; },
       {Call::kReleaseDevice}},
      {"primary", [](SimulatedDevice::Failures& f) { f.primary = true; }, {Call::kReleaseDevice}},
      {"ring",
       [](SimulatedDevice::Failures& f) { f.ring = true; },
       {Call::kReleasePrimary, Call::kReleaseDevice}},
      {"clearing lock",
       [](SimulatedDevice::Failures& f) { f.clearLock = true; },
       {Call::kReleaseRing, Call::kReleasePrimary, Call::kReleaseDevice}},
      {"clearing unlock",
       [](SimulatedDevice::Failures& f) { f.clearUnlock = true; },
       {Call::kReleaseRing, Call::kReleasePrimary, Call::kReleaseDevice}},
      {"play",
       [](SimulatedDevice::Failures& f) { f.play = true; },
       {Call::kReleaseRing, Call::kReleasePrimary, Call::kReleaseDevice}},
  };
  for (const FailureCase& c : cases) {
    SimulatedDevice device;
    c.arrange(device.fail);
    EXPECT_FALSE(SoundOutput::Start(silentCallback, nullptr, nullptr, device)) << c.name;
    EXPECT_FALSE(SoundOutput::state.thread.joinable()) << c.name;
    std::vector<Call> calls = device.calls();
    std::vector<Call> releases;
    for (Call call : calls) {
      if (call == Call::kReleaseRing || call == Call::kReleasePrimary ||
          call == Call::kReleaseDevice) {
        releases.push_back(call);
      }
    }
    EXPECT_EQ(releases, c.releases) << c.name;
    if (!c.releases.empty()) {
      const std::vector<Call> tail(calls.end() - static_cast<long>(c.releases.size()), calls.end());
      EXPECT_EQ(tail, c.releases) << c.name << ": releases come last";
    }
    SoundOutput::Stop();  // harmless after a failed start
    EXPECT_EQ(device.calls().size(), calls.size()) << c.name;
  }
}

TEST(SoundOutputLifecycle, MissingAlsaDeviceFailsCleanly) {
  AlsaDevice device("q7-no-such-device");
  EXPECT_FALSE(SoundOutput::Start(silentCallback, nullptr, nullptr, device));
  EXPECT_FALSE(SoundOutput::state.thread.joinable());
  SoundOutput::Stop();
}

// The streaming thread joins the processor of its device's own threads, and stays free when
// the device has none; opening a device leaves the caller's processors as they were.
TEST(SoundOutputAffinity, StreamingThreadJoinsTheDevicesThreadsAndTheCallerStaysFree) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int32_t last = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) last = c;
  }
  for (const int32_t cpu : {-1, last}) {
    SimulatedDevice device;
    device.threadsCpu = cpu;
    ASSERT_TRUE(SoundOutput::Start(silentCallback, nullptr, nullptr, device));
    // The thread settles before its first pass.
    ASSERT_TRUE(device.waitForCursorReads(0));
    cpu_set_t got;
    ASSERT_EQ(pthread_getaffinity_np(SoundOutput::state.thread.native_handle(), sizeof got, &got),
              0);
    SoundOutput::Stop();
    if (cpu < 0) {
      EXPECT_TRUE(CPU_EQUAL(&got, &allowed));
    } else {
      EXPECT_EQ(CPU_COUNT(&got), 1);
      EXPECT_TRUE(CPU_ISSET(cpu, &got));
    }
  }
  // ALSA's null device has no threads of its own; a missing one is not opened at all.
  const struct {
    const char* name;
    bool opens;
  } alsaCases[] = {{"null", true}, {"q7-no-such-device", false}};
  for (const auto& c : alsaCases) {
    AlsaDevice device(c.name);
    EXPECT_EQ(device.create(), c.opens) << c.name;
    EXPECT_EQ(device.helperCpu(), -1) << c.name;
    cpu_set_t after;
    ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&after, &allowed)) << c.name;
    device.releaseDevice();
  }
}

TEST(SoundOutputLifecycle, StartWhileRunningIsRefused) {
  SimulatedDevice first;
  SimulatedDevice second;
  ASSERT_TRUE(SoundOutput::Start(silentCallback, nullptr, nullptr, first));
  EXPECT_FALSE(SoundOutput::Start(silentCallback, nullptr, nullptr, second));
  EXPECT_TRUE(second.calls().empty());
  SoundOutput::Stop();
}

TEST(SoundOutputLifecycle, StopWhileTheDeviceIsAwayEndsTheAttempts) {
  SimulatedDevice device;
  ASSERT_TRUE(SoundOutput::Start(silentCallback, nullptr, nullptr, device));
  device.away = true;
  SoundOutput::Kick();
  ASSERT_TRUE(waitFor([&] { return countCalls(device.calls(), Call::kCreate) >= 2; }));
  SoundOutput::Stop();
  EXPECT_FALSE(SoundOutput::state.thread.joinable());
  EXPECT_EQ(SoundOutput::state.threadsAlive.load(), 0);
  const std::vector<Call> calls = device.calls();
  for (Call release : {Call::kReleaseRing, Call::kReleasePrimary, Call::kReleaseDevice}) {
    EXPECT_EQ(countCalls(calls, release), 1u) << "release " << static_cast<int>(release);
  }
  // Past the longest delay between attempts, nothing more has been tried.
  std::this_thread::sleep_for(kLongestReopenDelay + kWakeInterval);
  EXPECT_EQ(device.calls().size(), calls.size());
}

void countingCallback(void* context, StereoSample* buffer, uint32_t frames) {
  static_cast<std::atomic<uint32_t>*>(context)->fetch_add(1);
  std::memset(buffer, 0, frames * sizeof(StereoSample));
}

TEST(SoundOutputLifecycle, RestartWaitsUntilAThreadLeftBehindHasEnded) {
  // The device hangs in a call (restore after a lost cursor) for longer than Stop waits.
  SimulatedDevice hung;
  std::atomic<uint32_t> oldRenders{0};
  Gate gate;
  ASSERT_TRUE(SoundOutput::Start(countingCallback, &oldRenders, nullptr, hung));
  {
    OutputLock held;
    hung.lostCursorReads = 1;
    hung.onRestore = [&] { gate.enterAndWait(); };
    hung.setCursor(4096);  // once the call returns, the pass would render 1024 frames
  }
  SoundOutput::Kick();
  ASSERT_TRUE(gate.waitEntered());
  SoundOutput::Stop();
  EXPECT_FALSE(SoundOutput::state.thread.joinable());
  EXPECT_EQ(SoundOutput::state.threadsAlive.load(), 1) << "the hanging thread was not left behind";
  EXPECT_EQ(countCalls(hung.calls(), Call::kReleaseDevice), 0u) << "released under its thread";

  // No second run beside the first.
  SimulatedDevice next;
  std::atomic<uint32_t> newRenders{0};
  EXPECT_FALSE(SoundOutput::Start(countingCallback, &newRenders, nullptr, next));
  EXPECT_TRUE(next.calls().empty());

  // Once the call returns, the old thread renders nothing more, releases its device and ends.
  gate.release();
  ASSERT_TRUE(waitFor([] { return SoundOutput::state.threadsAlive.load() == 0; }));
  EXPECT_EQ(oldRenders.load(), 0u);
  const std::vector<Call> oldCalls = hung.calls();
  for (Call release : {Call::kReleaseRing, Call::kReleasePrimary, Call::kReleaseDevice}) {
    EXPECT_EQ(countCalls(oldCalls, release), 1u) << "release " << static_cast<int>(release);
  }
  EXPECT_EQ(oldCalls.back(), Call::kReleaseDevice);

  ASSERT_TRUE(SoundOutput::Start(countingCallback, &newRenders, nullptr, next));
  {
    OutputLock held;
    next.setCursor(4096);
  }
  SoundOutput::Kick();
  EXPECT_TRUE(waitFor([&] { return newRenders.load() > 0; }));
  SoundOutput::Stop();
  EXPECT_EQ(oldRenders.load(), 0u);
  EXPECT_EQ(hung.calls().size(), oldCalls.size()) << "the new run used the old device";
}

TEST(SoundOutputPace, ADeviceThatAsksForFramesSetsTheWaitBetweenPasses) {
  using std::chrono::milliseconds;
  struct Case {
    uint32_t periodFrames;
    milliseconds wait;          // while nobody follows the play position
    milliseconds followedWait;  // once somebody does
  };
  const Case cases[] = {
      {0, kWakeInterval, kWakeInterval},           // a plain ring
      {441, kWakeInterval, kWakeInterval},         // 10 ms: never shorter than the ring's pace
      {2646, milliseconds(30), milliseconds(30)},  // a short ALSA period: twice a period
      {5292, milliseconds(60), milliseconds(60)},  // ALSA's usual period
      // Never so long that the device runs dry, nor the followed position stalls.
      {44100, kLongestUnfollowedInterval, kLongestPassInterval},
  };
  EXPECT_EQ(kLongestPassInterval, milliseconds(61));
  EXPECT_EQ(kLongestUnfollowedInterval, milliseconds(123));
  for (const Case& c : cases) {
    SimulatedDevice device;
    device.periodFrames = c.periodFrames;
    EXPECT_EQ(passWait(passInterval(device), false), c.wait) << c.periodFrames;
    EXPECT_EQ(passWait(passInterval(device), true), c.followedWait) << c.periodFrames;
  }
}

TEST(SoundOutputPace, PassesFollowTheDevicesPeriodAndStopStillEndsAtOnce) {
  SimulatedDevice device;
  device.periodFrames = 44100;  // the longest pace
  ASSERT_TRUE(SoundOutput::Start(silentCallback, nullptr, nullptr, device));
  // Some 3 passes; at the followed position's 61 ms it would be 5, at the ring's 21 ms 14, and
  // load only makes fewer.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(device.cursorReads(), 4u);
  EXPECT_GE(device.cursorReads(), 1u);
  // The first position question wakes the thread for a pass at once (the question reads the
  // cursor too), instead of leaving the answers a whole 123 ms wait behind.
  const uint64_t asked = device.cursorReads();
  const auto askedAt = std::chrono::steady_clock::now();
  SoundOutput::GetPlayPosition();
  ASSERT_TRUE(waitFor([&] { return device.cursorReads() >= asked + 2; }));
  EXPECT_LT(std::chrono::steady_clock::now() - askedAt, std::chrono::milliseconds(40));
  // Stop wakes the waiting thread instead of leaving it the rest of its wait.
  SimulatedDevice fresh;
  fresh.periodFrames = 44100;
  SoundOutput::Stop();
  ASSERT_TRUE(SoundOutput::Start(silentCallback, nullptr, nullptr, fresh));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // into its first wait
  const auto before = std::chrono::steady_clock::now();
  SoundOutput::Stop();
  // Left to its pace it would take another 121 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(40));
  EXPECT_EQ(fresh.cursorReads(), 0u) << "no pass before the first period is up";
}

TEST(SoundOutputLifecycle, StopWaitsForARenderInProgress) {
  // The caller closes its player right after Stop: a render that outlasts Stop's time-out
  // must still be over when Stop returns.
  struct SlowRender {
    Gate gate;
    std::atomic<bool> stopReturned{false};
    std::atomic<bool> stopReturnedDuringRender{false};
  } slow;
  auto render = [](void* context, StereoSample* buffer, uint32_t frames) {
    auto* r = static_cast<SlowRender*>(context);
    r->gate.enterAndWait();
    if (r->stopReturned) r->stopReturnedDuringRender = true;
    std::memset(buffer, 0, frames * sizeof(StereoSample));
  };
  SimulatedDevice device;
  ASSERT_TRUE(SoundOutput::Start(render, &slow, nullptr, device));
  {
    OutputLock held;
    device.setCursor(4096);
  }
  SoundOutput::Kick();
  ASSERT_TRUE(slow.gate.waitEntered());
  std::thread stopper([&] {
    SoundOutput::Stop();
    slow.stopReturned = true;
  });
  std::this_thread::sleep_for(kStopTimeout + kWakeInterval * 4);  // past the time-out
  slow.gate.release();
  stopper.join();
  EXPECT_FALSE(slow.stopReturnedDuringRender);
  EXPECT_FALSE(SoundOutput::state.thread.joinable());
  EXPECT_EQ(SoundOutput::state.threadsAlive.load(), 0);
  EXPECT_EQ(countCalls(device.calls(), Call::kReleaseDevice), 1u);
}

}  // namespace
}  // namespace q7
