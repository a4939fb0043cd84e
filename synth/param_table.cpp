// The parameter tables: one entry per patch and global byte.
#include "synth/param_table.h"

#include <algorithm>

#include "synth/modes.h"
#include "synth/params.h"

namespace q7 {

namespace {

// The largest value a parameter byte holds. It is the upper bound every plain parameter gets, and
// the default for levels that start at full.
constexpr uint8_t kByteMax = 127;
// The middle of the byte range, the default for most parameters whose text treats 64 as the
// neutral point.
constexpr uint8_t kCentre = 64;

using Choices = std::vector<ParamChoice>;

// The two-entry list that ParamInfo::isSwitch recognises, "off" = 0 then "on" = 1. Each choice
// list is a function-local static, built once on first call and then returned by reference.
const Choices& switchChoices() {
  static const Choices c = {{"off", 0, "off"}, {"on", 1, "on"}};
  return c;
}

// "saw" and "triangle" share the value kOscTriSaw, so a selector reads either name as the same
// byte. Their different colour defaults come from impliedDefaults, not from this list. The largest
// value here is kOscAuxB, 7, which becomes the selector's max.
const Choices& oscModes() {
  static const Choices c = {
      {"off", kOscOff, "silent; the waveform's phase stands still"},
      {"saw", kOscTriSaw,
       "triangle/saw morph, shape from colour (0 falling saw, 64 triangle, 127 rising saw); "
       "named \"saw\" its colour defaults to 0"},
      {"triangle", kOscTriSaw, "the same mode as \"saw\"; named \"triangle\" its colour defaults to 64"},
      {"pulse", kOscPulse, "pulse, high for colour/128 of the cycle (64 square; 0 silent)"},
      {"sine", kOscSine, "sine"},
      {"noise", kOscNoise,
       "noise through a band filter set by the oscillator's transpose and detune (not the "
       "note); colour 0 white (the default with this name), higher narrower"},
      {"fm", kOscFm,
       "sine whose phase is pushed by the oscillators before it, which it replaces (they are "
       "not heard)"},
      {"aux-a", kOscAuxA, "replaces the signal with aux bus A (what lower MIDI channels sent to it)"},
      {"aux-b", kOscAuxB, "replaces the signal with aux bus B"},
  };
  return c;
}

// Values follow the FilterMode order, 0 for pass-through up to 7 for the ladder high-pass.
const Choices& filterModes() {
  static const Choices c = {
      {"off", kFilterPass, "pass-through"},
      {"lowpass", kFilterLowPass, "state-variable low-pass"},
      {"bandpass", kFilterBandPass, "state-variable band-pass"},
      {"highpass", kFilterHighPass, "state-variable high-pass"},
      {"notch", kFilterNotch, "state-variable notch"},
      {"peak", kFilterPeak, "state-variable peak (input plus the resonant band)"},
      {"ladder-lowpass", kFilterLadderLowPass, "four-stage ladder low-pass with a soft clipper in its loop"},
      {"ladder-highpass", kFilterLadderHighPass, "input minus the ladder low-pass"},
  };
  return c;
}

// The filter entries take their values from distortionFilterMode, so "lowpass" is 5 + 1 - 1 = 5
// and "ladder-lowpass" is 5 + 6 - 1 = 10. The last entry uses kDistortionLastFilter, which is 5 +
// 7 - 1 = 11, the same value distortionFilterMode gives for the ladder high-pass. The filter names
// repeat those of filterModes, but each list is searched only for its own parameter.
const Choices& distortionModes() {
  static const Choices c = {
      {"off", kDistortionOff, "no distortion"},
      {"overdrive", kOverdrive, "arctangent overdrive"},
      {"clip", kClip, "hard clipper at +-1"},
      {"bitcrush", kBitCrush, "bit crusher; named \"bitcrush\" its param2 defaults to 0"},
      {"decimate", kDecimate, "sample-and-hold sample-rate reducer"},
      {"lowpass", distortionFilterMode(kFilterLowPass), "state-variable low-pass filter"},
      {"bandpass", distortionFilterMode(kFilterBandPass), "state-variable band-pass filter"},
      {"highpass", distortionFilterMode(kFilterHighPass), "state-variable high-pass filter"},
      {"notch", distortionFilterMode(kFilterNotch), "state-variable notch filter"},
      {"peak", distortionFilterMode(kFilterPeak), "state-variable peak filter"},
      {"ladder-lowpass", distortionFilterMode(kFilterLadderLowPass), "ladder low-pass filter"},
      {"ladder-highpass", kDistortionLastFilter, "ladder high-pass filter"},
  };
  return c;
}

const Choices& lfoShapes() {
  static const Choices c = {
      {"saw", kLfoSaw, "rising ramp"},
      {"triangle", kLfoTriangle, "triangle"},
      {"square", kLfoSquare, "square (low half, then high half)"},
      {"sine", kLfoSine, "sine, starting at its middle, rising"},
      {"sample-hold", kLfoSampleHold, "a new random value at every cycle start and key sync"},
  };
  return c;
}

// "centred" and "centered" carry the same value, so both spellings are accepted. choiceList shows
// both, while the selector's max stays 2.
const Choices& lfoPolarities() {
  static const Choices c = {
      {"positive", kLfoPositive, "output 0..amplify"},
      {"negative", kLfoNegative, "output -amplify..0"},
      {"centred", kLfoCentred, "output -amplify/2..+amplify/2"},
      {"centered", kLfoCentred, "the same as \"centred\""},
  };
  return c;
}

// The mode bytes 0..2; the selector built from this list therefore caps the byte at 2.
const Choices& compressorModes() {
  static const Choices c = {
      {"off", 0, "no compressor (and no lookahead delay)"},
      {"peak", 1, "peak level detection"},
      {"rms", 2, "RMS level detection over 8192 frames"},
  };
  return c;
}

// A plain parameter spans the whole byte, 0..127, and has no choice names. The fields go in this
// order: name, byte index, min, max, default, meaning, choices, routable.
ParamInfo plain(std::string name, int index, uint8_t def, std::string meaning,
                bool routable = true) {
  return ParamInfo{std::move(name), index, 0, kByteMax, def, std::move(meaning), {}, routable};
}

// A selector accepts its choice names and the integers up to its largest choice value.
ParamInfo selector(std::string name, int index, const std::string& defaultChoice,
                   std::string meaning, const Choices& choices) {
  // The default stays 0 when no choice carries defaultChoice's name. When two choices share that
  // name, the later one wins.
  uint8_t def = 0;
  uint8_t max = 0;
  for (const ParamChoice& c : choices) {
    if (c.name == defaultChoice) def = c.value;
    // max is the largest choice value, not the number of choices. For lfoPolarities there are four
    // entries but max is 2. min is always 0.
    max = std::max(max, c.value);
  }
  return ParamInfo{std::move(name), index, 0, max, def, std::move(meaning), choices, true};
}

// Six consecutive bytes from base: mode, ring, transpose, detune, colour and volume. Names get the
// prefix "osc<n>.", so oscillator 1's mode is "osc1.mode".
void addOscillator(std::vector<ParamInfo>& t, int n, int base) {
  const std::string p = "osc" + std::to_string(n) + ".";
  const std::string who = "oscillator " + std::to_string(n);
  // Only oscillator 1 sounds by default, as "saw", value 1. The other two start at "off".
  t.push_back(selector(p + "mode", base, n == 1 ? "saw" : "off",
                       who + " waveform; oscillators run 1, 2, 3 and each adds to (or "
                             "multiplies, or replaces) the signal of those before it",
                       oscModes()));
  t.push_back(selector(p + "ring", base + 1, "off",
                       "on: multiply the signal of the oscillators before it (ring "
                       "modulation) instead of adding; as " +
                           who +
                           " of a silent signal "
                           "gives silence",
                       switchChoices()));
  t.push_back(plain(p + "transpose", base + 2, kCentre,
                    who + " transpose in semitones: 64 none, 76 one octave up, 52 one down"));
  t.push_back(plain(p + "detune", base + 3, kCentre,
                    who + " fine tune: 64 none, 0 half a semitone down, 127 63/128 of a "
                          "semitone up"));
  t.push_back(plain(p + "colour", base + 4, kCentre,
                    who + " waveform shape (see mode); default 64, but 0 when mode is "
                          "named \"saw\" or \"noise\""));
  t.push_back(plain(p + "volume", base + 5, kCentre, who + " level: value/128"));
}

// Three consecutive bytes from base: mode, cutoff and resonance, named "filter<n>.".
void addFilter(std::vector<ParamInfo>& t, int n, int base) {
  const std::string p = "filter" + std::to_string(n) + ".";
  const std::string who = "filter " + std::to_string(n);
  t.push_back(selector(p + "mode", base, "off", who + " type (see filter.routing)", filterModes()));
  t.push_back(plain(p + "cutoff", base + 1, kCentre,
                    who + " corner frequency, ten octaves: 0 about 14 Hz, 32 about 78 Hz, "
                          "64 about 440 Hz, 96 about 2.5 kHz, 127 about 13.9 kHz"));
  t.push_back(plain(p + "resonance", base + 2, 0,
                    who + " resonance: 0 none, 127 strongest (ladder modes self-oscillate)"));
}

// Four bytes from base. `group` supplies the name prefix and `where` the text, so the voice
// distortion and the channel distortion share one layout.
void addDistortion(std::vector<ParamInfo>& t, const std::string& group, int base,
                   const std::string& where) {
  const std::string p = group + ".";
  t.push_back(selector(p + "mode", base, "off", where + " distortion type", distortionModes()));
  t.push_back(plain(p + "drive", base + 1, 32,
                    where + " distortion input gain for overdrive, clip and bitcrush: 0 x0.25, "
                            "32 x1, 64 x4, 127 about x61"));
  t.push_back(plain(p + "param1", base + 2, kCentre,
                    where + " distortion parameter 1: overdrive and clip: output level "
                            "(value/128); bitcrush: coarseness (0 16-bit, 1 about 7-bit, 8 "
                            "about 4-bit, 64 about 1-bit); decimate: sample rate (0 every 1024 "
                            "frames, 64 every 32, 127 about every frame); filter modes: cutoff "
                            "(as filter1.cutoff)"));
  t.push_back(plain(p + "param2", base + 3, kCentre,
                    where + " distortion parameter 2: overdrive and clip: bias (64 none); "
                            "bitcrush: value x 512 is XORed into the 16-bit sample (0 none; "
                            "the default when mode is named \"bitcrush\"); filter modes: "
                            "resonance; decimate: unused"));
}

// Six bytes from base: attack, decay, sustain, sustain_time, release and amplify. Only envelope
// 1's text notes that an amplify of 0 silences the patch.
void addEnvelope(std::vector<ParamInfo>& t, int n, int base) {
  const std::string p = "env" + std::to_string(n) + ".";
  const std::string who = n == 1 ? "envelope 1 (the note's loudness)" : "envelope 2";
  t.push_back(plain(p + "attack", base, 0,
                    who + " attack time, linear: 0 immediate, 32 about 0.02 s, 64 about "
                          "0.19 s, 96 about 1.5 s, 127 about 11 s"));
  t.push_back(plain(p + "decay", base + 1, kCentre,
                    who + " decay towards the sustain level, time to fall 60 dB: 0 "
                          "immediate, 32 about 0.12 s, 64 about 0.9 s, 96 about 6 s, 127 "
                          "about 39 s"));
  t.push_back(plain(p + "sustain", base + 2, kByteMax,
                    who + " sustain level: 0..127 (at 0 the note dies away while held)"));
  t.push_back(plain(p + "sustain_time", base + 3, kCentre,
                    who + " change while held after the decay: 64 holds the sustain level, "
                          "below 64 it keeps falling (0 fastest) until silent, above 64 it "
                          "rises back to full"));
  t.push_back(plain(p + "release", base + 4, 32,
                    who + " release after the key is let go, time to fall 60 dB: 0 "
                          "immediate, 16 about 0.04 s, 32 about 0.12 s, 64 about 0.9 s, 127 "
                          "about 39 s"));
  t.push_back(
      plain(p + "amplify", base + 5, kByteMax,
            who + " output scale: value/128" + (n == 1 ? " (0 makes the patch silent)" : "")));
}

// Seven bytes from base. The shape defaults to "sine" (3) and the polarity to "centred" (2), each
// resolved through selector.
void addLfo(std::vector<ParamInfo>& t, int n, int base) {
  const std::string p = "lfo" + std::to_string(n) + ".";
  const std::string who = "LFO " + std::to_string(n);
  t.push_back(selector(p + "shape", base, "sine", who + " waveform", lfoShapes()));
  t.push_back(selector(p + "key_sync", base + 1, "off",
                       who + " restarts at lfo" + std::to_string(n) + ".phase on every note",
                       switchChoices()));
  t.push_back(selector(p + "one_shot", base + 2, "off",
                       who + " stops at the end of its first cycle (an extra envelope)",
                       switchChoices()));
  t.push_back(plain(p + "rate", base + 3, kCentre,
                    who + " speed, ten octaves: 0 about 0.084 Hz, 32 about 0.48 Hz, 64 about "
                          "2.7 Hz, 96 about 15 Hz, 127 about 82 Hz"));
  t.push_back(plain(p + "phase", base + 4, 0,
                    who + " start phase at key sync: value/128 of a cycle (64 half a cycle)"));
  t.push_back(
      selector(p + "polarity", base + 5, "centred", who + " output range", lfoPolarities()));
  t.push_back(plain(p + "amplify", base + 6, kByteMax,
                    who + " output size: the swing of its output (it is only heard through "
                          "routes)"));
}

// Seven bytes in the order ModDelayState::set reads them: amount, feedback, left, right, rate,
// depth, phase. The defaults are passed in because the channel chorus and the global delay start
// from different settings. stepText describes each use's frames per step.
void addChorusOrDelay(std::vector<ParamInfo>& t, const std::string& group, int base,
                      const std::string& who, uint8_t amount, uint8_t feedback, uint8_t left,
                      uint8_t right, uint8_t rate, uint8_t depth, uint8_t phase,
                      const std::string& stepText) {
  const std::string p = group + ".";
  t.push_back(plain(p + "amount", base, amount,
                    who + " wet level: 64 off (bypassed), above 64 adds the delayed signal "
                          "((value-64)/64), below 64 adds it inverted"));
  t.push_back(plain(p + "feedback", base + 1, feedback,
                    who + " feedback: 64 none, 127 about +0.98, 0 -1 (inverted)"));
  t.push_back(plain(p + "left", base + 2, left, who + " left delay: " + stepText));
  t.push_back(plain(p + "right", base + 3, right, who + " right delay: " + stepText));
  t.push_back(plain(p + "rate", base + 4, rate,
                    who + " modulation speed: 0 about 0.02 Hz, 64 about 0.63 Hz, 127 "
                          "about 19 Hz"));
  t.push_back(plain(p + "depth", base + 5, depth,
                    who + " modulation sweep: value/128 x 1023 frames (64 about "
                          "11.6 ms, 0 none)"));
  t.push_back(plain(p + "phase", base + 6, phase,
                    who + " modulation of the right side ahead of the left by "
                          "(value-64)/128 of a cycle (64 in step)"));
}

// Nine bytes from base, in the order mode, stereo, auto_gain, lookahead, threshold, ratio, attack,
// release, output_gain. The same layout serves the channel and the master compressor.
void addCompressor(std::vector<ParamInfo>& t, const std::string& group, int base,
                   const std::string& who) {
  const std::string p = group + ".";
  t.push_back(selector(p + "mode", base, "off", who + " compressor", compressorModes()));
  // The stereo choices are "linked" and "independent" rather than "off" and "on", so isSwitch is
  // false for this parameter even though it has two choices.
  t.push_back(selector(
      p + "stereo", base + 1, "linked", who + " compressor stereo detection",
      {{"linked", 0, "one level for both sides"}, {"independent", 1, "each side on its own"}}));
  t.push_back(selector(p + "auto_gain", base + 2, "off",
                       who + " compressor make-up gain: on raises the output by the threshold's "
                             "inverse",
                       switchChoices()));
  t.push_back(plain(p + "lookahead", base + 3, 0,
                    who + " compressor lookahead in milliseconds (delays the signal)", true));
  t.push_back(plain(p + "threshold", base + 4, kCentre,
                    who + " compressor threshold: 0 about -42 dB, 64 -12 dB, 127 about "
                          "+17.6 dB (6 dB per 12.8 steps)"));
  t.push_back(plain(p + "ratio", base + 5, kCentre,
                    who + " compressor strength above threshold: 0 none, 127 nearly limiting"));
  t.push_back(plain(p + "attack", base + 6, kCentre,
                    who + " compressor attack: 0 immediate, 64 about 1.5 ms, 127 about 87 ms"));
  t.push_back(plain(p + "release", base + 7, 96,
                    who + " compressor release: 0 immediate, 64 about 6 ms, 96 about 93 ms, 127 "
                          "about 1.4 s"));
  t.push_back(plain(p + "output_gain", base + 8, kCentre,
                    who + " compressor output gain: 64 0 dB, 6 dB per 16 steps (0 -24 dB, 127 "
                          "about +23.6 dB)"));
}

// Patch bytes 0..58: what each voice of the channel plays.
void addVoiceParams(std::vector<ParamInfo>& t) {
  // Each entry's byte comes from its patch:: index, not from its place in the vector. The push
  // order only sets the order in which the table lists parameters.
  t.push_back(plain("pan", patch::kPan, kCentre,
                    "stereo position of the voices: 0 left, 64 centre, 127 right (equal power)"));
  t.push_back(plain("transpose", patch::kTranspose, kCentre,
                    "whole voice transpose in semitones: 64 none, 76 one octave up"));
  addOscillator(t, 1, patch::kOsc1);
  addOscillator(t, 2, patch::kOsc2);
  addOscillator(t, 3, patch::kOsc3);
  addFilter(t, 1, patch::kFilter1);
  addFilter(t, 2, patch::kFilter2);
  // Defaults to "serial", value 1. The largest value here, 2, caps the byte.
  t.push_back(selector("filter.routing", patch::kFilterRouting, "serial",
                       "how the two filters are combined",
                       {{"filter1-only", kRoutingFilter1Only,
                         "filter 1 alone; filter 2 is not run"},
                        {"serial", kRoutingSerial, "filter 1, then filter 2"},
                        {"parallel", kRoutingParallel,
                         "both filters on the oscillators' signal, mixed by "
                         "filter.balance"}}));
  t.push_back(plain("filter.balance", patch::kFilterBalance, kCentre,
                    "parallel routing mix: 64 both at full level, above 64 lowers filter 1 "
                    "(127 to 1/64), below 64 lowers filter 2 (0 silences it)"));
  addDistortion(t, "distortion", patch::kDistortion, "voice");
  addEnvelope(t, 1, patch::kEnv1);
  addEnvelope(t, 2, patch::kEnv2);
  addLfo(t, 1, patch::kLfo1);
  addLfo(t, 2, patch::kLfo2);
  // Defaults to "none", value 0. Its three choices make the byte's max 2.
  t.push_back(selector("reset", patch::kResetMode, "none", "what a new note restarts in its voice",
                       {{"none", 0, "nothing: a new note continues from the voice's state"},
                        {"oscillators", 1, "the waveforms restart at phase 0"},
                        {"full", 2,
                         "also envelopes, filters and distortion start from "
                         "silence"}}));
}

// Patch bytes 59..87: the channel's strip.
void addChannelParams(std::vector<ParamInfo>& t) {
  // Channel-strip indices are offsets from kChannelFirst, so each patch byte index here is
  // kChannelFirst plus a chan:: offset.
  const int c = patch::kChannelFirst;
  t.push_back(plain("volume", c + chan::kVolume, 100,
                    "channel level into the mix: value/128 x 0.6 (also scales the reverb and "
                    "delay sends; 0 silences the channel except its aux sends)"));
  t.push_back(plain("aux_a.return", c + chan::kAuxReturnA, 0,
                    "level of aux bus A added into this channel: value/128 (only lower MIDI "
                    "channels' sends arrive)"));
  t.push_back(plain("aux_b.return", c + chan::kAuxReturnB, 0,
                    "level of aux bus B added into "
                    "this channel: value/128"));
  t.push_back(plain("aux_a.send", c + chan::kAuxSendA, 0,
                    "send to aux bus A: value/128 x 0.6 (heard by higher MIDI channels)"));
  t.push_back(plain("aux_b.send", c + chan::kAuxSendB, 0, "send to aux bus B: value/128 x 0.6"));
  t.push_back(plain("reverb.send", c + chan::kReverbSend, 0,
                    "send to the global reverb: value/128 x 0.6 x channel level"));
  t.push_back(plain("delay.send", c + chan::kDelaySend, 0,
                    "send to the global delay: value/128 x 0.6 x channel level"));
  t.push_back(selector("fx_order", c + chan::kFxOrder, "distortion-first",
                       "order of the channel's distortion and chorus",
                       {{"distortion-first", 0, "distortion, then chorus"},
                        {"chorus-first", 1, "chorus, then distortion"}}));
  t.push_back(plain("bass_boost", c + chan::kBassBoost, 0,
                    "low shelf below 150 Hz: 0 off, 64 about +6 dB, 127 about +12 dB"));
  addDistortion(t, "channel_distortion", c + chan::kDistortion, "channel");
  // The chorus passes kCentre for everything except depth, which is 16. With the 64 amount it
  // therefore starts bypassed.
  addChorusOrDelay(t, "chorus", c + chan::kChorus, "channel chorus", kCentre, kCentre, kCentre,
                   kCentre, kCentre, 16, kCentre,
                   "value x 8 frames (64 about 11.6 ms, 127 about 23 ms)");
  addCompressor(t, "compressor", c + chan::kCompressor, "channel");
}

// The voice bytes go in first, then the channel bytes, then polyphony.
std::vector<ParamInfo> makePatchParams() {
  std::vector<ParamInfo> t;
  addVoiceParams(t);
  addChannelParams(t);
  // Polyphony is added as a non-routable plain entry. Its byte range is then narrowed to
  // kPatchPolyphonyMin..kPatchPolyphonyMax, overriding plain's 0..127.
  ParamInfo poly = plain("polyphony", kPatchPolyphony, 8,
                         "most voices the channel may hold at once, released ones still "
                         "sounding included; a further note takes over a voice",
                         false);
  poly.min = kPatchPolyphonyMin;
  poly.max = kPatchPolyphonyMax;
  t.push_back(poly);
  return t;
}

// The global table holds the reverb's four bytes, the delay's seven, the two master cuts and the
// master compressor's nine.
std::vector<ParamInfo> makeGlobalParams() {
  std::vector<ParamInfo> t;
  const int r = global::kReverb;
  // Reverb::set turns the time byte into t = 64 / (value + 1) and raises each base gain to t * t *
  // rateRatio. At 42, t = 64/43 ≈ 1.49 and the exponent is about 2.2 × rateRatio. At 0 the
  // exponent is 4096 × rateRatio, which leaves the gains tiny.
  t.push_back(plain("reverb.time", r, 42,
                    "reverb decay: 0 a very short burst, 42 about 2.7 s, 64 about 6 s, 127 "
                    "longest"));
  // Reverb::set makes damping value/128 × rateRatio. At 0 the comb low-pass never moves from its
  // state, so the rings hold only that state and the reverb falls silent.
  t.push_back(plain("reverb.high_cut", r + 1, 112,
                    "reverb brightness (damping of its tails): 127 brightest, lower darker, 0 "
                    "no reverb at all"));
  t.push_back(plain("reverb.low_cut", r + 2, 32,
                    "reverb output low cut: 0 none, 32 below about 27 Hz, 64 below about 450 Hz, "
                    "127 nearly everything"));
  t.push_back(plain("reverb.volume", r + 3, kCentre, "reverb input level: value/128"));
  // The delay defaults are amount 84, feedback 80, left 62, right 66, rate 0, depth 0 and phase
  // 64, so the delay is on but unmodulated.
  addChorusOrDelay(t, "delay", global::kDelay, "global delay", 84, 80, 62, 66, 0, 0, kCentre,
                   "value x 248 frames (62 about 0.35 s, 127 about 0.71 s)");
  // MasterChain turns this byte into ((value + 1) / 128)^2. At 0 that is 1/16384. At 127 it is
  // exactly 1, and the low-cut state then follows the input completely.
  t.push_back(plain("master.low_cut", global::kLowCut, 0,
                    "master low cut: 0 about 0.4 Hz (none), 4 about 11 Hz, 8 about 35 Hz, 32 "
                    "about 480 Hz, 127 keeps only changes"));
  // At 127 the coefficient ((127 + 1) / 128)^2 is exactly 1.0. CutFrame::step then returns the
  // low-cut output directly and skips the high-cut recursion.
  t.push_back(plain("master.high_cut", global::kHighCut, kByteMax,
                    "master high cut: 127 off, 121 about 16.8 kHz, 64 about 2.1 kHz, 0 about "
                    "0.4 Hz"));
  addCompressor(t, "compressor", global::kCompressor, "master");
  // This overrides the routable flag that plain and selector set, so no global byte, the
  // compressor's included, can be a route target.
  for (ParamInfo& p : t) p.routable = false;
  return t;
}

// The text appended to a controller route source's description. Only controllers 4, 5 and 7 get
// one; every other number gets an empty string.
std::string controllerNote(int k) {
  switch (k) {
    case 4:
      return " (on MIDI channel 16 it also selects the speech text or its speed)";
    case 5:
      return " (on MIDI channel 16 it also shifts the speech formants, 64 none)";
    case 7:
      return " (route it to volume to make it the volume control)";
    default:
      return "";
  }
}

// A linear scan that returns the first entry with an exactly equal name, or nullptr. The pointer
// stays valid because the tables are static and never changed after they are built.
const ParamInfo* findIn(const std::vector<ParamInfo>& table, std::string_view name) {
  for (const ParamInfo& p : table) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Levenshtein distance kept in a single row of b.size() + 1 counters. With an empty a, the result
// is b.size(). For example, "cutof" against "cutoff" gives 1.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // diagonal holds the previous row's value at j - 1 before row[j] is overwritten. A
    // substitution cost needs that value.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      // The three options are a deletion (the cell above plus 1), an insertion (the cell to the
      // left plus 1) and a match or substitution (the diagonal plus 0 or 1).
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

}  // namespace

bool ParamInfo::isSwitch() const {
  // Both the count and the order matter: exactly "off" then "on". switchChoices is the list built
  // that way.
  return choices.size() == 2 && choices[0].name == "off" && choices[1].name == "on";
}

// Returns the first choice with that exact name, or nullptr. Aliases such as "centered" resolve to
// the same value as "centred".
const ParamChoice* ParamInfo::choice(std::string_view choiceName) const {
  for (const ParamChoice& c : choices) {
    if (c.name == choiceName) return &c;
  }
  return nullptr;
}

// Choice names joined by ", ". A plain parameter has no choices and gets an empty string.
std::string ParamInfo::choiceList() const {
  std::string out;
  for (const ParamChoice& c : choices) {
    if (!out.empty()) out += ", ";
    out += c.name;
  }
  return out;
}

const std::vector<ParamInfo>& patchParams() {
  // Built on the first call under C++'s thread-safe static initialisation. Later calls return the
  // same table, so pointers returned by findPatchParam stay valid.
  static const std::vector<ParamInfo> table = makePatchParams();
  return table;
}

const std::vector<ParamInfo>& globalParams() {
  static const std::vector<ParamInfo> table = makeGlobalParams();
  return table;
}

// Each entry reads as: when a "mode" byte is set by the named choice, its "colour" or "param2"
// byte defaults to 0. This matches the notes in the oscillator and distortion choice texts, and is
// why "saw" and "triangle" can share a value.
const std::vector<ImpliedDefault>& impliedDefaults() {
  static const std::vector<ImpliedDefault> table = {
      {"mode", "saw", "colour", 0},
      {"mode", "noise", "colour", 0},
      {"mode", "bitcrush", "param2", 0},
  };
  return table;
}

const std::vector<RouteSource>& routeSources() {
  // The list runs velocity, one "cc<k>" entry for every controller from kFirstController to
  // kLastController, then env1, env2, lfo1, lfo2 and key. Each controller's source value is its
  // controller number.
  static const std::vector<RouteSource> table = [] {
    std::vector<RouteSource> t;
    t.push_back({"velocity", source::kVelocity, "the note's velocity, 0..127"});
    for (int k = source::kFirstController; k <= source::kLastController; ++k) {
      t.push_back(
          {"cc" + std::to_string(k), static_cast<uint8_t>(k),
           "the channel's MIDI controller " + std::to_string(k) + ", 0..127" + controllerNote(k)});
    }
    t.push_back({"env1", source::kEnv1, "envelope 1's output: level 0..128 x env1.amplify/128"});
    t.push_back({"env2", source::kEnv2, "envelope 2's output: level 0..128 x env2.amplify/128"});
    t.push_back({"lfo1", source::kLfo1, "LFO 1's output (range set by lfo1.polarity, amplify)"});
    t.push_back({"lfo2", source::kLfo2, "LFO 2's output"});
    // For example, note 60 gives 2 × (60 - 48) = 24, and notes below 48 give negative values.
    t.push_back({"key", source::kKey,
                 "the note number: 2 x (note - 48), note 48 gives 0, "
                 "note 60 gives 24"});
    return t;
  }();
  return table;
}

const ParamInfo* findPatchParam(std::string_view name) {
  return findIn(patchParams(), name);
}

const ParamInfo* findGlobalParam(std::string_view name) {
  return findIn(globalParams(), name);
}

// The same first-exact-match scan as findIn, over the route sources. It returns nullptr when no
// name matches.
const RouteSource* findRouteSource(std::string_view name) {
  for (const RouteSource& s : routeSources()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::optional<std::string> closestName(std::string_view unknown,
                                       const std::vector<std::string>& known) {
  // Up to a third of the name may be mistyped, but at least two edits are allowed.
  const size_t allowed = std::max<size_t>(2, unknown.size() / 3);
  std::optional<std::string> best;
  // Starting one past the allowance means only distances up to `allowed` are accepted. A
  // 14-character name allows max(2, 14 / 3) = 4 edits, so a candidate 5 edits away is rejected.
  size_t bestDistance = allowed + 1;
  for (const std::string& name : known) {
    const size_t d = editDistance(unknown, name);
    // The strict comparison keeps the earliest name among equally close ones. When nothing is
    // close enough, best stays empty and the result is nullopt.
    if (d < bestDistance) {
      bestDistance = d;
      best = name;
    }
  }
  return best;
}

}  // namespace q7
