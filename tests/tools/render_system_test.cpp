// System tests of the synth through `q7 render`: pitch, waveform, level, filters, distortion,
// effects and speech, measured from the raw float output of small modules.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "player/module_writer.h"
#include "synth/params.h"
#include "tests/synth/test_patches.h"
#include "tests/tools/tool_test_util.h"

namespace q7 {
namespace {

using testing::basicPatch;
using testing::openGlobals;
using testing::readWav;
using testing::runQ7;
using testing::ScratchDir;
using testing::writeBytes;
using Bytes = std::vector<uint8_t>;
using Signal = std::vector<double>;
using Complex = std::complex<double>;

constexpr double kRate = 44100.0;
constexpr uint32_t kBlock = 128;
// 441 ticks per quarter at 1.28 s per quarter: a tick lasts exactly one 128-frame block, so
// every event lands on a block boundary and takes effect in the block that starts there.
constexpr uint32_t kTicksPerQuarter = 441;
constexpr uint32_t kTempo = 1280000;
constexpr double kPi = 3.14159265358979323846;
constexpr double kGuard = 3.814697265625e-06;  // 2^-18, added by every voice to both sides
const double kDcPole = static_cast<double>(1.0f - 126.0f / 44100.0f);
constexpr double kLowCutPole = 1.0 - 1.0 / 16384.0;  // master low cut byte 0
constexpr double kLowCutCoef = 1.0 / 16384.0;
const double kPan = std::sqrt(0.5);  // equal power at the centre
// Envelope 1 of the basic patch holds level 127 at amplify 127: the voice gain is
// 127 * (127/128) / 128 once the first two blocks have ramped up to it.
constexpr double kSustainGain = 127.0 * 127.0 / 16384.0;
constexpr double kBaseHz = 130.81279;  // pitch 60
constexpr double kSilence = 1e-6;

size_t frames(double seconds) {
  return static_cast<size_t>(std::lround(seconds * kRate));
}
double pitchHz(double pitch) {
  return kBaseHz * std::pow(2.0, (pitch - 60.0) / 12.0);
}
// A channel's volume, send and aux gains: byte / 128 * 0.6 in single precision.
double channelGain(int byte) {
  return static_cast<double>(static_cast<float>(byte) / 128.0f * 0.6f);
}

// ---------------------------------------------------------------------------------------------
// Modules

struct NoteEvent {
  int channel;
  uint32_t on;   // tick (= block)
  uint32_t off;  // tick of the release
  uint8_t key;
};

// Channel c plays program c; channels without a patch of their own get the basic patch.
ModuleSource makeSong(const std::vector<std::pair<int, Bytes>>& channelPatches,
                      const std::vector<NoteEvent>& notes, const Bytes& globals,
                      const std::vector<std::string>& texts = {}) {
  ModuleSource s;
  s.ticksPerQuarter = kTicksPerQuarter;
  s.tempos = {{0, kTempo}};
  s.globalParams = globals;
  s.patches.assign(16, basicPatch());
  for (const auto& [channel, p] : channelPatches) s.patches[channel] = p;
  s.speechTexts = texts;
  for (const NoteEvent& n : notes) {
    ChannelEvents& ch = s.channels[n.channel];
    ch.notes.push_back({n.on, {n.key, 100}});
    ch.notes.push_back({n.off, {n.key, 0}});
    if (ch.programs.empty()) ch.programs.push_back({0, {static_cast<uint8_t>(n.channel)}});
  }
  for (ChannelEvents& ch : s.channels) {
    std::stable_sort(ch.notes.begin(), ch.notes.end(),
                     [](const TrackEvent& a, const TrackEvent& b) { return a.tick < b.tick; });
  }
  return s;
}

// One voice on channel 1 from block 0, held past the end of any render here.
ModuleSource oneVoice(const Bytes& p, uint8_t key, const Bytes& globals) {
  return makeSong({{0, p}}, {{0, 0, 100000, key}}, globals);
}

// The basic patch with every oscillator off.
Bytes silentPatch() {
  Bytes p = basicPatch();
  p[patch::kOsc1] = 0;
  p[patch::kOsc1 + 5] = 0;
  return p;
}

void setOscillator(Bytes& p, int index, uint8_t mode, uint8_t volume, uint8_t transpose = 64,
                   uint8_t colour = 64, uint8_t detune = 64) {
  const int at = patch::kOsc1 + 6 * index;
  p[at] = mode;
  p[at + 1] = 0;
  p[at + 2] = transpose;
  p[at + 3] = detune;
  p[at + 4] = colour;
  p[at + 5] = volume;
}

Bytes sinePatch(uint8_t volume, uint8_t transpose = 64) {
  Bytes p = silentPatch();
  setOscillator(p, 0, 3, volume, transpose);
  return p;
}

// White noise (colour 0) for as long as the note is held. A channel runs its effects only in
// blocks in which it has a voice, so effects inside the channel are measured on this.
Bytes hissPatch() {
  Bytes p = silentPatch();
  setOscillator(p, 0, 4, 64, 64, 0);
  return p;
}

// A burst of white noise one block long when released at tick 1: release 0 ends the voice
// before the second block.
Bytes clickPatch() {
  Bytes p = hissPatch();
  p[patch::kEnv1 + 4] = 0;
  return p;
}

// Master chain open and silent: low cut 0, high cut 127, compressor off, delay bypassed and
// the reverb's high cut 0, which keeps its combs (and so its output) at exactly zero.
Bytes quietGlobals() {
  Bytes g = openGlobals();
  g[global::kReverb + 1] = 0;
  return g;
}

// ---------------------------------------------------------------------------------------------
// Rendering

struct Stereo {
  Signal left, right;
};

class RenderSystem : public ::testing::Test {
 protected:
  ScratchDir dir;

