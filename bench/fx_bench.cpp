// Effect throughput: one block per iteration, reported as time per frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "synth/dsp/fp_mode.h"
#include "synth/dsp/rate.h"
#include "synth/dsp/types.h"
#include "synth/fx/bass_boost.h"
#include "synth/fx/compressor.h"
#include "synth/fx/mod_delay.h"
#include "synth/fx/reverb.h"

namespace q7 {
namespace {

// Frames per block; perFrame divides each iteration's time by this count.
constexpr int kFrames = 128;
constexpr int kSampleRate = 44100;

// A 32-bit linear congruential generator: s = s × 1664525 + 1013904223, wrapping modulo 2^32. The
// top 24 bits over 2^24 give [0, 1), minus 0.5 gives [-0.5, 0.5). Seed 1 gives s = 1015568748, s
// >> 8 = 3967065, so left ≈ 0.2365 − 0.5 = −0.264. Each benchmark passes its own seed and gets a
// fixed block.
std::vector<StereoSample> noiseBlock(uint32_t seed) {
  std::vector<StereoSample> out(kFrames);
  uint32_t s = seed;
  for (StereoSample& f : out) {
    s = s * 1664525u + 1013904223u;
    f.left = static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
    s = s * 1664525u + 1013904223u;
    f.right = static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
  }
  return out;
}

// kIsIterationInvariantRate multiplies kFrames by the iteration count before dividing by time;
// kInvert turns frames per second into seconds per frame.
void perFrame(benchmark::State& state) {
  state.counters["per_frame"] = benchmark::Counter(
      kFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_BassBoost(benchmark::State& state) {
  const RateConstants rate = rateConstantsFor(kSampleRate);
  FpModeGuard fp;
  BassBoost boost{};
  boost.set(96.0f, rate);
  const std::vector<StereoSample> source = noiseBlock(1);
  std::vector<StereoSample> buffer = source;
  for (auto _ : state) {
    buffer = source;  // keep the signal from running away through repeated boosting
    boost.render(buffer.data(), kFrames);
    benchmark::DoNotOptimize(buffer.data());
  }
  perFrame(state);
}
BENCHMARK(BM_BassBoost);

void BM_Chorus(benchmark::State& state) {
  const RateConstants rate = rateConstantsFor(kSampleRate);
  FpModeGuard fp;
  // The effect is built with make_unique and reached through a reference, so the body reads as if
  // it used a local.
  auto owned = std::make_unique<ModDelay<kChorusRingFrames>>();
  ModDelay<kChorusRingFrames>& chorus = *owned;
  chorus.reset();
  const float p[7] = {100.0f, 80.0f, 20.0f, 30.0f, 64.0f, 64.0f, 90.0f};
  chorus.set(p, rate);
  const std::vector<StereoSample> source = noiseBlock(2);
  std::vector<StereoSample> buffer = source;
  for (auto _ : state) {
    buffer = source;
    chorus.renderChorus(buffer.data(), kFrames);
    benchmark::DoNotOptimize(buffer.data());
  }
  perFrame(state);
}
BENCHMARK(BM_Chorus);

void BM_Delay(benchmark::State& state) {
  const RateConstants rate = rateConstantsFor(kSampleRate);
  FpModeGuard fp;
  auto owned = std::make_unique<ModDelay<kDelayRingFrames>>();
  ModDelay<kDelayRingFrames>& delay = *owned;
  delay.reset();
  const float p[7] = {100.0f, 90.0f, 40.0f, 60.0f, 20.0f, 10.0f, 64.0f};
  delay.set(p, rate);
  const std::vector<StereoSample> source = noiseBlock(3);
  // The delay takes a mono bus, here the source's left channel, and writes a stereo mix.
  std::vector<float> bus(kFrames);
  for (int i = 0; i < kFrames; ++i) bus[i] = source[i].left;
  std::vector<StereoSample> mix(kFrames);
  for (auto _ : state) {
    delay.renderDelay(bus.data(), mix.data(), kFrames);
    benchmark::DoNotOptimize(mix.data());
    benchmark::ClobberMemory();
    // Zeroing mix runs inside the timed loop, so its cost is part of the figure, and every block
    // starts from silence like the first one.
    std::fill(mix.begin(), mix.end(), StereoSample{0.0f, 0.0f});
  }
  perFrame(state);
}
BENCHMARK(BM_Delay);

// Argument: detector selection, 0 peak linked, 1 RMS linked, 2 peak independent, 3 RMS
// independent.
void BM_Compressor(benchmark::State& state) {
  FpModeGuard fp;
  auto comp = std::make_unique<Compressor>();
  comp->init();
  const int detector = static_cast<int>(state.range(0));
  // p[0] = 1 + (detector & 1) and p[1] = detector >> 1. Detector 3 gives p[0] = 2, p[1] = 1;
  // detector 0 gives 1 and 0. By the labels above, p[0] picks peak or RMS and p[1] linked or
  // independent.
  const float p[9] = {static_cast<float>(1 + (detector & 1)),
                      static_cast<float>(detector >> 1),
                      0.0f,
                      5.0f,
                      40.0f,
                      80.0f,
                      30.0f,
                      60.0f,
                      70.0f};
  comp->set(p);
  const std::vector<StereoSample> source = noiseBlock(4);
  std::vector<StereoSample> buffer = source;
  for (auto _ : state) {
    buffer = source;
    comp->render(buffer.data(), kFrames);
    benchmark::DoNotOptimize(buffer.data());
  }
  perFrame(state);
}
// Runs detectors 0 through 3.
BENCHMARK(BM_Compressor)->DenseRange(0, 3);

// Same mono-bus and stereo-mix layout as the delay, with mix zeroed after each block.
void BM_Reverb(benchmark::State& state) {
  const RateConstants rate = rateConstantsFor(kSampleRate);
  FpModeGuard fp;
  auto reverb = std::make_unique<Reverb>();
  reverb->init();
  const float p[4] = {100.0f, 90.0f, 20.0f, 100.0f};
  reverb->set(p, rate);
  const std::vector<StereoSample> source = noiseBlock(5);
  std::vector<float> bus(kFrames);
  for (int i = 0; i < kFrames; ++i) bus[i] = source[i].left;
  std::vector<StereoSample> mix(kFrames);
  for (auto _ : state) {
    reverb->render(bus.data(), mix.data(), kFrames);
    benchmark::DoNotOptimize(mix.data());
    benchmark::ClobberMemory();
    std::fill(mix.begin(), mix.end(), StereoSample{0.0f, 0.0f});
  }
  perFrame(state);
}
BENCHMARK(BM_Reverb);

}  // namespace
}  // namespace q7
