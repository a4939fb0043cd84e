// Writes the small demo song that the programs carry until the real song replaces it.
#include <cstdio>
#include <exception>
#include <vector>

#include "player/module_writer.h"
#include "synth/params.h"

namespace {

using q7::ModuleSource;
using q7::TrackEvent;
namespace patch = q7::patch;

// Every event time below is built on this grid: an eighth is 64 ticks and a 4/4 bar is 512, so bar
// 3 starts at tick 1536.
constexpr uint32_t kTicksPerQuarter = 128;
constexpr uint32_t kEighth = kTicksPerQuarter / 2;
constexpr uint32_t kBar = 4 * kTicksPerQuarter;
constexpr uint32_t kTempo = 500000;  // 120 beats per minute

// These are byte values for the oscillator mode, filter type, LFO shape, LFO polarity and route
// source bytes of the patches below. kNeutral is the centre value written into pans, transposes,
// detunes and the other centred bytes.
constexpr uint8_t kOscOff = 0, kOscSaw = 1, kOscPulse = 2;
constexpr uint8_t kFilterLowPass = 1;
constexpr uint8_t kLfoSine = 3;
constexpr uint8_t kCentredPolarity = 2;
constexpr uint8_t kNeutral = 64;
constexpr uint8_t kSawColour = 127;  // rising saw
constexpr uint8_t kSourceEnv2 = 9, kSourceLfo1 = 10;

// At tick 0, channels 0, 1 and 2 select these program numbers. They follow the order of
// song.patches in demoSong, so the two lists must change together.
enum Program : uint8_t { kBass = 0, kPad = 1, kLead = 2 };

// Channel byte k of a patch.
constexpr int chan(int k) { return patch::kChannelFirst + k; }

// addRoutes appends a route to a patch as three bytes in field order. The destination is a byte
// offset inside the patch.
struct Route {
  uint8_t source, amount, destination;
};

// Writes six bytes from `first`: mode, a zero byte, transpose, detune, colour and volume. The
// detune lands at first + 3, which leadPatch routes its LFO to. operator[] does no bounds check,
// so `first` needs six bytes of room.
void setOscillator(std::vector<uint8_t>& p, int first, uint8_t mode, uint8_t transpose,
                   uint8_t detune, uint8_t colour, uint8_t volume) {
  const uint8_t bytes[6] = {mode, 0, transpose, detune, colour, volume};
  for (int i = 0; i < 6; ++i) p[first + i] = bytes[i];
}

// Writes six bytes from `first`: attack, decay, sustain, a fixed kNeutral byte, release and
// amplify.
void setEnvelope(std::vector<uint8_t>& p, int first, uint8_t attack, uint8_t decay,
                 uint8_t sustain, uint8_t release, uint8_t amplify) {
  const uint8_t bytes[6] = {attack, decay, sustain, kNeutral, release, amplify};
  for (int i = 0; i < 6; ++i) p[first + i] = bytes[i];
}

// A quiet, plain starting point: one saw into a low-pass, no effects, no routes.
std::vector<uint8_t> basePatch() {
  // Every byte not set below stays 0, and that includes the route count. Routes go after this
  // header, and only addRoutes adds them.
  std::vector<uint8_t> p(q7::kPatchHeaderSize, 0);
  p[patch::kPan] = kNeutral;
  p[patch::kTranspose] = kNeutral;
  setOscillator(p, patch::kOsc1, kOscSaw, kNeutral, kNeutral, kSawColour, 64);
  setOscillator(p, patch::kOsc2, kOscOff, kNeutral, kNeutral, 0, 0);
  setOscillator(p, patch::kOsc3, kOscOff, kNeutral, kNeutral, 0, 0);
  const uint8_t filter1[3] = {kFilterLowPass, 80, 20};
  for (int i = 0; i < 3; ++i) p[patch::kFilter1 + i] = filter1[i];
  p[patch::kFilter2 + 1] = kNeutral;
  p[patch::kFilterBalance] = kNeutral;
  setEnvelope(p, patch::kEnv1, 0, 64, 100, 50, 127);
  setEnvelope(p, patch::kEnv2, 0, 60, 40, 50, 127);
  // Both LFOs get the same bytes. The last byte stays 0 here; leadPatch raises it to 24 on LFO 1.
  for (int lfo : {patch::kLfo1, patch::kLfo2}) {
    const uint8_t bytes[7] = {kLfoSine, 0, 0, kNeutral, 0, kCentredPolarity, 0};
    for (int i = 0; i < 7; ++i) p[lfo + i] = bytes[i];
  }
  p[patch::kResetMode] = 1;  // restart the waveforms at each note
  p[chan(q7::chan::kVolume)] = 100;
  p[chan(q7::chan::kReverbSend)] = 32;
  // The chorus is bypassed at amount 64; the compressor is off at mode 0.
  const uint8_t chorus[7] = {kNeutral, kNeutral, 32, 40, 40, 16, 96};
  for (int i = 0; i < 7; ++i) p[chan(q7::chan::kChorus) + i] = chorus[i];
  // Only compressor bytes 4 to 8 are set. Bytes 0 to 3 stay 0, and one of them is the mode.
  for (int i = 4; i < 9; ++i) p[chan(q7::chan::kCompressor) + i] = kNeutral;
  p[q7::kPatchPolyphony] = 8;
  return p;
}

// Call this once per patch, after all header bytes are final. The count byte holds only this
// call's list size, cast to 8 bits.
void addRoutes(std::vector<uint8_t>& p, std::initializer_list<Route> routes) {
  for (const Route& r : routes) {
    p.push_back(r.source);
    p.push_back(r.amount);
    p.push_back(r.destination);
  }
  p[q7::kPatchRouteCount] = static_cast<uint8_t>(routes.size());
}

// Plucked saw bass: the filter opens with envelope 2 and closes within a beat.
std::vector<uint8_t> bassPatch() {
  std::vector<uint8_t> p = basePatch();
  setOscillator(p, patch::kOsc1, kOscSaw, kNeutral, kNeutral, kSawColour, 80);
  // kNeutral + 12 sets the second oscillator 12 steps above the first. Its detune of 66 is two
  // above the centre.
  setOscillator(p, patch::kOsc2, kOscPulse, kNeutral + 12, 66, 40, 40);
  p[patch::kFilter1 + 1] = 40;
  p[patch::kFilter1 + 2] = 40;
  setEnvelope(p, patch::kEnv1, 0, 60, 90, 40, 127);
  setEnvelope(p, patch::kEnv2, 0, 58, 0, 40, 127);
  p[chan(q7::chan::kVolume)] = 84;
  p[chan(q7::chan::kReverbSend)] = 12;
  p[q7::kPatchPolyphony] = 2;
  // The destination is the filter byte set to 40 above. Envelope 2 has sustain 0, so the sweep
  // falls back once the decay ends.
  addRoutes(p, {{kSourceEnv2, 90, patch::kFilter1 + 1}});
  return p;
}

// Soft pad: square and detuned saw, slow attack, long release, light chorus.
std::vector<uint8_t> padPatch() {
  std::vector<uint8_t> p = basePatch();
  setOscillator(p, patch::kOsc1, kOscPulse, kNeutral, kNeutral, 64, 44);
  setOscillator(p, patch::kOsc2, kOscSaw, kNeutral, 72, kSawColour, 44);
  p[patch::kFilter1 + 1] = 70;
  p[patch::kFilter1 + 2] = 10;
  setEnvelope(p, patch::kEnv1, 56, 80, 100, 80, 127);
  setEnvelope(p, patch::kEnv2, 60, 90, 64, 80, 127);
  p[chan(q7::chan::kVolume)] = 64;
  p[chan(q7::chan::kReverbSend)] = 60;
  p[chan(q7::chan::kChorus)] = 84;
  p[q7::kPatchPolyphony] = 12;
  addRoutes(p, {{kSourceEnv2, 76, patch::kFilter1 + 1}});
  return p;
}

// Lead: saw plus a pulse an octave up, filter envelope, and a sine LFO on the detune of
// both oscillators for vibrato.
std::vector<uint8_t> leadPatch() {
  std::vector<uint8_t> p = basePatch();
  setOscillator(p, patch::kOsc1, kOscSaw, kNeutral, kNeutral, kSawColour, 60);
  setOscillator(p, patch::kOsc2, kOscPulse, kNeutral + 12, 70, 48, 36);
  p[patch::kFilter1 + 1] = 78;
  p[patch::kFilter1 + 2] = 30;
  setEnvelope(p, patch::kEnv1, 8, 70, 96, 60, 127);
  setEnvelope(p, patch::kEnv2, 0, 66, 30, 60, 127);
  p[patch::kLfo1 + 3] = 76;  // about 5 Hz
  p[patch::kLfo1 + 6] = 24;  // +-12, about +-9 cents after the route
  p[chan(q7::chan::kVolume)] = 76;
  p[chan(q7::chan::kReverbSend)] = 40;
  p[chan(q7::chan::kDelaySend)] = 48;
  p[q7::kPatchPolyphony] = 2;
  // kOsc1 + 3 and kOsc2 + 3 are the detune bytes in setOscillator's layout, so one LFO moves both
  // oscillators together.
  addRoutes(p, {{kSourceEnv2, 84, patch::kFilter1 + 1},
                {kSourceLfo1, 127, patch::kOsc1 + 3},
                {kSourceLfo1, 127, patch::kOsc2 + 3}});
  return p;
}

// Stores the note-off as a velocity-0 record at tick + length. Both records are pushed at once, so
// a track's vector is not in tick order. For example, a pad chord gives on 69, off 69, on 72 and
// so on.
void addNote(std::vector<TrackEvent>& track, uint32_t tick, uint32_t length, uint8_t note,
             uint8_t velocity) {
  track.push_back(TrackEvent{tick, {note, velocity}});
  track.push_back(TrackEvent{tick + length, {note, 0}});
}

// Eight bars in A minor and a closing chord; notes sound an octave below their MIDI names
// here (note 81 is 440 Hz).
ModuleSource demoSong() {
  ModuleSource song;
  song.ticksPerQuarter = kTicksPerQuarter;
  // This single tempo record at tick 0 holds for the whole song.
  song.tempos.push_back(q7::TempoEvent{0, kTempo, 4, 4, 8});
  // These are 23 global parameter bytes. The validator requires each one to be below 128.
  song.globalParams = {42, 112, 32, 64, 84, 80, 62, 66, 0, 0, 64, 0,
                       121, 0, 0, 1, 2, 90, 32, 20, 64, 64, 0};
  song.patches = {bassPatch(), padPatch(), leadPatch()};
  song.speechTexts = {" "};

  struct Chord {
    uint8_t root;
    uint8_t notes[3];
  };
  // There are nine entries, one per bar from 0 to kBars. The last is the closing chord, so the
  // array needs kBars + 1 entries.
  const Chord chords[] = {{45, {69, 72, 76}}, {41, {65, 69, 72}}, {48, {67, 72, 76}},
                          {43, {67, 71, 74}}, {45, {69, 72, 76}}, {41, {65, 69, 72}},
                          {48, {67, 72, 76}}, {43, {67, 71, 74}}, {45, {69, 72, 76}}};
  constexpr int kBars = 8;

  // Melody as (start in eighths from the song start, length in eighths, note).
  struct MelodyNote {
    uint8_t start, length, note;
  };
  // Start and length count eighths from tick 0, so bar n covers eighths 8n to 8n+7. The closing
  // {64, 8, 81} fills all of bar 8.
  const MelodyNote melody[] = {
      {0, 2, 76},  {2, 1, 79},  {3, 1, 81},  {4, 2, 84},  {6, 2, 81},   // Am
      {8, 2, 81},  {10, 2, 77}, {12, 1, 76}, {13, 1, 77}, {14, 2, 81},  // F
      {16, 2, 79}, {18, 2, 76}, {20, 2, 72}, {22, 2, 76},               // C
      {24, 4, 74}, {28, 2, 71}, {30, 2, 74},                            // G
      {32, 2, 76}, {34, 1, 79}, {35, 1, 81}, {36, 2, 84}, {38, 2, 88},  // Am
      {40, 2, 86}, {42, 1, 84}, {43, 1, 81}, {44, 4, 77},               // F
      {48, 2, 79}, {50, 2, 84}, {52, 1, 83}, {53, 1, 81}, {54, 2, 79},  // C
      {56, 2, 74}, {58, 2, 71}, {60, 2, 74}, {62, 2, 79},               // G
      {64, 8, 81}};                                                     // Am

  q7::ChannelEvents& bass = song.channels[0];
  q7::ChannelEvents& pad = song.channels[1];
  q7::ChannelEvents& lead = song.channels[2];
  const uint8_t programs[3] = {kBass, kPad, kLead};
  // Each used channel gets its program and a centred pitch bend at tick 0, ahead of any note.
  for (int c = 0; c < 3; ++c) {
    song.channels[c].programs.push_back(TrackEvent{0, {programs[c], 0}});
    song.channels[c].pitchBends.push_back(TrackEvent{0, {0, kNeutral}});  // centred
  }

  // The loop runs kBars + 1 times. Only the closing pass breaks early, so it skips the eighth-note
  // bass.
  for (int bar = 0; bar <= kBars; ++bar) {
    const Chord& chord = chords[bar];
    const uint32_t start = bar * kBar;
    const bool last = bar == kBars;
    // Chord notes last kBar - 8 = 504 ticks. A note repeated in the next chord, such as 69 and 72
    // from bar 0 to bar 1, therefore ends 8 ticks before it starts again. The closing chord is
    // held for two bars.
    for (uint8_t note : chord.notes) addNote(pad.notes, start, last ? 2 * kBar : kBar - 8, note, 80);
    if (last) {
      addNote(bass.notes, start, kBar, chord.root, 110);
      break;
    }
    for (int e = 0; e < 8; ++e) {
      // The bass alternates the root and its octave. In bar 0 it plays 45 at tick 0 with velocity
      // 112, then 57 at tick 64, and so on, each note 56 ticks long.
      const uint8_t note = (e % 2 == 1) ? chord.root + 12 : chord.root;
      addNote(bass.notes, start + e * kEighth, kEighth - 8, note, e == 0 ? 112 : 96);
    }
  }
  for (const MelodyNote& m : melody) {
    // The note {3, 1, 81} starts at tick 192 and lasts 58 ticks, ending 6 ticks before the next
    // eighth.
    addNote(lead.notes, m.start * kEighth, m.length * kEighth - 6, m.note, 96);
  }
  return song;
}

}  // namespace

// Exits with 2 on bad usage and 1 on any write or build failure. Exceptions thrown while building
// or writing the module are reported rather than escaping main.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.bin\n", argv[0]);
    return 2;
  }
  try {
    const std::vector<uint8_t> image = q7::writeModule(demoSong());
    std::FILE* f = std::fopen(argv[1], "wb");
    if (f == nullptr) {
      std::perror(argv[1]);
      return 1;
    }
    const bool written = std::fwrite(image.data(), 1, image.size(), f) == image.size();
    // fclose is checked as well, since buffered bytes are only flushed there. On either failure
    // the partial file is removed.
    if (std::fclose(f) != 0 || !written) {
      std::fprintf(stderr, "%s: write failed\n", argv[1]);
      std::remove(argv[1]);
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo song: %s\n", e.what());
    return 1;
  }
  return 0;
}