  // Renders with `q7 render --float`; on failure records it and returns silence.
  Stereo render(const ModuleSource& source, double seconds) {
    const std::string module = dir.file("song.q7m");
    const std::string wav = dir.file("out.wav");
    writeBytes(module, writeModule(source));
    char length[32];
    std::snprintf(length, sizeof length, "%.6f", seconds);
    const auto r = runQ7({"render", module, "-o", wav, "--float", "--seconds", length}, dir.path());
    Stereo out;
    out.left.assign(frames(seconds), 0.0);
    out.right.assign(frames(seconds), 0.0);
    EXPECT_EQ(r.code, 0) << r.err;
    const auto w = readWav(wav);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.subtype, SF_FORMAT_FLOAT);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(static_cast<size_t>(w.frames), frames(seconds));
    if (!w.ok || w.channels != 2 || w.subtype != SF_FORMAT_FLOAT) return out;
    const size_t n = std::min(static_cast<size_t>(w.frames), frames(seconds));
    for (size_t i = 0; i < n; ++i) {
      out.left[i] = w.samples[2 * i];
      out.right[i] = w.samples[2 * i + 1];
    }
    return out;
  }
};

// ---------------------------------------------------------------------------------------------
// Analysis

// Complex amplitude of the component at `hz` in x[begin, begin + count): a Hann-windowed DFT
// at that frequency, scaled so that a sine of amplitude A gives magnitude A. The phase is
// relative to frame `begin`, so renders compared over the same window can be divided.
Complex tone(const Signal& x, size_t begin, size_t count, double hz) {
  const Complex step = std::polar(1.0, -2 * kPi * hz / kRate);
  const Complex windowStep = std::polar(1.0, 2 * kPi / static_cast<double>(count));
  Complex rotor = 1, windowRotor = 1, sum = 0;
  double weight = 0;
  for (size_t n = 0; n < count; ++n) {
    const double w = 0.5 - 0.5 * windowRotor.real();
    sum += w * x[begin + n] * rotor;
    weight += w;
    rotor *= step;
    windowRotor *= windowStep;
  }
  return 2.0 * sum / weight;
}

double amplitude(const Signal& x, double fromSeconds, double seconds, double hz) {
  return std::abs(tone(x, frames(fromSeconds), frames(seconds), hz));
}

// Frequency from the upward zero crossings in x[begin, end), interpolated between frames.
double crossingFrequency(const Signal& x, size_t begin, size_t end) {
  double first = 0, last = 0;
  int count = 0;
  for (size_t n = begin + 1; n < end; ++n) {
    if (x[n - 1] < 0 && x[n] >= 0) {
      const double t = static_cast<double>(n - 1) + x[n - 1] / (x[n - 1] - x[n]);
      if (count == 0) first = t;
      last = t;
      ++count;
    }
  }
  return count > 1 ? (count - 1) * kRate / (last - first) : 0.0;
}

double rms(const Signal& x, size_t begin, size_t end) {
  double sum = 0;
  for (size_t n = begin; n < end; ++n) sum += x[n] * x[n];
  return end > begin ? std::sqrt(sum / static_cast<double>(end - begin)) : 0.0;
}

double peak(const Signal& x, size_t begin, size_t end) {
  double p = 0;
  for (size_t n = begin; n < end; ++n) p = std::max(p, std::fabs(x[n]));
  return p;
}

void fft(std::vector<Complex>& a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const Complex w = std::polar(1.0, -2 * kPi / static_cast<double>(len));
    for (size_t i = 0; i < n; i += len) {
      Complex wk = 1;
      for (size_t k = 0; k < len / 2; ++k) {
        const Complex u = a[i + k], v = a[i + k + len / 2] * wk;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        wk *= w;
      }
    }
  }
}

// Mean power per bin over Hann-windowed, half-overlapping segments of `size` frames.
std::vector<double> binPowers(const Signal& x, size_t begin, size_t end, size_t size) {
  std::vector<double> power(size / 2, 0.0);
  int segments = 0;
  for (size_t at = begin; at + size <= end; at += size / 2, ++segments) {
    std::vector<Complex> a(size);
    for (size_t n = 0; n < size; ++n) {
      a[n] = x[at + n] * (0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(n) / size));
    }
    fft(a);
    for (size_t k = 0; k < size / 2; ++k) power[k] += std::norm(a[k]);
  }
  for (double& p : power) p /= std::max(segments, 1);
  return power;
}

double bandMean(const std::vector<double>& power, double loHz, double hiHz) {
  const double binHz = kRate / (2.0 * static_cast<double>(power.size()));
  double sum = 0;
  int count = 0;
  for (size_t k = 0; k < power.size(); ++k) {
    const double hz = static_cast<double>(k) * binHz;
    if (hz >= loHz && hz <= hiHz) sum += power[k], ++count;
  }
  return count ? sum / count : 0.0;
}

// Magnitude at `hz` of the one-pole, one-zero high-pass (1 - z^-1) / (1 - pole z^-1): the
// DC filters and the master low cut.
double highPassGain(double hz, double pole) {
  const Complex z1 = std::polar(1.0, -2 * kPi * hz / kRate);
  return std::abs((1.0 - z1) / (1.0 - pole * z1));
}

// What a voice's oscillator signal meets on its way out: the voice, channel (two) and master
// DC filters and the master low cut, unless told otherwise.
double chainGain(double hz, int dcFilters = 4) {
  return std::pow(highPassGain(hz, kDcPole), dcFilters) * highPassGain(hz, kLowCutPole);
}

// Output level of a centred voice with the basic envelope at `hz`, per unit of oscillator
// signal, on a channel with volume byte `volume`.
double voiceGain(double hz, int volume) {
  return kSustainGain * kPan * channelGain(volume) * chainGain(hz);
}

// Gain of the voice's envelope ramp at frame n of a note that starts at frame 0: block 0 ramps
// to level 128 at amplify 127, block 1 down to the sustain level 127.
double envelopeGain(size_t n) {
  const double first = 127.0 / 128.0;
  if (n < kBlock) return static_cast<double>(n) * first / kBlock;
  if (n < 2 * kBlock)
    return first + static_cast<double>(n - kBlock) * (kSustainGain - first) / kBlock;
  return kSustainGain;
}

void undoHighPass(Signal& x, double pole) {
  double prevIn = 0, prevOut = 0;
  for (double& v : x) {
    const double in = v - pole * prevOut + prevIn;
    prevOut = v;
    prevIn = in;
    v = in;
  }
}

void undoLowCut(Signal& x) {
  double state = 0;
  for (double& v : x) {
    const double in = v + state;
    state += kLowCutCoef * v;
    v = in;
  }
}

// The signal of a single centred voice right after its distortion, recovered from one side of
// the output. Everything behind that point is linear and invertible when the channel's and the
// master's effects are off and the reverb is silent: master low cut and DC filter, the channel
// volume, the two channel DC filters, the voice's guard, pan and envelope ramp and the voice
// DC filter. They are undone in reverse order. The note must start at frame 0. Undoing four
// 20 Hz high-passes amplifies the tiniest bias of the forward arithmetic by about
// (126 t)^4 / 24 after t seconds, so the result is only trusted for the first 0.2 s; and the
// voice's first frame, silenced by the envelope, is taken as 0, which offsets the result by
// 0.003 times the true first sample (0 for a sine).
Signal voiceSignal(const Signal& out, int volume) {
  Signal x = out;
  undoLowCut(x);
  undoHighPass(x, kDcPole);
  for (double& v : x) v /= channelGain(volume);
  undoHighPass(x, kDcPole);
  undoHighPass(x, kDcPole);
  for (size_t n = 0; n < x.size(); ++n) {
    const double gain = envelopeGain(n) * kPan;
    x[n] = gain > 0 ? (x[n] - kGuard) / gain : 0.0;
  }
  undoHighPass(x, kDcPole);
  return x;
}

// ---------------------------------------------------------------------------------------------
// Oscillators

class RenderSystemOscillators : public RenderSystem {};

TEST_F(RenderSystemOscillators, PitchFollowsNoteAndTransposes) {
  struct Case {
    const char* name;
    uint8_t mode, colour, key, transpose, detune, voiceTranspose;
    double hz;
  };
  const Case cases[] = {
      {"sine, note 60", 3, 64, 60, 64, 64, 64, kBaseHz},
      {"sine, note 69, transpose 76", 3, 64, 69, 76, 64, 64, 440.0},
      {"triangle", 1, 64, 69, 76, 64, 64, 440.0},
      {"saw", 1, 0, 69, 76, 64, 64, 440.0},
      {"pulse", 2, 64, 69, 76, 64, 64, 440.0},
      {"FM without modulator", 5, 64, 69, 76, 64, 64, 440.0},
      {"detune 127", 3, 64, 60, 64, 127, 64, pitchHz(60 + 63.0 / 128)},
      {"detune 0", 3, 64, 60, 64, 0, 64, pitchHz(59.5)},
      {"voice transpose -12", 3, 64, 72, 64, 64, 52, kBaseHz},
  };
  for (const Case& c : cases) {
    Bytes p = silentPatch();
    setOscillator(p, 0, c.mode, 64, c.transpose, c.colour, c.detune);
    p[patch::kTranspose] = c.voiceTranspose;
    const Stereo out = render(oneVoice(p, c.key, quietGlobals()), 1.0);
    EXPECT_NEAR(crossingFrequency(out.left, frames(0.2), frames(1.0)), c.hz, c.hz * 1e-4) << c.name;
    EXPECT_NEAR(crossingFrequency(out.right, frames(0.2), frames(1.0)), c.hz, c.hz * 1e-4)
        << c.name;
  }
}

