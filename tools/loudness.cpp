// Loudness measurement of rendered output.
#include "tools/loudness.h"

#include <cmath>
#include <cstdio>

#include "audio/pcm16.h"
#include "synth/dsp/fp_mode.h"
#include "synth/dsp/math.h"

namespace q7 {

namespace {
constexpr unsigned kChannels = 2;
// Pieces that may wait for the worker before add blocks: bounds the memory a fast render
// can run ahead with.
constexpr size_t kMaxPendingPieces = 256;

double toDb(double linear) { return linear > 0 ? 20.0 * std::log10(linear) : -HUGE_VAL; }
}  // namespace

LoudnessMeter::LoudnessMeter(int32_t sampleRate, bool truePeak) : truePeak_(truePeak) {
  const int mode = EBUR128_MODE_I | EBUR128_MODE_LRA | (truePeak ? EBUR128_MODE_TRUE_PEAK : 0);
  state_ = ebur128_init(kChannels, static_cast<unsigned long>(sampleRate), mode);
  if (state_ != nullptr) worker_ = std::thread([this] { measure(); });
}

LoudnessMeter::~LoudnessMeter() {
  finish();
  if (state_ != nullptr) ebur128_destroy(&state_);
}

void LoudnessMeter::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finishing_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void LoudnessMeter::measure() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return finishing_ || !pending_.empty(); });
    if (pending_.empty()) return;  // finishing, and everything is measured
    std::vector<float> piece = std::move(pending_.front());
    pending_.pop_front();
    busy_ = true;
    lock.unlock();
    changed_.notify_all();  // room for add
    ebur128_add_frames_float(state_, piece.data(), piece.size() / kChannels);
    tally(piece.data(), piece.size());
    lock.lock();
    busy_ = false;
    changed_.notify_all();  // figures may be waiting
  }
}

void LoudnessMeter::add(const StereoSample* frames, size_t count) {
  if (state_ == nullptr) return;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return pending_.size() < kMaxPendingPieces; });
    pending_.emplace_back(&frames[0].left, &frames[0].left + kChannels * count);
  }
  changed_.notify_all();
}

void LoudnessMeter::tally(const float* samples, size_t count) {
  FpModeGuard fp;  // the clamp count converts exactly as the sound output does
  // Widening is exact and keeps the order, so the float maximum is the double one; a NaN
  // never wins, as with fmax.
  float peak = 0.0f;
  uint64_t clamped = 0;
  for (size_t i = 0; i < count; ++i) {
    const float a = std::fabs(samples[i]);
    peak = a > peak ? a : peak;
    const int32_t v = toInt(samples[i] * kPcmScale);
    clamped += (v >= kPcmLimit || v <= -kPcmLimit) ? 1 : 0;
  }
  samplePeak_ = std::fmax(samplePeak_, static_cast<double>(peak));
  clamped_ += clamped;
}

LoudnessFigures LoudnessMeter::figures() {
  // Holding the lock once everything is measured keeps the worker off the state meanwhile.
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return pending_.empty() && !busy_; });
  LoudnessFigures f;
  f.samplePeakDbfs = toDb(samplePeak_);
  f.clampedSamples = clamped_;
  if (state_ == nullptr) return f;
  ebur128_loudness_global(state_, &f.integratedLufs);
  ebur128_loudness_range(state_, &f.rangeLu);
  if (!truePeak_) return f;
  f.hasTruePeak = true;
  double peak = 0;
  for (unsigned c = 0; c < kChannels; ++c) {
    double channelPeak = 0;
    ebur128_true_peak(state_, c, &channelPeak);
    peak = std::fmax(peak, channelPeak);
  }
  f.truePeakDbtp = toDb(peak);
  return f;
}

std::string describeLoudness(const LoudnessFigures& f) {
  char truePeak[64] = "";
  if (f.hasTruePeak) {
    std::snprintf(truePeak, sizeof truePeak, "true peak %.1f dBTP, ", f.truePeakDbtp);
  }
  char line[256];
  std::snprintf(line, sizeof line,
                "loudness: %.1f LUFS integrated, range %.1f LU, %ssample peak %.1f dBFS, %llu "
                "samples at the 16-bit clamp",
                f.integratedLufs, f.rangeLu, truePeak, f.samplePeakDbfs,
                static_cast<unsigned long long>(f.clampedSamples));
  return line;
}

}  // namespace q7
