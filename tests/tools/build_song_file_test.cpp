// Tests of the parameter tables, the song file reader and the song file reference.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "synth/param_table.h"
#include "synth/params.h"
#include "tools/build_command.h"
#include "tools/song_file.h"

namespace q7 {
namespace {

// Parses a song file text whose [song] section is added in front (two lines).
SongFile parseOk(const std::string& body) {
  SongFile song;
  std::string error;
  // Two lines are added in front, so body line n is line n + 2 of the file. The path
  // "dir/song.toml" makes the MIDI path resolve to "dir/x.mid".
  EXPECT_TRUE(parseSongFile("[song]\nmidi = \"x.mid\"\n" + body, "dir/song.toml", song, error))
      << error;
  return song;
}

std::string parseError(const std::string& text) {
  SongFile song;
  std::string error;
  EXPECT_FALSE(parseSongFile(text, "song.toml", song, error));
  return error;
}

// Gives 0 after the failed expectation when no parameter has the name, so the test continues.
uint8_t byteOf(const SongPatch& p, const std::string& name) {
  const ParamInfo* info = findPatchParam(name);
  EXPECT_NE(info, nullptr) << name;
  return info ? p.bytes[info->index] : 0;
}

TEST(PatchParams, EveryByteHasExactlyOneNameAndSaneRanges) {
  const struct {
    const std::vector<ParamInfo>& table;
    int bytes;
  } tables[] = {{patchParams(), kPatchPolyphony + 1}, {globalParams(), kGlobalParams}};
  for (const auto& t : tables) {
    std::vector<int> seen(t.bytes, 0);
    std::set<std::string> names;
    for (const ParamInfo& p : t.table) {
      SCOPED_TRACE(p.name);
      ASSERT_GE(p.index, 0);
      ASSERT_LT(p.index, t.bytes);
      ++seen[p.index];
      EXPECT_TRUE(names.insert(p.name).second) << "duplicate name";
      EXPECT_LE(p.min, p.defaultValue);
      EXPECT_LE(p.defaultValue, p.max);
      EXPECT_LE(p.max, 127);
      EXPECT_FALSE(p.meaning.empty());
      std::set<std::string> choiceNames;
      for (const ParamChoice& c : p.choices) {
        EXPECT_LE(c.value, p.max);
        EXPECT_TRUE(choiceNames.insert(c.name).second) << c.name;
      }
    }
    // Each byte must have been claimed once: no byte may be unnamed, and none may be named twice.
    for (int i = 0; i < t.bytes; ++i) EXPECT_EQ(seen[i], 1) << "byte " << i;
  }
  // Only the voice and channel bytes can be modulated.
  for (const ParamInfo& p : patchParams()) EXPECT_EQ(p.routable, p.index < kPatchPolyphony);
}

TEST(PatchParams, DefaultPatchPlaysAPlainSaw) {
  const std::vector<uint8_t> p = defaultPatch();
  ASSERT_EQ(p.size(), size_t(kPatchHeaderSize));
  EXPECT_EQ(p[patch::kOsc1], 1);      // saw ...
  EXPECT_EQ(p[patch::kOsc1 + 4], 0);  // ... with the colour of a saw
  EXPECT_GT(p[patch::kOsc1 + 5], 0);  // audible
  EXPECT_EQ(p[patch::kOsc2], 0);
  EXPECT_EQ(p[patch::kOsc3], 0);
  EXPECT_EQ(p[patch::kFilter1], 0);
  EXPECT_GT(p[patch::kEnv1 + 2], 0);  // sustain level
  EXPECT_GT(p[patch::kEnv1 + 5], 0);  // amplify
  EXPECT_GT(p[patch::kChannelFirst + chan::kVolume], 0);
  EXPECT_EQ(p[patch::kChannelFirst + chan::kChorus], 64);  // chorus bypassed
  // At least one voice, matching the lowest polyphony the song file accepts.
  EXPECT_GE(p[kPatchPolyphony], 1);
  EXPECT_EQ(p[kPatchRouteCount], 0);
  const std::vector<uint8_t> g = defaultGlobalParams();
  EXPECT_EQ(g.size(), size_t(kGlobalBlockSize));
  EXPECT_EQ(g[global::kHighCut], 127);  // master high cut off
}

TEST(SongFile, NamesIntegersBooleansAndTheThreeTableForms) {
  const SongFile song = parseOk(R"(
[[patch]]
program = 3
osc1.mode = "pulse"
osc1.ring = true
osc2 = { mode = 3, volume = 100 }
filter1.mode = "ladder-lowpass"
filter.routing = "parallel"
lfo2.polarity = "negative"
compressor.mode = "rms"
polyphony = 64
[patch.env1]
attack = 12
release = 0
)");
  ASSERT_EQ(song.patches.size(), 1u);
  const SongPatch& p = song.patches[0];
  // Set through dotted keys, an inline table and a [patch.env1] subtable that applies to the
  // latest [[patch]]. These are the three table forms of the test name.
  EXPECT_EQ(p.program, 3);
  EXPECT_EQ(byteOf(p, "osc1.mode"), 2);
  // true is stored as 1.
  EXPECT_EQ(byteOf(p, "osc1.ring"), 1);
  EXPECT_EQ(byteOf(p, "osc2.mode"), 3);
  EXPECT_EQ(byteOf(p, "osc2.volume"), 100);
  EXPECT_EQ(byteOf(p, "filter1.mode"), 6);
  EXPECT_EQ(byteOf(p, "filter.routing"), 2);
  EXPECT_EQ(byteOf(p, "lfo2.polarity"), 1);
  EXPECT_EQ(byteOf(p, "compressor.mode"), 2);
  // Polyphony is read by its byte index, not by name.
  EXPECT_EQ(p.bytes[kPatchPolyphony], 64);
  EXPECT_EQ(byteOf(p, "env1.attack"), 12);
  EXPECT_EQ(byteOf(p, "env1.release"), 0);
  // Everything else keeps its default.
  const std::vector<uint8_t> defaults = defaultPatch();
  // Keys left unset in the file keep the default patch's bytes.
  for (const char* name : {"pan", "env1.decay", "filter1.cutoff", "volume", "chorus.amount"}) {
    EXPECT_EQ(byteOf(p, name), defaults[findPatchParam(name)->index]) << name;
  }
  EXPECT_EQ(song.midiPath, "dir/x.mid");
}

TEST(SongFile, SelectorNamesImplyTheirNeighboursDefaults) {
  const SongFile song = parseOk(R"(
[[patch]]
program = 0
osc1.mode = "triangle"
osc2.mode = "saw"
osc3.mode = "saw"
osc3.colour = 20
distortion.mode = "bitcrush"
channel_distortion.mode = 3
[[patch]]
program = 1
osc2.mode = "noise"
osc3.mode = 1
)");
  ASSERT_EQ(song.patches.size(), 2u);
  const SongPatch& a = song.patches[0];
  // A mode given by name sets its neighbouring byte to that mode's own default, unless the file
  // sets that byte.
  EXPECT_EQ(byteOf(a, "osc1.colour"), 64);
  EXPECT_EQ(byteOf(a, "osc2.colour"), 0);
  EXPECT_EQ(byteOf(a, "osc3.colour"), 20);  // set values win
  EXPECT_EQ(byteOf(a, "distortion.param2"), 0);
  EXPECT_EQ(byteOf(a, "channel_distortion.param2"), 64);  // given as a number: no name
  const SongPatch& b = song.patches[1];
  // Program 1 sets no osc1 mode. The default mode counts as the named "saw", while osc3's numeric
  // mode keeps the table default colour, 64.
  EXPECT_EQ(byteOf(b, "osc1.colour"), 0);  // the default mode is named "saw"
  EXPECT_EQ(byteOf(b, "osc2.colour"), 0);
  EXPECT_EQ(byteOf(b, "osc3.colour"), 64);
}

TEST(SongFile, RoutesGlobalsAndTexts) {
  const SongFile full = parseOk(R"(
[global]
reverb.time = 100
compressor = { mode = "peak", threshold = 10 }
master.high_cut = 121
[[patch]]
program = 7
routes = [
  { source = "lfo1", amount = 80, dest = "filter1.cutoff" },
  { dest = "volume", source = "cc7", amount = 127 },
  { source = "key", amount = 0, dest = "pan" },
]
[speech]
texts = ["!hEH_l ", "", "x"]
)");
  const std::vector<uint8_t>& g = full.globalParams;
  ASSERT_EQ(g.size(), size_t(kGlobalBlockSize));
  EXPECT_EQ(g[global::kReverb], 100);
  EXPECT_EQ(g[global::kCompressor], 1);
  EXPECT_EQ(g[global::kCompressor + 4], 10);
  EXPECT_EQ(g[global::kHighCut], 121);
  EXPECT_EQ(g[global::kDelay], defaultGlobalParams()[global::kDelay]);
  ASSERT_EQ(full.patches.size(), 1u);
  const std::vector<uint8_t>& p = full.patches[0].bytes;
  // Three routes of three bytes each follow the header.
  ASSERT_EQ(p.size(), size_t(kPatchHeaderSize + 9));
  EXPECT_EQ(p[kPatchRouteCount], 3);
  const std::vector<uint8_t> routes(p.begin() + kPatchRoutes, p.end());
  // Each route is stored as source, amount, then the destination's byte index. Key order within
  // the inline table does not matter, and an amount of 0 is kept.
  EXPECT_EQ(routes,
            (std::vector<uint8_t>{10, 80, patch::kFilter1 + 1, 7, 127,
                                  patch::kChannelFirst + chan::kVolume, 12, 0, patch::kPan}));
  // Empty texts are kept in place, so later texts keep their indexes.
  EXPECT_EQ(full.speechTexts, (std::vector<std::string>{"!hEH_l ", "", "x"}));
}

TEST(SongFile, TitleAndCreditsForTheBanner) {
  const SongFile song = parseOk("title = \"Seven Wires\"\ncredits = \"Music by us\"\n");
  EXPECT_EQ(song.title, "Seven Wires");
  EXPECT_EQ(song.credits, "Music by us");
  // A song without a title gives an empty one.
  EXPECT_EQ(parseOk("").title, "");
}

TEST(SongFile, MistakesNameFileAndLine) {
  const std::string head = "[song]\nmidi = \"x.mid\"\n";
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {head + "[[patch]]\nprogram = 0\nname = \"lead\"\nosc1.mdoe = \"saw\"\n",
       "song.toml:6: unknown parameter \"osc1.mdoe\" in the [[patch]] for program 0 (\"lead\"); "
       "did you mean \"osc1.mode\"?"},
      {head + "[[patch]]\nprogram = 0\n\nosc1.volume = 200\n",
       "song.toml:6: value 200 is out of range for osc1.volume; it takes an integer from 0 to 127"},
      {head + "[[patch]]\nprogram = 0\nosc1.volume = -1\n",
       "song.toml:5: value -1 is out of range"},
      {head + "[[patch]]\nprogram = 0\nfilter1.mode = 8\n",
       "song.toml:5: value 8 is out of range for filter1.mode; it takes one of off, lowpass"},
      {head + "[[patch]]\nprogram = 0\nosc1.mode = \"sqare\"\n",
       "song.toml:5: unknown selector name \"sqare\" for osc1.mode; choose one of off, saw, "
       "triangle, pulse, sine, noise, fm, aux-a, aux-b"},
      {head + "[[patch]]\nprogram = 0\nosc1.volume = \"loud\"\n",
       "song.toml:5: osc1.volume takes an integer from 0 to 127, not the name \"loud\""},
      {head + "[[patch]]\nprogram = 0\nosc1.volume = 1.5\n",
       "song.toml:5: osc1.volume takes an integer from 0 to 127, not a number with a fraction"},
      {head + "[[patch]]\nprogram = 0\nosc1.mode = true\n", "song.toml:5: osc1.mode takes one of"},
      {head + "[[patch]]\nprogram = 0\npolyphony = 0\n",
       "song.toml:5: value 0 is out of range for polyphony; it takes an integer from 1 to 64"},
      {head + "[[patch]]\nprogram = 0\nroutes = [\n  { source = \"lfo1\", amount = 80, dest = "
              "\"filter1.cutof\" },\n]\n",
       "song.toml:6: unknown route destination \"filter1.cutof\"; a route leads to a patch "
       "parameter other than polyphony; did you mean \"filter1.cutoff\"?"},
      {head + "[[patch]]\nprogram = 0\nroutes = [ { source = \"lfo1\", amount = 80, dest = "
              "\"polyphony\" } ]\n",
       "song.toml:5: unknown route destination \"polyphony\""},
      {head + "[[patch]]\nprogram = 0\nroutes = [ { source = \"lfo3\", amount = 80, dest = "
              "\"pan\" } ]\n",
       "song.toml:5: unknown route source \"lfo3\"; choose one of velocity, cc1, cc2"},
      {head + "[[patch]]\nprogram = 0\nroutes = [ { source = \"lfo1\", amount = 128, dest = "
              "\"pan\" } ]\n",
       "song.toml:5: a route's amount takes an integer from 0 to 127"},
      {head + "[[patch]]\nprogram = 0\nroutes = [ { source = \"lfo1\", dest = \"pan\" } ]\n",
       "song.toml:5: the route lacks its amount"},
      {head + "[[patch]]\nosc1.mode = \"saw\"\n",
       "song.toml:3: the [[patch]] has no program number"},
      {head + "[[patch]]\nprogram = 128\n", "song.toml:4: program takes an integer from 0 to 127"},
      {head + "[[patch]]\nprogram = 2\n[[patch]]\nprogram = 2\n",
       "song.toml:6: program 2 already has a [[patch]] (line 4)"},
      {head + "[global]\nreverb.tme = 3\n",
       "song.toml:4: unknown parameter \"reverb.tme\" in [global]; did you mean \"reverb.time\"?"},
      {head + "[global]\nosc1.mode = 3\n",
       "song.toml:4: unknown parameter \"osc1.mode\" in [global]"},
      {head + "[globals]\n", "song.toml:3: unknown section \"globals\""},
      {head + "tpq = 3\n", "song.toml:3: unknown key \"tpq\" in [song]"},
      {head + "title = 7\n", "song.toml:3: title takes a text of at most 60 printable ASCII"},
      {head + "credits = \"" + std::string(61, 'x') + "\"\n",
       "song.toml:3: credits takes a text of at most 60"},
      {head + "title = \"caf\u00e9\"\n", "song.toml:3: title takes a text"},
      {head + "title = \"a\\tb\"\n", "song.toml:3: title takes a text"},
      {head + "ticks_per_quarter = 0\n", "song.toml:3: ticks_per_quarter takes an integer from 1"},
      {"[song]\nticks_per_quarter = 96\n", "song.toml:1: [song] names no MIDI file"},
      {"[global]\n", "song.toml: no [song] section"},
      {head + "[speech]\ntexts = [\"a\", 3]\n", "song.toml:4: each speech text is a text"},
      {head + "[speech]\ntexts = [\"a\\u0000b\"]\n",
       "song.toml:4: a speech text cannot hold a NUL"},
      {head + "[speech]\nwords = []\n", "song.toml:4: unknown key \"words\" in [speech]"},
      {head + "[[patch]]\nprogram = 0\nosc1.mode = \n", "song.toml:5:"},  // TOML syntax
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string error = parseError(c.text);
    // rfind at position 0 checks that the error begins with the expected text, so file and line
    // lead each message.
    EXPECT_EQ(error.rfind(c.expected, 0), 0u) << error;
  }
}

TEST(SongFile, TooManyOrTooLongTexts) {
  std::string many = "[song]\nmidi = \"x.mid\"\n[speech]\ntexts = [\n";
  for (uint32_t i = 0; i <= kMaxSongTexts; ++i) many += "\"a\",\n";
  many += "]\n";
  EXPECT_EQ(parseError(many).rfind("song.toml:68: at most 63 speech texts", 0), 0u);

  // One 9000-character text is over the module's 8191-byte limit, and the error reports the total
  // needed.
  const std::string longText(9000, 'a');
  EXPECT_NE(parseError("[song]\nmidi = \"x.mid\"\n[speech]\ntexts = [\"" + longText + "\"]\n")
                .find("the speech texts need 9009 bytes in the module; at most 8191 fit"),
            std::string::npos);
}

TEST(SongFileReference, ListsEveryNameAndItsExampleParses) {
  std::ostringstream out;
  printPatchNames(out);
  const std::string text = out.str();
  for (const auto* table : {&patchParams(), &globalParams()}) {
    for (const ParamInfo& p : *table) {
      // Each parameter appears indented by two spaces and followed by a space, and each choice
      // appears as "name" = value.
      EXPECT_NE(text.find("  " + p.name + " "), std::string::npos) << p.name;
      for (const ParamChoice& c : p.choices) {
        EXPECT_NE(text.find("\"" + c.name + "\" = " + std::to_string(c.value)), std::string::npos)
            << p.name << " " << c.name;
      }
    }
  }
  for (const RouteSource& s : routeSources()) {
    EXPECT_NE(text.find("\"" + s.name + "\""), std::string::npos) << s.name;
  }
  // The example must appear in the printed reference as it is, and below it must also parse.
  EXPECT_NE(text.find(kSongFileExample), std::string::npos);

  SongFile song;
  std::string error;
  ASSERT_TRUE(parseSongFile(kSongFileExample, "example.toml", song, error)) << error;
  EXPECT_EQ(song.patches.size(), 2u);
  EXPECT_EQ(song.speechTexts.size(), 1u);
  EXPECT_EQ(song.ticksPerQuarter, 96u);
}

}  // namespace
}  // namespace q7
