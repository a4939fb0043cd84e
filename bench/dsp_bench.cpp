// Per-sample cost of the voice DSP modules: oscillator, filter and distortion modes, DC filter.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "synth/dsp/dc_filter.h"
#include "synth/dsp/distortion.h"
#include "synth/dsp/filter.h"
#include "synth/dsp/fp_mode.h"
#include "synth/dsp/oscillator.h"
#include "synth/dsp/rate.h"
#include "synth/dsp/types.h"

namespace {

// Block length of every benchmark in this file; each stack buffer below holds one block, or two
// for the interleaved stereo cases.
constexpr int kFrames = 128;

void reportPerSample(benchmark::State& state, int samplesPerIteration) {
  const double samples = static_cast<double>(state.iterations()) * samplesPerIteration;
  state.SetItemsProcessed(static_cast<int64_t>(samples));
  state.counters["per_sample"] =
      benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A slow sine plus a fast one, peaking at no more than 0.9 in magnitude, so the input stays within
// full scale and is the same on every run.
void fillSignal(float* x, int n) {
  for (int i = 0; i < n; ++i) {
    x[i] = 0.7f * std::sin(0.031f * static_cast<float>(i)) +
           0.2f * std::sin(0.47f * static_cast<float>(i));
  }
}

// The oscillator mode comes from the benchmark argument in p[0]; the other five parameters stay
// fixed so modes differ only in that value.
void BM_Oscillator(benchmark::State& state) {
  const q7::RateConstants rate = q7::rateConstantsFor(44100);
  // The guard lives for the whole function, so setup and the timed loop both run under it.
  q7::FpModeGuard fp;
  q7::Oscillator osc;
  osc.init(0);
  osc.note = 57.0f;
  const float p[6] = {static_cast<float>(state.range(0)), 0, 64, 70, 40, 100};
  osc.set(p, rate);
  q7::StereoSample bus[kFrames] = {};
  float x[kFrames];
  fillSignal(x, kFrames);
  float w[kFrames];
  for (auto _ : state) {
    // A fresh buffer each block, as the voice gives it; FM reads it as its modulator.
    for (int i = 0; i < kFrames; ++i) w[i] = x[i];
    osc.render(w, kFrames, bus, bus);
    // DoNotOptimize and ClobberMemory keep the compiler from dropping a render whose output
    // nothing else reads.
    benchmark::DoNotOptimize(w);
    benchmark::ClobberMemory();
  }
  reportPerSample(state, kFrames);
}
// One run per mode, 0 through 7.
BENCHMARK(BM_Oscillator)->DenseRange(0, 7)->ArgName("mode");

// Input x and output y are separate buffers, so x needs no refill between blocks; the filter's own
// state carries over from one iteration to the next.
void BM_Filter(benchmark::State& state) {
  const q7::RateConstants rate = q7::rateConstantsFor(44100);
  q7::FpModeGuard fp;
  q7::Filter filter;
  filter.init();
  const float p[3] = {static_cast<float>(state.range(0)), 80, 70};
  filter.set(p, rate);
  float x[kFrames];
  fillSignal(x, kFrames);
  float y[kFrames];
  for (auto _ : state) {
    filter.render(x, y, kFrames);
    benchmark::DoNotOptimize(y);
    benchmark::ClobberMemory();
  }
  reportPerSample(state, kFrames);
}
BENCHMARK(BM_Filter)->DenseRange(0, 7)->ArgName("mode");

// renderMono works in place, so w is reloaded from x each block; otherwise each block would
// distort the previous block's output.
void BM_DistortionMono(benchmark::State& state) {
  const q7::RateConstants rate = q7::rateConstantsFor(44100);
  q7::FpModeGuard fp;
  q7::Distortion dist;
  dist.init();
  const float p[4] = {static_cast<float>(state.range(0)), 50, 90, 70};
  dist.set(p, rate);
  float x[kFrames];
  fillSignal(x, kFrames);
  float w[kFrames];
  for (auto _ : state) {
    for (int i = 0; i < kFrames; ++i) w[i] = x[i];
    dist.renderMono(w, kFrames);
    benchmark::DoNotOptimize(w);
    benchmark::ClobberMemory();
  }
  reportPerSample(state, kFrames);
}
BENCHMARK(BM_DistortionMono)->DenseRange(0, 11)->ArgName("mode");

// x supplies 2 × kFrames values, paired into left and right. The report counts each stereo frame
// as two samples, so the figure compares with the mono one.
void BM_DistortionStereo(benchmark::State& state) {
  const q7::RateConstants rate = q7::rateConstantsFor(44100);
  q7::FpModeGuard fp;
  q7::Distortion dist;
  dist.init();
  const float p[4] = {static_cast<float>(state.range(0)), 50, 90, 70};
  dist.set(p, rate);
  float x[2 * kFrames];
  fillSignal(x, 2 * kFrames);
  q7::StereoSample b[kFrames];
  for (auto _ : state) {
    for (int i = 0; i < kFrames; ++i) b[i] = {x[2 * i], x[2 * i + 1]};
    dist.renderStereo(b, kFrames);
    benchmark::DoNotOptimize(b);
    benchmark::ClobberMemory();
  }
  reportPerSample(state, 2 * kFrames);
}
BENCHMARK(BM_DistortionStereo)->DenseRange(0, 11)->ArgName("mode");

// The pole is the one rateConstantsFor derives for 44100 Hz, the rate every benchmark here uses.
void BM_DcFilter(benchmark::State& state) {
  const q7::RateConstants rate = q7::rateConstantsFor(44100);
  q7::FpModeGuard fp;
  q7::DcFilter dc;
  dc.init();
  float x[kFrames];
  fillSignal(x, kFrames);
  float y[kFrames];
  for (auto _ : state) {
    dc.render(x, y, kFrames, rate.dcPole);
    benchmark::DoNotOptimize(y);
    benchmark::ClobberMemory();
  }
  reportPerSample(state, kFrames);
}
BENCHMARK(BM_DcFilter);

// b is filled once, before the loop, because render writes into y and leaves b untouched. The
// report counts frames, not channel samples.
void BM_StereoDcFilter(benchmark::State& state) {
  const q7::RateConstants rate = q7::rateConstantsFor(44100);
  q7::FpModeGuard fp;
  q7::StereoDcFilter dc;
  dc.init();
  float x[2 * kFrames];
  fillSignal(x, 2 * kFrames);
  q7::StereoSample b[kFrames];
  for (int i = 0; i < kFrames; ++i) b[i] = {x[2 * i], x[2 * i + 1]};
  q7::StereoSample y[kFrames];
  for (auto _ : state) {
    dc.render(b, y, kFrames, rate.dcPole);
    benchmark::DoNotOptimize(y);
    benchmark::ClobberMemory();
  }
  reportPerSample(state, kFrames);
}
BENCHMARK(BM_StereoDcFilter);

// The strips' DC filters side by side, a level of state.range(0) channels in place: the time
// per frame of the whole level, which the recursion's latency sets.
void BM_StereoDcLanes(benchmark::State& state) {
  const q7::RateConstants rate = q7::rateConstantsFor(44100);
  q7::FpModeGuard fp;
  const int count = static_cast<int>(state.range(0));
  // The vectors own the filters and blocks; f and b hold pointers to them in the form
  // renderStereoDcLanes takes, and stay valid because neither vector is resized afterwards.
  std::vector<q7::StereoDcFilter> filters(count);
  std::vector<std::vector<q7::StereoSample>> blocks(count, std::vector<q7::StereoSample>(kFrames));
  std::vector<q7::StereoDcFilter*> f(count);
  std::vector<q7::StereoSample*> b(count);
  float x[2 * kFrames];
  fillSignal(x, 2 * kFrames);
  for (int c = 0; c < count; ++c) {
    filters[c].init();
    f[c] = &filters[c];
    b[c] = blocks[c].data();
  }
  for (auto _ : state) {
    // Copies the 2 × kFrames floats of x into each channel's block before every render, because
    // the lanes filter in place.
    for (int c = 0; c < count; ++c) std::memcpy(b[c], x, sizeof x);
    q7::renderStereoDcLanes(f.data(), b.data(), count, kFrames, rate.dcPole);
    benchmark::ClobberMemory();
  }
  reportPerSample(state, kFrames);
}
// One, two and eight channels per level.
BENCHMARK(BM_StereoDcLanes)->Arg(1)->Arg(2)->Arg(8)->ArgName("channels");

}  // namespace