TEST_F(RenderSystemOscillators, HarmonicsAndLevelFollowTheWaveform) {
  // Harmonic k of a waveform of peak g, in units of g.
  auto pulse = [](int k) { return k % 2 ? 4 / (kPi * k) : 0.0; };
  auto saw = [](int k) { return 2 / (kPi * k); };
  auto triangle = [](int k) { return k % 2 ? 8 / (kPi * kPi * k * k) : 0.0; };
  auto sine = [](int k) { return k == 1 ? 1.0 : 0.0; };
  // A sine modulator of volume 8 (g = 1/16) at the carrier's pitch gives an index of
  // 2 * 2pi / 16: harmonic k of sin(wt + b sin wt) is J(k-1, b) + (-1)^k J(k+1, b).
  const double index = 4 * kPi / 16;
  auto fm = [index](int k) {
    return std::fabs(std::cyl_bessel_j(k - 1, index) +
                     (k % 2 ? -1 : 1) * std::cyl_bessel_j(k + 1, index));
  };
  struct Case {
    const char* name;
    uint8_t mode, colour, volume;
    bool averaged;  // modes 1 and 2 output the mean over each sample period
    std::function<double(int)> harmonic;
  };
  const Case cases[] = {
      {"sine", 3, 64, 64, false, sine},
      {"sine, volume 127", 3, 64, 127, false, sine},
      {"pulse, colour 64", 2, 64, 64, true, pulse},
      {"saw, colour 0", 1, 0, 64, true, saw},
      {"triangle, colour 64", 1, 64, 64, true, triangle},
      {"FM from a sine modulator", 5, 64, 64, false, fm},
  };
  const double f0 = kBaseHz;
  for (const Case& c : cases) {
    Bytes p = silentPatch();
    if (c.mode == 5) {
      setOscillator(p, 0, 3, 8);
      setOscillator(p, 1, 5, c.volume);
    } else {
      setOscillator(p, 0, c.mode, 64, 64, c.colour);
      p[patch::kOsc1 + 5] = c.volume;
    }
    const Stereo out = render(oneVoice(p, 60, quietGlobals()), 0.7);
    const double g = c.volume / 128.0;
    const double fundamental = amplitude(out.left, 0.1, 0.5, f0);
    for (int k = 1; k <= 6; ++k) {
      const double hz = k * f0;
      const double x = kPi * hz / kRate;
      const double hold = c.averaged ? std::sin(x) / x : 1.0;
      const double expected = g * c.harmonic(k) * hold * voiceGain(hz, 100);
      for (const Signal* side : {&out.left, &out.right}) {
        const double measured = amplitude(*side, 0.1, 0.5, hz);
        if (c.harmonic(k) > 0) {
          EXPECT_NEAR(measured, expected, 0.02 * expected + 1e-4 * fundamental)
              << c.name << ", harmonic " << k;
        } else {
          EXPECT_LT(measured, 0.003 * fundamental) << c.name << ", harmonic " << k;
        }
      }
    }
  }
}

TEST_F(RenderSystemOscillators, NoiseColourZeroIsWhiteAtItsLevel) {
  const Stereo out = render(oneVoice(hissPatch(), 60, quietGlobals()), 1.2);
  // Uniform noise in [-1, 1) has an RMS of 1/sqrt(3); the DC filters take only what lies below
  // about 20 Hz.
  const double expected = 0.5 / std::sqrt(3.0) * kSustainGain * kPan * channelGain(100);
  EXPECT_NEAR(rms(out.left, frames(0.1), frames(1.2)), expected, 0.02 * expected);
  const auto power = binPowers(out.left, frames(0.1), frames(1.2), 1024);
  const double bands[][2] = {{200, 1000}, {1000, 4000}, {4000, 10000}, {10000, 18000}};
  const double reference = bandMean(power, 200, 18000);
  for (const auto& band : bands) {
    const double ratio = bandMean(power, band[0], band[1]) / reference;
    EXPECT_GT(ratio, 0.89) << band[0] << "-" << band[1] << " Hz";  // within 0.5 dB
    EXPECT_LT(ratio, 1.12) << band[0] << "-" << band[1] << " Hz";
  }
}

