// The pinned feature modules: a short phrase on one or two channels, each patch changed from a
// plain saw only where its feature needs it.
#include "tests/pinned/pinned_modules.h"

#include <stdexcept>
#include <string_view>
#include <utility>

#include "synth/param_table.h"
#include "tests/synth/test_patches.h"

namespace q7::pinned {

namespace {

using Settings = std::vector<std::pair<std::string_view, uint8_t>>;
// A mod-matrix route for makePatch to append: source and amount go to testing::addRoute unchanged,
// and destination is a patch parameter name that makePatch turns into its byte index.
struct Route {
  uint8_t source, amount;
  std::string_view destination;
};

// With kTempo's half-second quarter, one tick lasts 500000 / 96, about 5.2 ms, so the phrase's
// last note-off at tick 174 falls about 0.906 s in.
constexpr uint32_t kTicksPerQuarter = 96;
constexpr uint32_t kTempo = 500000;  // 120 per minute: a quarter is half a second
// Render length of every voice case: the phrase ends near 0.906 s, which leaves about 0.59 s for
// release tails.
constexpr double kSeconds = 1.5;
// Index into ModuleSource::channels; index 0 is the channel the validator messages call channel 1,
// so this is the last of sixteen.
constexpr int kSpeechChannel = 15;

// Resolves a patch parameter name to its byte index; an unknown name throws, so a misspelt entry
// in any case table stops pinnedModules instead of writing some other byte.
int paramIndex(std::string_view name) {
  const ParamInfo* p = findPatchParam(name);
  if (p == nullptr) throw std::invalid_argument("no patch parameter " + std::string(name));
  return p->index;
}

// Starts from testing::basicPatch, writes each named setting, then appends the routes, in that
// order; when a name appears twice in settings, the later value is the one kept.
std::vector<uint8_t> makePatch(const Settings& settings, const std::vector<Route>& routes = {}) {
  std::vector<uint8_t> p = testing::basicPatch();
  for (const auto& [name, value] : settings) p[paramIndex(name)] = value;
  for (const Route& r : routes) {
    // The destination travels as a byte index narrowed to uint8_t.
    testing::addRoute(p, r.source, r.amount, static_cast<uint8_t>(paramIndex(r.destination)));
  }
  return p;
}

// Adds a note-on at tick and a velocity-0 note-off length ticks later, in call order; the track is
// not sorted here, so phrase leaves the chord's offs at tick 96 ahead of line notes that start at
// tick 48.
void note(ChannelEvents& c, uint32_t tick, uint8_t key, uint8_t velocity, uint32_t length) {
  c.notes.push_back({tick, {key, velocity}});
  c.notes.push_back({tick + length, {key, 0}});
}

// A chord, then a short line over it with changing velocities.
void phrase(ChannelEvents& c, uint8_t root = 48) {
  // Chord offsets 0, 4 and 7 from the root, all at tick 0 for 96 ticks (one quarter): keys 48, 52
  // and 55 at the default root.
  for (uint8_t step : {0, 4, 7}) note(c, 0, static_cast<uint8_t>(root + step), 100, 96);
  const uint8_t line[] = {12, 14, 16, 19, 24};
  // Line note i starts at tick 48 + 24 i (48 to 144) and lasts 30 ticks, so it overlaps the next
  // by 6; velocity rises by 15 from 60 to 120, and at root 48 the keys are 60, 62, 64, 67 and 72.
  for (int i = 0; i < 5; ++i) {
    note(c, 48 + 24 * static_cast<uint32_t>(i), static_cast<uint8_t>(root + line[i]),
         static_cast<uint8_t>(60 + 15 * i), 30);
  }
}

// Builds the shared one-channel source: the given patch is the only entry of patches, so it is
// program 0, which channel 0 plays because it gets no program change; callers add patches or
// channels afterwards.
ModuleSource baseSource(std::vector<uint8_t> patch) {
  ModuleSource s;
  s.ticksPerQuarter = kTicksPerQuarter;
  // A single tempo record at tick 0 holds kTempo for the whole module.
  s.tempos = {{0, kTempo}};
  s.globalParams = testing::openGlobals();
  s.patches = {std::move(patch)};
  phrase(s.channels[0]);
  return s;
}

PinnedModule voiceCase(std::string name, const Settings& settings,
                       const std::vector<Route>& routes = {}) {
  return {std::move(name), baseSource(makePatch(settings, routes)), kSeconds};
}

// Master-effect cases: the voice patch sends 90 to reverb and delay so those effects get signal,
// the named global bytes are then overwritten in the testing::openGlobals block, and the render
// runs a second longer than kSeconds.
PinnedModule globalCase(std::string name, const Settings& globals) {
  ModuleSource s = baseSource(makePatch({{"reverb.send", 90}, {"delay.send", 90}}));
  for (const auto& [param, value] : globals) s.globalParams[findGlobalParam(param)->index] = value;
  return {std::move(name), std::move(s), 2.5};
}

// Each case varies the oscillator bytes of one patch; the last builds a two-channel module by hand
// instead of through voiceCase.
void addOscillatorCases(std::vector<PinnedModule>& out) {
  out.push_back(voiceCase("osc saw", {{"osc1.mode", 1}, {"osc1.colour", 0}}));
  out.push_back(voiceCase("osc triangle", {{"osc1.mode", 1}, {"osc1.colour", 64}}));
  out.push_back(voiceCase("osc pulse", {{"osc1.mode", 2}, {"osc1.colour", 30}}));
  out.push_back(voiceCase("osc sine", {{"osc1.mode", 3}}));
  out.push_back(voiceCase("osc noise", {{"osc1.mode", 4}, {"osc1.colour", 50}}));
  out.push_back(voiceCase(
      "osc fm", {{"osc1.mode", 3}, {"osc2.mode", 5}, {"osc2.transpose", 76}, {"osc2.volume", 90}}));
  out.push_back(voiceCase("osc ring and detune", {{"osc2.mode", 3},
                                                  {"osc2.ring", 1},
                                                  {"osc2.transpose", 71},
                                                  {"osc2.volume", 100},
                                                  {"osc3.mode", 2},
                                                  {"osc3.detune", 90},
                                                  {"osc3.volume", 40}}));
  // Aux buses: channel 1 sends, channel 2 plays them back through oscillators and a return.
  ModuleSource aux = baseSource(makePatch({{"aux_a.send", 100}, {"aux_b.send", 80}}));
  // Appended after the sending patch, so this patch is program 1.
  aux.patches.push_back(makePatch({{"osc1.mode", 6},
                                   {"osc2.mode", 7},
                                   {"osc2.volume", 64},
                                   {"aux_a.return", 60},
                                   {"filter1.mode", 1},
                                   {"filter1.cutoff", 70}}));
  // Channel index 1 switches to program 1 at tick 0, so its one long note (key 36, 120 ticks)
  // plays through the second patch while channel 0 stays on program 0.
  aux.channels[1].programs = {{0, {1}}};
  note(aux.channels[1], 0, 36, 100, 120);
  out.push_back({"aux buses", std::move(aux), kSeconds});
}

void addFilterCases(std::vector<PinnedModule>& out) {
  // Indexed by mode value; entry 0 is never read because the loop starts at mode 1.
  const char* const names[] = {"",      "lowpass", "bandpass",       "highpass",
                               "notch", "peak",    "ladder lowpass", "ladder highpass"};
  // Modes 1 to 7, each with resonance 100 and envelope 2 routed to filter 1's cutoff at amount
  // 110.
  for (uint8_t mode = 1; mode <= 7; ++mode) {
    out.push_back(
        voiceCase(std::string("filter ") + names[mode],
                  {{"filter1.mode", mode}, {"filter1.cutoff", 70}, {"filter1.resonance", 100}},
                  {{source::kEnv2, 110, "filter1.cutoff"}}));
  }
  // filter.routing 1 and 2 give the serial and parallel cases; each sets both filters.
  out.push_back(voiceCase("filters serial", {{"filter1.mode", 1},
                                             {"filter1.cutoff", 90},
                                             {"filter2.mode", 3},
                                             {"filter2.cutoff", 50},
                                             {"filter.routing", 1}}));
  out.push_back(voiceCase("filters parallel", {{"filter1.mode", 6},
                                               {"filter1.cutoff", 60},
                                               {"filter1.resonance", 120},
                                               {"filter2.mode", 2},
                                               {"filter2.cutoff", 100},
                                               {"filter.routing", 2},
                                               {"filter.balance", 80}}));
}

// Eleven cases, modes 1 to 11, named only by number, all with the same drive and parameter bytes.
void addDistortionCases(std::vector<PinnedModule>& out) {
  for (uint8_t mode = 1; mode <= 11; ++mode) {
    out.push_back(
        voiceCase("voice distortion " + std::to_string(mode), {{"distortion.mode", mode},
                                                               {"distortion.drive", 70},
                                                               {"distortion.param1", 90},
                                                               {"distortion.param2", 40}}));
  }
  // These two set the channel_distortion bytes instead of the per-voice distortion bytes above.
  out.push_back(voiceCase("channel distortion overdrive", {{"channel_distortion.mode", 1},
                                                           {"channel_distortion.drive", 80},
                                                           {"channel_distortion.param1", 64},
                                                           {"channel_distortion.param2", 70}}));
  out.push_back(voiceCase("channel distortion ladder", {{"channel_distortion.mode", 10},
                                                        {"channel_distortion.param1", 80},
                                                        {"channel_distortion.param2", 110}}));
}

void addModulationCases(std::vector<PinnedModule>& out) {
  // Envelope 2 reaches filter 1's cutoff at the full amount 127 through a route, with the cutoff
  // itself set low at 40.
  out.push_back(voiceCase("envelopes",
                          {{"env1.attack", 30},
                           {"env1.decay", 50},
                           {"env1.sustain", 70},
                           {"env1.sustain_time", 40},
                           {"env1.release", 70},
                           {"env2.attack", 50},
                           {"env2.decay", 60},
                           {"env2.sustain", 30},
                           {"env2.amplify", 100},
                           {"filter1.mode", 1},
                           {"filter1.cutoff", 40}},
                          {{source::kEnv2, 127, "filter1.cutoff"}}));
  // Indexed by shape value 0 to 4; both LFOs get the same shape in each case.
  const char* const shapes[] = {"saw", "triangle", "square", "sine", "sample-hold"};
  for (uint8_t shape = 0; shape <= 4; ++shape) {
    // LFO 1 is key-synced and routed to transpose at 100; LFO 2 is one-shot and routed to filter
    // 1's cutoff at 20; they run at rates 90 and 40.
    out.push_back(
        voiceCase(std::string("lfo ") + shapes[shape],
                  {{"lfo1.shape", shape},
                   {"lfo1.rate", 90},
                   {"lfo1.key_sync", 1},
                   {"lfo1.amplify", 127},
                   {"lfo2.amplify", 127},
                   {"lfo1.phase", 20},
                   {"lfo2.shape", shape},
                   {"lfo2.rate", 40},
                   {"lfo2.one_shot", 1},
                   {"lfo2.polarity", 1},
                   {"filter1.mode", 1},
                   {"filter1.cutoff", 64}},
                  {{source::kLfo1, 100, "transpose"}, {source::kLfo2, 20, "filter1.cutoff"}}));
  }
  // Routes from velocity and key use named sources; the others use the plain source numbers 1, 7
  // and 2 as written.
  ModuleSource matrix = baseSource(makePatch({{"filter1.mode", 1}, {"filter1.cutoff", 50}},
                                             {{source::kVelocity, 100, "env1.amplify"},
                                              {1, 110, "filter1.cutoff"},
                                              {7, 127, "volume"},
                                              {source::kKey, 90, "filter1.cutoff"},
                                              {2, 20, "pan"}}));
  // controllers[k] is controller k + 1: controller 1 rises from 0 to 100 at tick 60 and falls to
  // 30 at tick 120, controller 2 holds 127, and controller 7 drops from 90 to 40 at tick 100.
  matrix.channels[0].controllers[0] = {{0, {0}}, {60, {100}}, {120, {30}}};
  matrix.channels[0].controllers[1] = {{0, {127}}};
  matrix.channels[0].controllers[6] = {{0, {90}}, {100, {40}}};
  out.push_back({"mod matrix and controllers", std::move(matrix), kSeconds});
  // One case per reset value 0 to 2, each with a long release and a resonant filter.
  for (uint8_t mode = 0; mode <= 2; ++mode) {
    ModuleSource s = baseSource(makePatch({{"reset", mode},
                                           {"env1.release", 90},
                                           {"filter1.mode", 6},
                                           {"filter1.cutoff", 80},
                                           {"filter1.resonance", 90}}));
    // Polyphony is written by index after makePatch and forced to 1, so the three-note chord and
    // the overlapping line all compete for a single voice.
    s.patches[0][kPatchPolyphony] = 1;
    out.push_back({"reset mode " + std::to_string(mode), std::move(s), kSeconds});
  }
}

// Fifteen channels at once: channel 0 plays the phrase with polyphony 2, and channels 1 to 14 play
// six overlapping notes each on program 1.
void addAllocationCases(std::vector<PinnedModule>& out) {
  ModuleSource s = baseSource(makePatch({{"env1.release", 80}}));
  s.patches[0][kPatchPolyphony] = 2;
  s.patches.push_back(makePatch({{"osc1.mode", 3}, {"env1.release", 100}}));
  // Channel index 15, the speech channel, gets no events.
  for (int c = 1; c < 15; ++c) {
    s.channels[c].programs = {{0, {1}}};
    for (int k = 0; k < 6; ++k) {
      // Note k of channel c starts at tick 8 k + c and lasts 60 ticks, so all six overlap; keys
      // run 40 + 3 k + c, for example channel 14 ends on key 69 at tick 54.
      note(s.channels[c], static_cast<uint32_t>(8 * k + c), static_cast<uint8_t>(40 + 3 * k + c),
           90, 60);
    }
  }
  out.push_back({"voice stealing", std::move(s), kSeconds});
}

void addChannelCases(std::vector<PinnedModule>& out) {
  out.push_back(voiceCase("compressor peak", {{"compressor.mode", 1},
                                              {"compressor.threshold", 40},
                                              {"compressor.ratio", 100},
                                              {"compressor.lookahead", 5},
                                              {"compressor.auto_gain", 1}}));
  out.push_back(voiceCase("compressor rms", {{"compressor.mode", 2},
                                             {"compressor.stereo", 1},
                                             {"compressor.threshold", 30},
                                             {"compressor.attack", 20},
                                             {"compressor.output_gain", 80},
                                             {"pan", 20}}));
  out.push_back(voiceCase("bass boost", {{"bass_boost", 100}, {"transpose", 40}}));
  out.push_back(voiceCase("chorus", {{"chorus.amount", 100},
                                     {"chorus.feedback", 90},
                                     {"chorus.depth", 40},
                                     {"chorus.rate", 70},
                                     {"chorus.phase", 90}}));
  // Both effects are set so that fx_order 1 has two active stages to reorder.
  out.push_back(voiceCase("chorus before distortion", {{"fx_order", 1},
                                                       {"chorus.amount", 30},
                                                       {"chorus.feedback", 20},
                                                       {"channel_distortion.mode", 2},
                                                       {"channel_distortion.drive", 60},
                                                       {"channel_distortion.param1", 64},
                                                       {"channel_distortion.param2", 64}}));
}

// Each case goes through globalCase, so all share its reverb and delay sends on the voice patch.
void addMasterCases(std::vector<PinnedModule>& out) {
  out.push_back(globalCase("reverb", {{"reverb.time", 60},
                                      {"reverb.volume", 90},
                                      {"reverb.high_cut", 100},
                                      {"reverb.low_cut", 30}}));
  out.push_back(globalCase("delay", {{"delay.amount", 100},
                                     {"delay.feedback", 100},
                                     {"delay.left", 30},
                                     {"delay.right", 20},
                                     {"delay.depth", 10},
                                     {"delay.rate", 30}}));
  out.push_back(globalCase("master cuts", {{"master.low_cut", 20}, {"master.high_cut", 90}}));
  // Looked up with findGlobalParam, so these name global bytes, not the patch compressor of the
  // channel cases.
  out.push_back(globalCase("master compressor", {{"compressor.mode", 1},
                                                 {"compressor.stereo", 1},
                                                 {"compressor.lookahead", 3},
                                                 {"compressor.threshold", 40},
                                                 {"compressor.ratio", 120},
                                                 {"compressor.attack", 0},
                                                 {"compressor.output_gain", 70}}));
}

void addSpeechCase(std::vector<PinnedModule>& out) {
  ModuleSource s = baseSource(makePatch({{"osc1.mode", 2}, {"osc1.colour", 40}}));
  // Drops the phrase baseSource put on channel 0; patches and globals stay.
  s.channels[0] = {};
  ChannelEvents& voice = s.channels[kSpeechChannel];
  const uint8_t melody[] = {57, 60, 62, 64, 60, 57};
  // Notes start every 40 ticks from tick 24 and last 34, leaving 6-tick gaps; the last ends at
  // tick 258, about 1.34 s in, inside the 3.0 s render.
  for (int i = 0; i < 6; ++i) note(voice, 24 + 40 * static_cast<uint32_t>(i), melody[i], 100, 34);
  // controllers[4] is controller 5; it steps from 64 to 80 at tick 150.
  voice.controllers[4] = {{0, {64}}, {150, {80}}};  // formant shift
  // A single text at index 0 of speechTexts, passed through as written.
  s.speechTexts = {"!hEH_ !lOW_ !wER_ld !sIH_ng !lAA_ !lAA_ "};
  out.push_back({"speech", std::move(s), 3.0});
}

}  // namespace

// Appends every group in a fixed order; the render test uses positions in this list as test
// parameters and the names as keys in renders.txt, so names must stay distinct and a rename needs
// the pins rewritten.
std::vector<PinnedModule> pinnedModules() {
  std::vector<PinnedModule> out;
  addOscillatorCases(out);
  addFilterCases(out);
  addDistortionCases(out);
  addModulationCases(out);
  addAllocationCases(out);
  addChannelCases(out);
  addMasterCases(out);
  addSpeechCase(out);
  return out;
}

}  // namespace q7::pinned
