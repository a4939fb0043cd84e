// Voice: parameter update, note-on resets, control tick and block render.
#include "synth/voice.h"

#include <cmath>
#include <cstring>

#include "synth/dsp/lanes.h"
#include "synth/dsp/math.h"
#include "synth/dsp/rate.h"
#include "synth/modes.h"
#include "synth/params.h"
#include "synth/voice_rows.h"

namespace q7 {

namespace {
constexpr int kResetNone = 0;
constexpr int kResetFull = 2;
constexpr int32_t kOscillatorModeMask = 7;
}  // namespace

void Voice::init() {
  for (int i = 0; i < 3; ++i) oscillators[i].init(i);
  for (Filter& f : filters) f.init();
  for (Envelope& e : envelopes) e.init();
  for (Lfo& l : lfos) l.init();
  distortion.init();
  dcFilter.init();
}

void Voice::set(const float* p, const RateConstants& rate) {
  transpose = p[patch::kTranspose] - 64.0f;
  for (Oscillator& o : oscillators) o.note = static_cast<float>(note) + transpose;
  filterRouting = toInt(p[patch::kFilterRouting]);
  resetMode = toInt(p[patch::kResetMode]);

  const float x = p[patch::kPan] / 128.0f;
  panLeft = std::sqrt(1.0f - x);
  panRight = std::sqrt(x);

  const float balance = (p[patch::kFilterBalance] - 64.0f) / 64.0f;
  if (toInt(p[patch::kFilterBalance] - 64.0f) >= 0) {
    filter1Gain = 1.0f - balance;
    filter2Gain = 1.0f;
  } else {
    filter1Gain = 1.0f;
    filter2Gain = 1.0f + balance;
  }

  oscillators[0].set(p + patch::kOsc1, rate);
  oscillators[1].set(p + patch::kOsc2, rate);
  oscillators[2].set(p + patch::kOsc3, rate);
  envelopes[0].set(p + patch::kEnv1);
  envelopes[1].set(p + patch::kEnv2);
  filters[0].set(p + patch::kFilter1, rate);
  filters[1].set(p + patch::kFilter2, rate);
  lfos[0].set(p + patch::kLfo1);
  lfos[1].set(p + patch::kLfo2);
  distortion.set(p + patch::kDistortion, rate);
}

void Voice::noteOn(int32_t k, int32_t v, const RateConstants& rate) {
  note = k;
  for (Oscillator& o : oscillators) o.note = static_cast<float>(k) + transpose;
  velocity = static_cast<float>(v);
  gate = 1;
  for (Envelope& e : envelopes) e.state = Envelope::Attack;
  if (resetMode != kResetNone) {
    for (Oscillator& o : oscillators) o.phase = 0;
  }
  if (resetMode == kResetFull) {
    for (Envelope& e : envelopes) e.level = 0.0f;
    amplitude = 0.0f;
    for (int i = 0; i < 3; ++i) oscillators[i].init(i);
    for (Filter& f : filters) f.init();
    distortion.init();
  }
  for (Oscillator& o : oscillators) o.updatePitch(rate);
  for (Lfo& l : lfos) l.keyOn();
  dcFilter.init();
}

void Voice::noteOff() { gate = 0; }

void Voice::tick(const RateConstants& rate, const float* lfoSines) {
  envelopes[0].tick(gate);
  envelopes[1].tick(gate);
  lfos[0].tick(lfoSines[0]);
  lfos[1].tick(lfoSines[1]);
  amplitudeStep = (envelopes[0].output / 128.0f - amplitude) * rate.blockReciprocal;
}

void Voice::renderSource(float* w, int n, const StereoSample* auxA, const StereoSample* auxB) {
  for (int i = 0; i < n; ++i) w[i] = 0.0f;
  for (Oscillator& o : oscillators) o.render(w, n, auxA, auxB);
}

void Voice::mixFilters(float* w, const float* w2, int n) const {
  const float g1 = filter1Gain, g2 = filter2Gain;
  for (int i = 0; i < n; ++i) w[i] = w[i] * g1 + w2[i] * g2;
}

void Voice::addToChannel(const float* w, StereoSample* out, int n) {
  float amp = amplitude;
  const float step = amplitudeStep;
  const float left = panLeft, right = panRight;
  for (int i = 0; i < n; ++i) {
    float toLeft, toRight;
    panStep(w[i], amp, step, left, right, toLeft, toRight);
    out[i].left += toLeft;
    out[i].right += toRight;
  }
  amplitude = amp;
}

uint32_t Voice::auxBusesRead() const {
  uint32_t buses = 0;
  for (const Oscillator& o : oscillators) {
    const int32_t mode = o.mode & kOscillatorModeMask;
    if (mode == kOscAuxA) buses |= kAuxBusA;
    if (mode == kOscAuxB) buses |= kAuxBusB;
  }
  return buses;
}

void Voice::render(const VoiceIo& io, int n) {
  float* w = io.w;
  float* w2 = io.w2;
  renderSource(w, n, io.auxA, io.auxB);
  if (filterRouting == kRoutingParallel) {
    filters[1].render(w, w2, n);
    filters[0].render(w, w, n);
    mixFilters(w, w2, n);
  } else if (filterRouting == kRoutingFilter1Only) {
    filters[0].render(w, w, n);
  } else {
    filters[0].render(w, w, n);
    filters[1].render(w, w, n);
  }
  distortion.renderMono(w, n);
  dcFilter.render(w, w, n, io.dcPole);
  addToChannel(w, io.out, n);
}

namespace {

// The DC filter, ramp and panning of render for K vectors of a group whose signals are
// interleaved lanes, x[i * stride + c] for column c: each lane takes the DC filter's step and
// panStep and leaves the two addends as frame i of its row rows[c]. The states stay in
// registers through the block, and the DC recursion hides in the panning's work.
template <typename L, int K>
[[gnu::always_inline]] inline void dcPanLanes(Voice* const* voices, int count, const float* x,
                                              int stride, float (*rows)[2 * kMaxBlockFrames],
                                              int n, float dcPole) {
  using V = typename L::Vector;
  constexpr int W = sizeof(V) / sizeof(float);
  V amp[K], step[K], left[K], right[K], x1[K], y1[K];
  for (int j = 0; j < K; ++j) amp[j] = step[j] = left[j] = right[j] = x1[j] = y1[j] = V{};
  eachLane<W>(count, [&](int j, int l, int lane) {
    const Voice& v = *voices[lane];
    amp[j][l] = v.amplitude;
    step[j][l] = v.amplitudeStep;
    left[j][l] = v.panLeft;
    right[j][l] = v.panRight;
    x1[j][l] = v.dcFilter.prevInput;
    y1[j][l] = v.dcFilter.prevOutput;
  });
  for (int i = 0; i < n; ++i) {
    const float* row = x + i * stride;
    for (int j = 0; j < K; ++j) {
      V in;
      std::memcpy(&in, row + j * W, sizeof in);
      advanceDc(in, x1[j], y1[j], dcPole);
      V addLeft, addRight;
      panStep(y1[j], amp[j], step[j], left[j], right[j], addLeft, addRight);
      float l[W], r[W];
      std::memcpy(l, &addLeft, sizeof l);
      std::memcpy(r, &addRight, sizeof r);
      // Padding lanes have no row.
      const int lanes = count - j * W < W ? count - j * W : W;
      for (int c = 0; c < lanes; ++c) {
        const float frame[2] = {l[c], r[c]};
        std::memcpy(rows[j * W + c] + 2 * i, frame, sizeof frame);
      }
    }
  }
  eachLane<W>(count, [&](int j, int l, int lane) {
    Voice& v = *voices[lane];
    v.amplitude = amp[j][l];
    v.dcFilter.prevInput = x1[j][l];
    v.dcFilter.prevOutput = y1[j][l];
  });
}

using DcPanKernel = void (*)(Voice* const* voices, int count, const float* x, int stride,
                             float (*rows)[2 * kMaxBlockFrames], int n, float dcPole);
template <int K>
void dcPanNarrow(Voice* const* v, int count, const float* x, int stride,
                 float (*rows)[2 * kMaxBlockFrames], int n, float dcPole) {
  dcPanLanes<NarrowLanes, K>(v, count, x, stride, rows, n, dcPole);
}
template <int K>
[[gnu::target("avx2")]] void dcPanWide(Voice* const* v, int count, const float* x, int stride,
                                       float (*rows)[2 * kMaxBlockFrames], int n, float dcPole) {
  dcPanLanes<WideLanes, K>(v, count, x, stride, rows, n, dcPole);
}
template <int K>
[[Q7_WIDEST_LANES]] void dcPanWidest(Voice* const* v, int count, const float* x, int stride,
                                     float (*rows)[2 * kMaxBlockFrames], int n, float dcPole) {
  dcPanLanes<WidestLanes, K>(v, count, x, stride, rows, n, dcPole);
}
static_assert(kKernelVectors == 4, "one kernel per vector count");
constexpr DcPanKernel kDcPanKernels[kLaneTiers][kKernelVectors] = {
    {dcPanNarrow<1>, dcPanNarrow<2>, dcPanNarrow<3>, dcPanNarrow<4>},
    {dcPanWide<1>, dcPanWide<2>, dcPanWide<3>, dcPanWide<4>},
    {dcPanWidest<1>, dcPanWidest<2>, dcPanWidest<3>, dcPanWidest<4>}};

// dcPanLanes over the whole group, at most kKernelVectors vectors a pass.
void dcAndPanLanes(Voice* const* voices, int count, const float* x, int stride,
                   float (*rows)[2 * kMaxBlockFrames], int n, float dcPole) {
  const int tier = static_cast<int>(laneTier);
  const int width = kLanesAt[tier];
  const int perPass = width * kKernelVectors;
  for (int first = 0; first < count; first += perPass) {
    const int lanes = count - first < perPass ? count - first : perPass;
    kDcPanKernels[tier][(lanes + width - 1) / width - 1](voices + first, lanes, x + first, stride,
                                                        rows + first, n, dcPole);
  }
}

// The general way after the oscillators: the filters of every voice side by side, then the
// distortions, then the DC filters and panning, each stage in a loop of its own. Voice j works
// in work[j] and pans into panned[j].
void renderVoiceColumns(Voice* const* voices, const float* const* signals, int count,
                        float (*work)[2][kMaxBlockFrames], float (*panned)[2 * kMaxBlockFrames],
                        float* scratch, int n, float dcPole) {
  FilterLane first[2 * kVoiceLanes] = {};
  FilterLane second[kVoiceLanes] = {};
  int firstCount = 0, secondCount = 0;
  for (int j = 0; j < count; ++j) {
    Voice& v = *voices[j];
    float* w = work[j][0];
    float* w2 = work[j][1];
    // Filter 2 of a parallel voice reads W in the same group in which filter 1 rewrites it;
    // the group reads every input before it writes any output.
    if (v.filterRouting == kRoutingParallel) first[firstCount++] = {&v.filters[1], w, w2};
    first[firstCount++] = {&v.filters[0], w, w};
    if (v.filterRouting != kRoutingParallel && v.filterRouting != kRoutingFilter1Only) {
      second[secondCount++] = {&v.filters[1], w, w};
    }
  }
  renderFilterSeries(first, firstCount, second, secondCount, n, scratch);
  // A distortion in a filter mode is one more filter on W, so those run side by side too.
  FilterLane shaping[kVoiceLanes] = {};
  int shapingCount = 0;
  for (int j = 0; j < count; ++j) {
    Voice& v = *voices[j];
    float* w = work[j][0];
    if (v.filterRouting == kRoutingParallel) v.mixFilters(w, work[j][1], n);
    const int32_t mode = v.distortion.mode;
    if (mode >= kDistortionFirstFilter && mode <= kDistortionLastFilter) {
      shaping[shapingCount++] = {&v.distortion.filterLeft, w, w};
    } else {
      v.distortion.renderMono(w, n);
    }
  }
  renderFilterLanes(shaping, shapingCount, n, scratch);
  const int stride = roundUpToLanes(count);
  interleaveLanes(signals, count, stride, scratch, stride, n);
  dcAndPanLanes(voices, count, scratch, stride, panned, n, dcPole);
}

}  // namespace

void renderVoiceGroup(Voice* all, VoiceLanes& lanes, const int* indices, int count, int n,
                      float dcPole, const StereoSample* auxA, const StereoSample* auxB) {
  Voice* voices[kVoiceLanes] = {};
  const float* signals[kVoiceLanes] = {};
  for (int j = 0; j < count; ++j) {
    Voice& v = all[indices[j]];
    v.renderSource(lanes.work[j][0], n, auxA, auxB);
    voices[j] = &v;
    signals[j] = lanes.work[j][0];
    lanes.lane[indices[j]] = j;
  }
  // The row loop takes a row of voices at a time. Each voice is on its own until the channels
  // add the rows, so the group may be cut anywhere; from the first row the loop does not take,
  // the rest of the group goes the general way.
  int done = 0;
  while (done < count) {
    const int row = count - done < kRowVoices ? count - done : kRowVoices;
    if (!renderVoiceRows(voices + done, signals + done, row, lanes.panned + done, n, dcPole,
                         lanes.interleaved)) {
      break;
    }
    done += row;
  }
  if (done == count) return;
  renderVoiceColumns(voices + done, signals + done, count - done, lanes.work + done,
                     lanes.panned + done, lanes.interleaved, n, dcPole);
}

void addVoiceLanes(const VoiceLanes& lanes, const int* indices, int count, StereoSample* out,
                   int n) {
  if (count == 0) return;
  const float* rows[kVoiceLanes];
  for (int k = 0; k < count; ++k) rows[k] = lanes.panned[lanes.lane[indices[k]]];
  // Every output float takes its voices' addends in voice order.
  addRows(rows, count, &out[0].left, 2 * n);
}

}  // namespace q7