TEST_F(RenderSystemOscillators, AuxModesReadWhatLowerChannelsSent) {
  // The sender: a 440 Hz sine on a channel with volume 0, heard only through its aux send.
  struct Case {
    const char* name;
    int sender, reader;
    int sendParam;  // chan::kAuxSendA or chan::kAuxSendB
    uint8_t readerMode;
    bool heard;
  };
  const Case cases[] = {
      {"mode 6 reads aux A", 0, 1, chan::kAuxSendA, 6, true},
      {"mode 7 reads aux B", 0, 1, chan::kAuxSendB, 7, true},
      {"mode 6 ignores aux B", 0, 1, chan::kAuxSendB, 6, false},
      {"mode 7 ignores aux A", 0, 1, chan::kAuxSendA, 7, false},
      {"a higher channel's send comes too late", 3, 2, chan::kAuxSendA, 6, false},
  };
  const double hz = 440.0;
  for (const Case& c : cases) {
    Bytes sender = sinePatch(64, 76);
    sender[patch::kChannelFirst + chan::kVolume] = 0;
    sender[patch::kChannelFirst + c.sendParam] = 64;
    Bytes reader = silentPatch();
    setOscillator(reader, 0, c.readerMode, 64);
    const Stereo out =
        render(makeSong({{c.sender, sender}, {c.reader, reader}},
                        {{c.sender, 0, 1000, 69}, {c.reader, 0, 1000, 60}}, quietGlobals()),
               0.6);
    // The bus holds the sender's channel buffer (after its voice and two channel DC filters)
    // times the send; the reader's oscillator takes left + right times its gain times 0.6.
    const double bus =
        0.5 * kSustainGain * kPan * std::pow(highPassGain(hz, kDcPole), 3) * channelGain(64);
    const double expected = 2 * bus * 0.5 * 0.6 * voiceGain(hz, 100);
    const double measured = amplitude(out.left, 0.1, 0.5, hz);
    if (c.heard) {
      EXPECT_NEAR(measured, expected, 0.02 * expected) << c.name;
    } else {
      EXPECT_LT(measured, 1e-4 * expected) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Filters

struct Range {
  double lo, hi;
};
constexpr Range kAnyGain{0.0, 1e9};

// Three sines of equal, small level (volume 4 each, small enough for the ladder to stay nearly
// linear): two octaves below the corner of cutoff 64 (about 439 Hz), at it and two above.
constexpr double kToneHz[3] = {110.0, 440.0, 1760.0};

Bytes threeTonePatch() {
  Bytes p = silentPatch();
  setOscillator(p, 0, 3, 4, 61);   // pitch 57
  setOscillator(p, 1, 3, 4, 85);   // pitch 81
  setOscillator(p, 2, 3, 4, 109);  // pitch 105
  return p;
}

class RenderSystemFilters : public RenderSystem {
 protected:
  // Gain of each tone against the same voice without filters.
  std::vector<Complex> toneResponse(const Bytes& p) {
    if (reference_.empty()) {
      const Stereo ref = render(oneVoice(threeTonePatch(), 60, quietGlobals()), 0.6);
      for (double hz : kToneHz) reference_.push_back(tone(ref.left, frames(0.1), frames(0.5), hz));
    }
    const Stereo out = render(oneVoice(p, 60, quietGlobals()), 0.6);
    std::vector<Complex> h;
    for (int i = 0; i < 3; ++i)
      h.push_back(tone(out.left, frames(0.1), frames(0.5), kToneHz[i]) / reference_[i]);
    return h;
  }

 private:
  std::vector<Complex> reference_;
};

void checkTones(const std::vector<Complex>& h, Range low, Range mid, Range high,
                const std::string& what) {
  const Range ranges[3] = {low, mid, high};
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(std::abs(h[i]), ranges[i].lo) << what << " at " << kToneHz[i] << " Hz";
    EXPECT_LE(std::abs(h[i]), ranges[i].hi) << what << " at " << kToneHz[i] << " Hz";
  }
}

// Sets filter 1, or the voice distortion's filter mode, to a filter mode, cutoff, resonance.
void setFilter(Bytes& p, bool viaDistortion, uint8_t mode, uint8_t cutoff, uint8_t resonance) {
  if (viaDistortion) {
    p[patch::kDistortion] = static_cast<uint8_t>(mode + 4);
    p[patch::kDistortion + 2] = cutoff;
    p[patch::kDistortion + 3] = resonance;
  } else {
    p[patch::kFilter1] = mode;
    p[patch::kFilter1 + 1] = cutoff;
    p[patch::kFilter1 + 2] = resonance;
  }
}

// The same expectations hold for the voice filter and for the distortion's filter modes
// (distortion mode = filter mode + 4, parameter 1 = cutoff, parameter 2 = resonance).
TEST_F(RenderSystemFilters, ModesShapeLowMiddleAndHighTones) {
  struct Case {
    const char* name;
    uint8_t mode, cutoff, resonance;
    Range low, mid, high;
  };
  const Case cases[] = {
      {"low-pass", 1, 64, 0, {0.9, 1.1}, {0.7, 1.3}, {0.0, 0.1}},
      {"band-pass", 2, 64, 0, {0.0, 0.35}, {0.8, 1.2}, {0.0, 0.35}},
      {"high-pass", 3, 64, 0, {0.0, 0.1}, {0.7, 1.3}, {0.9, 1.1}},
      {"notch", 4, 64, 0, {0.9, 1.1}, {0.0, 0.1}, {0.9, 1.1}},
      {"peak, resonance 96", 5, 64, 96, {0.9, 1.6}, {2.5, 5.0}, {0.9, 1.6}},
      {"ladder low-pass", 6, 64, 0, {0.7, 1.05}, {0.05, 0.6}, {0.0, 0.01}},
      {"ladder high-pass", 7, 64, 0, kAnyGain, kAnyGain, {0.9, 1.1}},
  };
  for (const Case& c : cases) {
    for (bool viaDistortion : {false, true}) {
      Bytes p = threeTonePatch();
      setFilter(p, viaDistortion, c.mode, c.cutoff, c.resonance);
      checkTones(toneResponse(p), c.low, c.mid, c.high,
                 std::string(viaDistortion ? "distortion " : "filter ") + c.name);
    }
  }
}

TEST_F(RenderSystemFilters, LadderHighPassIsInputMinusLadderLowPass) {
  for (bool viaDistortion : {false, true}) {
    auto ladder = [&](uint8_t mode) {
      Bytes p = threeTonePatch();
      setFilter(p, viaDistortion, mode, 64, 0);
      return toneResponse(p);
    };
    const auto low = ladder(6), high = ladder(7);
    for (int i = 0; i < 3; ++i) {
      const Complex expected = 1.0 - low[i];
      EXPECT_NEAR(std::abs(high[i] - expected), 0.0, 0.03 * std::max(std::abs(expected), 0.1))
          << (viaDistortion ? "distortion " : "filter ") << kToneHz[i] << " Hz";
    }
  }
}

TEST_F(RenderSystemFilters, RoutingCombinesTheTwoFilters) {
  // Filter 1 a low-pass and filter 2 a high-pass, both at cutoff 64.
  struct Case {
    const char* name;
    uint8_t routing, balance;
    Range low, mid, high;
  };
  const Case cases[] = {
      {"filter 1 only", 0, 64, {0.9, 1.1}, {0.7, 1.3}, {0.0, 0.1}},
      {"serial: band-pass", 1, 64, {0.0, 0.1}, {0.7, 1.3}, {0.0, 0.1}},
      {"parallel: notch", 2, 64, {0.9, 1.1}, {0.0, 0.15}, {0.9, 1.1}},
      {"parallel, balance 127: filter 2", 2, 127, {0.0, 0.1}, {0.7, 1.3}, {0.9, 1.1}},
      {"parallel, balance 0: filter 1", 2, 0, {0.9, 1.1}, {0.7, 1.3}, {0.0, 0.1}},
  };
  for (const Case& c : cases) {
    Bytes p = threeTonePatch();
    p[patch::kFilter1] = 1;
    p[patch::kFilter1 + 1] = 64;
    p[patch::kFilter2] = 3;
    p[patch::kFilter2 + 1] = 64;
    p[patch::kFilterRouting] = c.routing;
    p[patch::kFilterBalance] = c.balance;
    checkTones(toneResponse(p), c.low, c.mid, c.high, c.name);
  }
}

// The state-variable corner in Hz for a cutoff byte: about 2 SR / pi * asin(f / 2) with
// f = 2^(10 (cutoff / 128 - 1)), since the filter runs at twice the sample rate.
double cornerHz(int cutoff) {
  const double f = std::pow(2.0, 10.0 * (cutoff / 128.0 - 1.0));
  return 2 * kRate / kPi * std::asin(f / 2);
}

TEST_F(RenderSystemFilters, BandPassPeaksAndNotchDipsAtTheCorner) {
  const Bytes white = hissPatch();
  const Stereo ref = render(oneVoice(white, 60, quietGlobals()), 2.0);
  const auto refPower = binPowers(ref.left, frames(0.1), frames(2.0), 4096);
  struct Case {
    uint8_t mode, cutoff, resonance;
    bool peak;  // else a dip
  };
  const Case cases[] = {{2, 64, 100, true},
                        {4, 64, 0, false},
                        {2, 96, 100, true},
                        {4, 96, 0, false},
                        {5, 64, 100, true}};
  for (const Case& c : cases) {
    Bytes p = white;
    setFilter(p, false, c.mode, c.cutoff, c.resonance);
    const Stereo out = render(oneVoice(p, 60, quietGlobals()), 2.0);
    const auto power = binPowers(out.left, frames(0.1), frames(2.0), 4096);
    const double corner = cornerHz(c.cutoff);
    const double binHz = kRate / 4096;
    size_t best = 0;
    double bestRatio = c.peak ? 0.0 : 1e30;
    for (size_t k = 1; k < power.size(); ++k) {
      const double hz = static_cast<double>(k) * binHz;
      if (hz < corner / 2 || hz > corner * 2) continue;
      const double ratio = power[k] / refPower[k];
      if (c.peak ? ratio > bestRatio : ratio < bestRatio) bestRatio = ratio, best = k;
    }
    const double found = static_cast<double>(best) * binHz;
    EXPECT_NEAR(found, corner, 0.05 * corner + binHz)
        << "mode " << int(c.mode) << " cutoff " << int(c.cutoff);
  }
}

// A square wave of +-1 (two pulse oscillators of volume 64 at 32.7 Hz) slow enough for each
// filter to settle within half a period. The settled level is read from the recovered voice
// signal over the last tenth of each half period, as half the difference between the high and
// the low halves (which cancels any offset of the recovery).
TEST_F(RenderSystemFilters, SettledLevelsOfASlowSquare) {
  struct Case {
    const char* name;
    uint8_t mode, cutoff;
    double level;
  };
  const Case cases[] = {
      {"no filter", 0, 64, 1.0},
      {"state-variable low-pass", 1, 64, 1.0},
      {"state-variable band-pass", 2, 64, 0.0},
      {"ladder low-pass, cutoff 64", 6, 64, 0.439},
      {"ladder low-pass, cutoff 127", 6, 127, 0.810},
      {"ladder high-pass, cutoff 64", 7, 64, 1.0 - 0.439},
  };
  // Pitch 36: the phase increment is 12740060 / 4 (pitch 60's increment two octaves down).
  const uint32_t increment = 3185015;
  for (const Case& c : cases) {
    Bytes p = silentPatch();
    setOscillator(p, 0, 2, 64);
    setOscillator(p, 1, 2, 64);
    setFilter(p, false, c.mode, c.cutoff, 0);
    const Signal w = voiceSignal(render(oneVoice(p, 36, quietGlobals()), 0.25).left, 100);
    double high = 0, low = 0;
    int highCount = 0, lowCount = 0;
    for (size_t n = frames(0.02); n < frames(0.2); ++n) {
      const double t = static_cast<uint32_t>(n * increment) / 4294967296.0;
      if (t >= 0.45 && t < 0.5) high += w[n], ++highCount;
      if (t >= 0.95) low += w[n], ++lowCount;
    }
    ASSERT_GT(highCount, 100);
    ASSERT_GT(lowCount, 100);
    EXPECT_NEAR((high / highCount - low / lowCount) / 2, c.level, 0.003) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Distortion (the voice's, on its mono signal after the filters)

class RenderSystemDistortion : public RenderSystem {
 protected:
  // The voice signal after a distortion fed with a sine of `amplitude` (0.25 steps) at 110 Hz.
  Signal distorted(double amplitude, uint8_t mode, uint8_t drive, uint8_t param1, uint8_t param2,
                   uint8_t transpose = 61) {
    Bytes p = silentPatch();
    const int quarters = static_cast<int>(std::lround(amplitude * 4));
    setOscillator(p, 0, 3, static_cast<uint8_t>(std::min(quarters, 2) * 32), transpose);
    if (quarters > 2) setOscillator(p, 1, 3, static_cast<uint8_t>((quarters - 2) * 32), transpose);
    p[patch::kDistortion] = mode;
    p[patch::kDistortion + 1] = drive;
    p[patch::kDistortion + 2] = param1;
    p[patch::kDistortion + 3] = param2;
    return voiceSignal(render(oneVoice(p, 60, quietGlobals()), 0.25).left, 100);
  }
};

TEST_F(RenderSystemDistortion, RecoveredVoiceSignalIsTheOscillator) {
  const Signal w = distorted(0.75, 0, 32, 64, 64);
  double worst = 0;
  const double step = 2 * kPi * pitchHz(57) / kRate;
  for (size_t n = frames(0.02); n < frames(0.2); ++n) {
    worst = std::max(worst, std::fabs(w[n] - 0.75 * std::sin(step * static_cast<double>(n))));
  }
  EXPECT_LT(worst, 2e-3);
}

TEST_F(RenderSystemDistortion, OverdriveCompressesTowardsItsOutputVolume) {
  // Peak output for a sine of peak a: atan(a drive) / atan(drive) * parameter 1 / 128, with
  // drive = 2^((input gain - 32) / 16).
  struct Case {
    double input;
    uint8_t drive;
  };
  const Case cases[] = {{1.0, 64}, {0.25, 64}, {1.0, 127}, {0.25, 32}, {0.5, 32}};
  for (const Case& c : cases) {
    const Signal w = distorted(c.input, 1, c.drive, 96, 64);
    const double drive = std::pow(2.0, (c.drive - 32) / 16.0);
    const double expected = std::atan(c.input * drive) / std::atan(drive) * 0.75;
    const auto [lo, hi] = std::minmax_element(w.begin() + frames(0.02), w.begin() + frames(0.2));
    EXPECT_NEAR((*hi - *lo) / 2, expected, 0.005 * expected)
        << "input " << c.input << ", drive byte " << int(c.drive);
  }
}

TEST_F(RenderSystemDistortion, ClipLimitsAtTheOutputVolume) {
  // Drive 4 on a sine of peak 0.5: clipped wherever |sin| > 1/2, two thirds of the time.
  const Signal w = distorted(0.5, 2, 64, 80, 64);
  const double limit = 80.0 / 128;
  int clipped = 0, total = 0;
  for (size_t n = frames(0.02); n < frames(0.2); ++n, ++total) {
    EXPECT_LT(std::fabs(w[n]), limit + 2e-3) << n;
    clipped += std::fabs(std::fabs(w[n]) - limit) < 2e-3;
  }
  EXPECT_NEAR(static_cast<double>(clipped) / total, 2.0 / 3, 0.02);
}

TEST_F(RenderSystemDistortion, BitCrusherQuantisesToItsStep) {
  // Parameter 1 = 64: a step of 16385/32768; parameter 2 flips bit 9 of the clamped integer.
  struct Case {
    uint8_t xorBits;
    std::vector<int> levels;  // in 1/32768
  };
  const Case cases[] = {{0, {-32767, -16385, 0, 16385, 32767}},
                        {1, {-32255, -16897, 512, 16897, 32255}}};
  for (const Case& c : cases) {
    const Signal w = distorted(1.0, 3, 32, 64, c.xorBits);
    std::vector<int> hits(c.levels.size(), 0);
    int strays = 0;
    for (size_t n = frames(0.02); n < frames(0.2); ++n) {
      bool found = false;
      for (size_t i = 0; i < c.levels.size(); ++i) {
        if (std::fabs(w[n] - c.levels[i] / 32768.0) < 2e-3) ++hits[i], found = true;
      }
      strays += !found;
    }
    EXPECT_EQ(strays, 0) << "xor " << int(c.xorBits);
    for (size_t i = 0; i < c.levels.size(); ++i) {
      EXPECT_GT(hits[i], 500) << "level " << c.levels[i] << ", xor " << int(c.xorBits);
    }
  }
}

TEST_F(RenderSystemDistortion, DecimatorHoldsEach32Frames) {
  // Parameter 1 = 64: the phase carries every 32 frames, first at frame 31 of the note.
  const Signal w = distorted(0.75, 4, 32, 64, 64, 97);  // a 880 Hz sine
  int changesInside = 0, changesAtEdges = 0, edges = 0;
  for (size_t n = 300; n < frames(0.2); ++n) {
    const bool changed = std::fabs(w[n] - w[n - 1]) > 2e-3;
    if ((n - 31) % 32 == 0) {
      ++edges;
      changesAtEdges += changed;
    } else {
      changesInside += changed;
    }
  }
  EXPECT_EQ(changesInside, 0);
  EXPECT_GT(changesAtEdges, edges * 9 / 10);
}

// ---------------------------------------------------------------------------------------------
// Channel strip and master chain

// How well y[n + lag] = gain * x[n] holds over x's frames [begin, begin + span).
struct DelayFit {
  double gain;
  double unexplained;  // share of y's energy the fit leaves
};

DelayFit fitDelayed(const Signal& y, const Signal& x, size_t lag, size_t begin, size_t span) {
  double xy = 0, xx = 0, yy = 0;
  for (size_t n = begin; n < begin + span && n + lag < y.size(); ++n) {
    xy += y[n + lag] * x[n];
    xx += x[n] * x[n];
    yy += y[n + lag] * y[n + lag];
  }
  if (xx == 0 || yy == 0) return {0.0, 1.0};
  return {xy / xx, 1.0 - xy * xy / (xx * yy)};
}

size_t bestLag(const Signal& y, const Signal& x, size_t lo, size_t hi, size_t begin, size_t span) {
  size_t best = lo;
  double bestUnexplained = 2.0;
  for (size_t lag = lo; lag <= hi; ++lag) {
    const double u = fitDelayed(y, x, lag, begin, span).unexplained;
    if (u < bestUnexplained) bestUnexplained = u, best = lag;
  }
  return best;
}

Signal difference(const Signal& a, const Signal& b) {
  Signal d(a.size());
  for (size_t n = 0; n < a.size(); ++n) d[n] = a[n] - b[n];
  return d;
}

// The click (one block of white noise) and the DC filters' tail after it lie within these
// first frames.
constexpr size_t kClickSpan = 2000;
// Where continuous noise is compared: after the first blocks, over a stretch of frames.
constexpr size_t kHissBegin = 2205;
constexpr size_t kHissSpan = 1500;

ModuleSource click(const Bytes& p, const Bytes& globals) {
  return makeSong({{0, p}}, {{0, 0, 1, 60}}, globals);
}

class RenderSystemEffects : public RenderSystem {};

TEST_F(RenderSystemEffects, ChannelVolumeScalesTheMix) {
  const double hz = 440.0;
  double level64 = 0, level127 = 0;
  for (int volume : {0, 64, 100, 127}) {
    Bytes p = sinePatch(64, 76);
    p[patch::kChannelFirst + chan::kVolume] = static_cast<uint8_t>(volume);
    const Stereo out = render(oneVoice(p, 69, quietGlobals()), 0.6);
    const double expected = 0.5 * kSustainGain * kPan * channelGain(volume) * chainGain(hz);
    const double measured = amplitude(out.right, 0.1, 0.5, hz);
    if (volume == 0) {
      EXPECT_LT(peak(out.left, 0, out.left.size()), kSilence);
      EXPECT_LT(peak(out.right, 0, out.right.size()), kSilence);
    } else {
      EXPECT_NEAR(measured, expected, 0.01 * expected) << "volume " << volume;
    }
    if (volume == 64) level64 = measured;
    if (volume == 127) level127 = measured;
  }
  EXPECT_NEAR(level127 / level64, 0.5953125 / 0.3, 1e-3);
}

TEST_F(RenderSystemEffects, StereoDelayEchoesAtItsTapDistances) {
  // Depth 0: the right tap delays by exactly d = round(parameter * 248) frames and the left by
  // d - 1; every repeat adds the same distance and multiplies by (feedback - 64) / 64. The bus
  // carries left + right of the channel times the send, the echo comes back times (amount -
  // 64) / 64.
  struct Case {
    uint8_t amount, feedback, left, right;
  };
  // Repeats lie at least kClickSpan apart, so each can be fitted on its own.
  const Case cases[] = {{127, 96, 10, 20}, {32, 32, 12, 9}};
  for (const Case& c : cases) {
    Bytes g = quietGlobals();
    const uint8_t delay[7] = {c.amount, c.feedback, c.left, c.right, 0, 0, 64};
    std::copy(delay, delay + 7, g.begin() + global::kDelay);
    Bytes p = clickPatch();
    const Stereo dry = render(click(p, g), 0.4);
    p[patch::kChannelFirst + chan::kDelaySend] = 64;
    const Stereo wet = render(click(p, g), 0.4);
    const double echoGain = (c.amount - 64) / 64.0 * 2 * channelGain(64);
    const double feedback = (c.feedback - 64) / 64.0;
    struct Side {
      const Signal *dry, *wet;
      size_t distance;
      const char* name;
    };
    const Side sides[] = {{&dry.left, &wet.left, c.left * 248u - 1, "left"},
                          {&dry.right, &wet.right, c.right * 248u, "right"}};
    for (const Side& side : sides) {
      const Signal echo = difference(*side.wet, *side.dry);
      EXPECT_EQ(bestLag(echo, *side.dry, 1, 6000, 0, kClickSpan), side.distance) << side.name;
      double gain = echoGain;
      for (size_t repeat = 1; repeat <= 3; ++repeat, gain *= feedback) {
        const DelayFit fit = fitDelayed(echo, *side.dry, repeat * side.distance, 0, kClickSpan);
        EXPECT_NEAR(fit.gain, gain, 0.01 * std::fabs(gain)) << side.name << " repeat " << repeat;
        EXPECT_LT(fit.unexplained, 1e-3) << side.name << " repeat " << repeat;
        EXPECT_GT(
            fitDelayed(echo, *side.dry, repeat * side.distance + 1, 0, kClickSpan).unexplained,
            0.5);
      }
    }
  }
}

TEST_F(RenderSystemEffects, ChorusWithoutModulationMixesOneTapPerSide) {
  // Depth 0: output = dry * input + wet * input delayed by 8 * parameter frames (right) or one
  // frame less (left), with wet = (amount - 64) / 64 and dry = 1 - |wet|.
  struct Case {
    uint8_t amount, left, right;
  };
  const Case cases[] = {{96, 10, 20}, {32, 30, 5}};
  for (const Case& c : cases) {
    Bytes p = hissPatch();
    const Stereo bypassed = render(oneVoice(p, 60, quietGlobals()), 0.2);
    const uint8_t chorus[7] = {c.amount, 64, c.left, c.right, 0, 0, 64};
    std::copy(chorus, chorus + 7, p.begin() + patch::kChannelFirst + chan::kChorus);
    const Stereo out = render(oneVoice(p, 60, quietGlobals()), 0.2);
    const double wet = (c.amount - 64) / 64.0;
    struct Side {
      const Signal *in, *out;
      size_t distance;
      const char* name;
    };
    const Side sides[] = {{&bypassed.left, &out.left, c.left * 8u - 1, "left"},
                          {&bypassed.right, &out.right, c.right * 8u, "right"}};
    for (const Side& side : sides) {
      // Take the dry part away and look for the tap in what is left.
      Signal rest = *side.out;
      for (size_t n = 0; n < rest.size(); ++n) rest[n] -= (1 - std::fabs(wet)) * (*side.in)[n];
      EXPECT_EQ(bestLag(rest, *side.in, 1, 1200, kHissBegin, kHissSpan), side.distance)
          << side.name;
      const DelayFit fit = fitDelayed(rest, *side.in, side.distance, kHissBegin, kHissSpan);
      EXPECT_NEAR(fit.gain, wet, 0.01) << side.name;
      EXPECT_LT(fit.unexplained, 1e-3) << side.name;
    }
  }
}

TEST_F(RenderSystemEffects, BassBoostLiftsLowsByItsShelfGain) {
  // A 32.7 Hz and a 1046.5 Hz sine in one voice, with and without the boost.
  Bytes p = silentPatch();
  setOscillator(p, 0, 3, 32, 40);
  setOscillator(p, 1, 3, 32, 100);
  const double lowHz = pitchHz(36), highHz = pitchHz(96);
  const Stereo flat = render(oneVoice(p, 60, quietGlobals()), 0.7);
  struct Case {
    uint8_t amount;
    double shelfDb;
  };
  const Case cases[] = {{64, 6.02}, {127, 11.95}, {1, 0.09}};
  for (const Case& c : cases) {
    p[patch::kChannelFirst + chan::kBassBoost] = c.amount;
    const Stereo out = render(oneVoice(p, 60, quietGlobals()), 0.7);
    for (const auto& [boosted, plain] :
         {std::pair{&out.left, &flat.left}, std::pair{&out.right, &flat.right}}) {
      const double lowDb = 20 * std::log10(amplitude(*boosted, 0.2, 0.5, lowHz) /
                                           amplitude(*plain, 0.2, 0.5, lowHz));
      const double highDb = 20 * std::log10(amplitude(*boosted, 0.2, 0.5, highHz) /
                                            amplitude(*plain, 0.2, 0.5, highHz));
      EXPECT_NEAR(lowDb, c.shelfDb, 0.05 + 0.01 * c.shelfDb) << "amount " << int(c.amount);
      EXPECT_NEAR(highDb, 0.0, 0.02) << "amount " << int(c.amount);
    }
  }
}

// Compressor bytes: mode, stereo, auto gain, lookahead, threshold, ratio, attack, release,
// output gain. Attack and release 0 make the gain follow its target at once.
void setCompressor(Bytes& bytes, size_t at, uint8_t lookahead, uint8_t ratio) {
  const uint8_t c[9] = {1, 0, 0, lookahead, 64, ratio, 0, 0, 64};
  std::copy(c, c + 9, bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

TEST_F(RenderSystemEffects, CompressorsDelayByTheirLookahead) {
  // Ratio 0: a pure delay of round(lookahead * 44.1) + 1 frames at unit gain.
  for (bool master : {false, true}) {
    for (uint8_t lookahead : {0, 10, 100}) {
      Bytes p = hissPatch();
      Bytes g = quietGlobals();
      const Stereo plain = render(oneVoice(p, 60, g), 0.25);
      if (master) {
        setCompressor(g, global::kCompressor, lookahead, 0);
      } else {
        setCompressor(p, patch::kChannelFirst + chan::kCompressor, lookahead, 0);
      }
      const Stereo out = render(oneVoice(p, 60, g), 0.25);
      const size_t expected = static_cast<size_t>(std::lround(lookahead * 44.1)) + 1;
      for (const auto& [in, delayed] :
           {std::pair{&plain.left, &out.left}, std::pair{&plain.right, &out.right}}) {
        EXPECT_EQ(bestLag(*delayed, *in, 0, 5000, kHissBegin, kHissSpan), expected)
            << (master ? "master" : "channel") << ", lookahead " << int(lookahead);
        const DelayFit fit = fitDelayed(*delayed, *in, expected, kHissBegin, kHissSpan);
        EXPECT_NEAR(fit.gain, 1.0, 1e-3);
        EXPECT_LT(fit.unexplained, 1e-4);
      }
    }
  }
}

TEST_F(RenderSystemEffects, CompressorsReduceAboveTheirThreshold) {
  // Threshold 64 (0.25), ratio 127, peak detection: a level L = peak / 0.25 above 1 is scaled by
  // 1 / (1 + (L - 1) * 127/128). The peak detector loses 0.02% per frame between the peaks of
  // the 1760 Hz sine (25 frames), which bounds the gain from both sides.
  const double hz = pitchHz(105);
  for (bool master : {false, true}) {
    for (uint8_t volume : {32, 110}) {
      Bytes p = sinePatch(volume, 109);
      Bytes g = quietGlobals();
      p[patch::kChannelFirst + chan::kVolume] = 127;
      const Stereo plain = render(oneVoice(p, 60, g), 0.6);
      if (master) {
        setCompressor(g, global::kCompressor, 0, 127);
      } else {
        setCompressor(p, patch::kChannelFirst + chan::kCompressor, 0, 127);
      }
      const Stereo out = render(oneVoice(p, 60, g), 0.6);
      // The level where the compressor listens: after the voice and the channel's first DC
      // filter, or at the end of the master chain.
      double level = volume / 128.0 * kSustainGain * kPan;
      level *= master ? channelGain(127) * chainGain(hz) : std::pow(highPassGain(hz, kDcPole), 2);
      auto gainAt = [](double l) { return l < 1 ? 1.0 : 1 / (1 + (l - 1) * 127 / 128); };
      const double most = gainAt(level / 0.25 * std::pow(0.9998, 25)), least = gainAt(level / 0.25);
      const double ratio =
          amplitude(out.left, 0.2, 0.35, hz) / amplitude(plain.left, 0.2, 0.35, hz);
      EXPECT_GE(ratio, least * 0.99)
          << (master ? "master" : "channel") << ", volume " << int(volume);
      EXPECT_LE(ratio, most * 1.01)
          << (master ? "master" : "channel") << ", volume " << int(volume);
    }
  }
}

TEST_F(RenderSystemEffects, ReverbTailDecaysFasterAtShorterTimes) {
  // The comb gains base_k^e with e = (64 / (time + 1))^2 make every comb lose about 9.7 e dB
  // per second (their bases are matched to their lengths).
  Bytes p = clickPatch();
  p[patch::kChannelFirst + chan::kReverbSend] = 127;
  auto tailDb = [](const Signal& x, double from) {
    return 20 * std::log10(rms(x, frames(from), frames(from + 0.05)) + 1e-30);
  };
  const Stereo none = render(click(p, quietGlobals()), 1.4);
  double previousSlope = -1e9;
  for (uint8_t time : {32, 64, 127}) {
    Bytes g = quietGlobals();
    const uint8_t reverb[4] = {time, 127, 0, 127};
    std::copy(reverb, reverb + 4, g.begin() + global::kReverb);
    const Stereo out = render(click(p, g), 1.4);
    for (const auto& [side, quiet] :
         {std::pair{&out.left, &none.left}, std::pair{&out.right, &none.right}}) {
      EXPECT_GT(tailDb(*side, 0.2), tailDb(*quiet, 0.2) + 60) << "time " << int(time);
      // Least-squares slope of the tail level over 0.3 .. 1.3 s, in dB per second.
      double st = 0, sl = 0, stt = 0, stl = 0;
      int count = 0;
      for (double t = 0.3; t < 1.3; t += 0.05, ++count) {
        const double l = tailDb(*side, t);
        st += t, sl += l, stt += t * t, stl += t * l;
      }
      const double slope = (count * stl - st * sl) / (count * stt - st * st);
      const double e = std::pow(64.0 / (time + 1), 2);
      EXPECT_NEAR(slope, -9.7 * e, 0.25 * 9.7 * e + 1.0) << "time " << int(time);
      if (side == &out.left) {
        EXPECT_GT(slope, previousSlope) << "time " << int(time);
        previousSlope = slope;
      }
    }
  }
}

TEST_F(RenderSystemEffects, AuxBusesCarryOnlyToHigherChannels) {
  // The sender: a 440 Hz sine on a channel of volume 0; the receiver: a silent voice (its
  // channel runs only while it has one) whose channel returns a bus at 64 (gain 0.5).
  struct Case {
    const char* name;
    int sender, receiver;
    int send, ret;
    bool heard;
  };
  const Case cases[] = {
      {"A from channel 1 to 2", 0, 1, chan::kAuxSendA, chan::kAuxReturnA, true},
      {"B from channel 3 to 9", 2, 8, chan::kAuxSendB, chan::kAuxReturnB, true},
      {"A sent, B returned", 0, 1, chan::kAuxSendA, chan::kAuxReturnB, false},
      {"from channel 2 to 1", 1, 0, chan::kAuxSendA, chan::kAuxReturnA, false},
  };
  const double hz = 440.0;
  for (const Case& c : cases) {
    Bytes sender = sinePatch(64, 76);
    sender[patch::kChannelFirst + chan::kVolume] = 0;
    sender[patch::kChannelFirst + c.send] = 64;
    Bytes receiver = silentPatch();
    receiver[patch::kChannelFirst + c.ret] = 64;
    const Stereo out =
        render(makeSong({{c.sender, sender}, {c.receiver, receiver}},
                        {{c.sender, 0, 1000, 69}, {c.receiver, 0, 1000, 60}}, quietGlobals()),
               0.6);
    // Voice, two DC filters and the send on the way in; two DC filters, the volume and the
    // master chain on the way out.
    const double expected =
        0.5 * kSustainGain * kPan * channelGain(64) * 0.5 * channelGain(100) * chainGain(hz, 6);
    for (const Signal* side : {&out.left, &out.right}) {
      const double measured = amplitude(*side, 0.1, 0.5, hz);
      if (c.heard) {
        EXPECT_NEAR(measured, expected, 0.01 * expected) << c.name;
      } else {
        EXPECT_LT(measured, 1e-4 * expected) << c.name;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Speech on channel 16

// A bright source for the speech filter: a saw (colour 0) at 130.81 Hz; release 80 keeps a
// released voice sounding for a while, so muting by the speech can be told from silence.
Bytes singerPatch() {
  Bytes p = silentPatch();
  setOscillator(p, 0, 1, 64, 64, 0);
  p[patch::kEnv1 + 4] = 80;
  return p;
}

constexpr int kSpeechChannel = 15;

class RenderSystemSpeech : public RenderSystem {
 protected:
  // The same notes on channel 16 and, as the unshaped reference, on channel 1.
  std::pair<Stereo, Stereo> sing(const std::string& text, const std::vector<NoteEvent>& notes,
                                 double seconds) {
    auto song = [&](int channel) {
      std::vector<NoteEvent> moved = notes;
      for (NoteEvent& n : moved) n.channel = channel;
      return makeSong({{channel, singerPatch()}}, moved, quietGlobals(), {text});
    };
    return {render(song(kSpeechChannel), seconds), render(song(0), seconds)};
  }
};

double blockRms(const Signal& x, uint32_t first, uint32_t end) {
  return rms(x, first * kBlock, end * kBlock);
}

TEST_F(RenderSystemSpeech, HeldVowelPeaksAtItsFormants) {
  // Formants of the vowel's element, and a stretch between two formant regions where the
  // response must dip.
  struct Case {
    const char* text;
    std::vector<double> formants;
    double dipFrom, dipTo;
  };
  const Case cases[] = {
      {"!iy_", {250, 2320}, 600, 1900},   // element 17
      {"!aa_", {790, 880}, 1300, 2300},   // element 4: F1 and F2 merge; F3 at 2500
      {"!ae_", {790, 1780}, 1100, 1500},  // element 1
      {"!uw_", {250, 880}, 1300, 2000},   // element 61
  };
  for (const Case& c : cases) {
    // The note starts a few blocks in: a note-on handled before the speech's first tick comes
    // before the leading "!" has been read and so does not lift it.
    const auto [speech, plain] = sing(c.text, {{0, 10, 400, 60}}, 1.0);
    // The speech filter's gain at each harmonic of the note: shaped over unshaped.
    std::vector<double> gain(31, 0.0);
    for (int k = 1; k <= 30; ++k) {
      gain[k] = amplitude(speech.left, 0.3, 0.6, k * kBaseHz) /
                amplitude(plain.left, 0.3, 0.6, k * kBaseHz);
    }
    double dip = 1e30;
    for (int k = 1; k <= 30; ++k) {
      if (k * kBaseHz >= c.dipFrom && k * kBaseHz <= c.dipTo) dip = std::min(dip, gain[k]);
    }
    for (double formant : c.formants) {
      // The strongest harmonic within 200 Hz of the formant is one of the two next to it.
      int best = 0;
      for (int k = 1; k <= 30; ++k) {
        if (std::fabs(k * kBaseHz - formant) <= 200 && (best == 0 || gain[k] > gain[best]))
          best = k;
      }
      EXPECT_LT(std::fabs(best * kBaseHz - formant), kBaseHz) << c.text << " formant " << formant;
      EXPECT_GT(gain[best], 2.5 * dip) << c.text << " formant " << formant;
    }
  }
}

TEST_F(RenderSystemSpeech, PhonemesFollowTheNotes) {
  // "!baa_ !iy_ ": the first note-on starts "b" (elements 6, 7, 8: 12, 1 and 1 steps of three
  // blocks) and then "aa", held until the note-off; the pause after it mutes the released voice
  // and the "!" holds it muted until the next note-on starts "iy".
  const uint32_t firstOn = 30, firstOff = 430, secondOn = 600, secondOff = 900;
  const auto [speech, plain] =
      sing("!baa_ !iy_ ", {{0, firstOn, firstOff, 60}, {0, secondOn, secondOff, 60}}, 2.8);
  const Signal& s = speech.left;
  const double aa = blockRms(s, 100, 400);
  const double iy = blockRms(s, 650, 890);
  ASSERT_GT(aa, 0.01);
  ASSERT_GT(iy, 0.01);

  // No voice on channel 16 yet: nothing at all.
  EXPECT_EQ(peak(s, 0, firstOn * kBlock), 0.0);
  EXPECT_EQ(peak(speech.right, 0, firstOn * kBlock), 0.0);
  // "b" is a quiet murmur; "aa" begins 42 blocks after the note-on.
  const uint32_t vowel = firstOn + 42;
  EXPECT_LT(blockRms(s, firstOn + 2, vowel - 3), 0.05 * aa);
  EXPECT_LT(blockRms(s, vowel - 3, vowel), 0.15 * aa);
  EXPECT_GT(blockRms(s, vowel, vowel + 3), 0.3 * aa);
  // Released and paused: muted, though the released voice still sounds.
  EXPECT_LT(blockRms(s, firstOff + 15, secondOn), 1e-3 * aa);
  EXPECT_GT(blockRms(plain.left, firstOff + 15, secondOn), 0.2 * blockRms(plain.left, 100, 400));
  // "iy" waits for the second note-on and starts with it.
  EXPECT_LT(blockRms(s, secondOn - 10, secondOn), 1e-3 * iy);
  EXPECT_GT(blockRms(s, secondOn + 1, secondOn + 4), 0.3 * iy);
  EXPECT_LT(blockRms(s, secondOff + 15, secondOff + 60), 1e-3 * iy);
  // The two held vowels differ where their formants do: "aa" is strong near 800 Hz, "iy" near
  // 2300 Hz and weak near 800 Hz.
  auto shaped = [&](double from, double hz) {
    return amplitude(s, from, 0.4, hz) / amplitude(plain.left, from, 0.4, hz);
  };
  const double near800 = 6 * kBaseHz, near2300 = 18 * kBaseHz;
  EXPECT_GT(shaped(0.5, near800), 10 * shaped(2.0, near800));
  EXPECT_GT(shaped(2.0, near2300), 3 * shaped(0.5, near2300));
}

}  // namespace
}  // namespace q7
