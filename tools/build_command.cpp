// `q7 build`: song file + MIDI file -> checked module, written only once complete.
#include "tools/build_command.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "player/module_validator.h"
#include "player/module_writer.h"
#include "speech/phonemes.h"
#include "synth/param_table.h"
#include "synth/params.h"
#include "tools/lyric_check.h"
#include "tools/midi_file.h"
#include "tools/module_file.h"
#include "tools/output_file.h"
#include "tools/patch_probe.h"
#include "tools/song_builder.h"
#include "tools/song_file.h"

namespace q7 {

// The reference's example song file, printed unchanged by printIntroduction under "Example:"; the
// raw string with the toml delimiter lets its quotes and # comments pass through without escapes,
// and it ends with a newline after the [speech] table.
const char* const kSongFileExample = R"toml([song]
midi = "tune.mid"            # the MIDI file, relative to this file
ticks_per_quarter = 96       # optional: rescale the MIDI file's ticks to 96 per quarter
title = "My Tune"            # optional: the player's banner shows these two lines
credits = "Music by me"

[global]
reverb.time = 60
reverb.volume = 80
delay.amount = 90
master.high_cut = 121

[[patch]]
program = 0                  # answers program change 0 (a sequencer's "program 1")
name = "bass"
osc1.mode = "saw"
osc1.volume = 90
osc2.mode = "pulse"
osc2.transpose = 52          # an octave below the note
filter1.mode = "ladder-lowpass"
filter1.cutoff = 40
filter1.resonance = 50
env1.amplify = 64
env2.decay = 40
env2.sustain = 0
reverb.send = 20
routes = [
  { source = "env2", amount = 100, dest = "filter1.cutoff" },
  { source = "velocity", amount = 96, dest = "env1.amplify" },
]

[[patch]]
program = 5
name = "singer"
osc1.mode = "pulse"
polyphony = 1
lfo1.rate = 80
routes = [ { source = "lfo1", amount = 66, dest = "osc1.detune" } ]

[speech]
texts = ["!hEH_l !lOW_ "]    # sung on MIDI channel 16, one syllable per note
)toml";

namespace {

// Exit codes of runBuildCommand: 1 when the song cannot be read, built or written, 2 when the
// output names one of the inputs.
constexpr int kFailure = 1;
constexpr int kUsageError = 2;
// The sample rate at which every built module is validated and its lyrics are checked.
constexpr int32_t kCheckRate = 44100;
// The largest MIDI file readFileBytes will accept: 64 << 20 bytes, that is 64 MiB.
constexpr size_t kMaxMidiFileSize = size_t(64) << 20;
// The widest line wrap produces; a single word longer than this still gets a line of its own.
constexpr size_t kWrapColumn = 98;
// Columns in the parameter list: the range starts at kNameColumn, the default at kNameColumn + 10,
// and a choice's meaning at kChoiceColumn.
constexpr size_t kNameColumn = 26;
constexpr size_t kChoiceColumn = 32;
constexpr size_t kSourceColumn = 16;

// Word-wraps text to the reference's width: the first line starts with lead (padded to
// indent columns), the others with indent spaces.
void wrap(std::ostream& out, const std::string& text, size_t indent, std::string lead = "") {
  // A lead shorter than indent is padded so the first word lines up with the following lines; a
  // longer lead is kept whole and the text follows it.
  if (lead.size() < indent) lead.resize(indent, ' ');
  std::istringstream words(text);
  std::string word;
  std::string line = lead;
  size_t start = lead.size();  // a line holds no word yet while its size is start
  while (words >> word) {
    // A line is broken only once it holds a word, so an overlong word is never split. For example,
    // with indent 6, a 95-character line and the word "reverb": 95 + 1 + 6 = 102 > 98, so the line
    // is written and "reverb" starts a new line of 6 spaces.
    if (line.size() > start && line.size() + 1 + word.size() > kWrapColumn) {
      out << line << "\n";
      line.assign(indent, ' ');
      start = indent;
    }
    // The space goes only between words; after the lead the first word follows directly, so the
    // lead must carry its own gap.
    if (line.size() > start) line += ' ';
    line += word;
  }
  // The last line is always written, so empty text still prints the lead (or an empty line when
  // both are empty).
  out << line << "\n";
}

// Shows the default by the name of the choice whose value matches it, e.g. a selector defaulting
// to 2 with choice "pulse" = 2 gives "pulse (2)"; a parameter without a matching choice shows the
// bare number.
std::string defaultText(const ParamInfo& p) {
  for (const ParamChoice& c : p.choices) {
    if (c.value == p.defaultValue) return c.name + " (" + std::to_string(c.value) + ")";
  }
  return std::to_string(p.defaultValue);
}

void printParams(std::ostream& out, const std::vector<ParamInfo>& table) {
  for (const ParamInfo& p : table) {
    std::string head = "  " + p.name;
    // max(size + 1, column) keeps at least one space after a name that runs past the column: "  "
    // plus a 30-character name is 32 wide and is padded to 33.
    head.resize(std::max(head.size() + 1, kNameColumn), ' ');
    head += std::to_string(p.min) + ".." + std::to_string(p.max);
    head.resize(std::max(head.size() + 1, kNameColumn + 10), ' ');
    head += "default " + defaultText(p);
    head += "   [byte " + std::to_string(p.index) + "]";
    out << head << "\n";
    wrap(out, p.meaning, 6);
    for (const ParamChoice& c : p.choices) {
      std::string choice = "        \"" + c.name + "\" = " + std::to_string(c.value) + " ";
      // The choice lead already ends in a space, so it only pads up to the column and never adds
      // another.
      choice.resize(std::max(choice.size(), kChoiceColumn), ' ');
      wrap(out, c.meaning, kChoiceColumn, choice);
    }
  }
}

}  // namespace

// Parse errors are prefixed with the MIDI path here; errors from readFileBytes and
// buildModuleSource are passed on as they come.
bool buildSongSource(const SongFile& song, ModuleSource& source,
                     std::vector<std::string>& warnings, std::string& error) {
  std::vector<uint8_t> midiBytes;
  if (!readFileBytes(song.midiPath, kMaxMidiFileSize, midiBytes, error)) return false;
  MidiFile midi;
  MidiError midiError;
  if (!readMidiFile(midiBytes.data(), midiBytes.size(), midi, midiError)) {
    error = song.midiPath + ": " + describeMidiError(midiError);
    return false;
  }
  return buildModuleSource(midi, song, source, warnings, error);
}

bool buildSongModule(const SongFile& song, std::vector<uint8_t>& module,
                     std::vector<std::string>& warnings, std::string& error) {
  ModuleSource moduleSource;
  if (!buildSongSource(song, moduleSource, warnings, error)) return false;
  // writeModule reports a source the module format cannot hold by throwing, which becomes an
  // ordinary error here.
  try {
    module = writeModule(moduleSource);
  } catch (const std::exception& e) {
    error = std::string("the song cannot be stored as a module: ") + e.what();
    return false;
  }
  // A module that writes but fails validation is rejected before the runaway and lyric warnings
  // are added, so on failure warnings hold only what buildModuleSource gave.
  if (auto problem = validateModule(module.data(), module.size(), kCheckRate)) {
    error = "the built module would not play: " + *problem;
    return false;
  }
  for (std::string& w : runawayPatchWarnings(song)) warnings.push_back(std::move(w));
  // Lyric warnings have no place of their own, so they are tagged with the song file's path.
  for (const std::string& w : checkLyric(module.data(), module.size(), kCheckRate).warnings) {
    warnings.push_back(song.path + ": " + w);
  }
  return true;
}

int runBuildCommand(const std::string& source, const std::string& output, std::ostream& err) {
  const std::string me = "q7 build: ";
  // Checked before the song file is read, so a missing -o fails without touching any file.
  if (output.empty()) {
    err << me << "no output file given (-o MODULE)\n";
    return kFailure;
  }
  SongFile song;
  std::string error;
  if (!readSongFile(source, song, error)) {
    err << me << error << "\n";
    return kFailure;
  }
  // Runs only after the song file is read, because the MIDI path it names is known only then.
  if (auto problem = outputIsInput(output, {source, song.midiPath})) {
    err << me << *problem << "\n";
    return kUsageError;
  }
  std::vector<uint8_t> module;
  std::vector<std::string> warnings;
  const bool built = buildSongModule(song, module, warnings, error);
  // Warnings are printed even when the build failed, and before the error.
  for (const std::string& w : warnings) err << me << "warning: " << w << "\n";
  if (!built) {
    err << me << error << "\n";
    return kFailure;
  }
  OutputFile file;
  // Each step runs only if the one before succeeded, and the first error is reported.
  if (!file.open(output, "q7 build", error) || !file.write(module.data(), module.size(), error) ||
      !file.commit(error)) {
    err << me << error << "\n";
    return kFailure;
  }
  return 0;
}

namespace {

void printIntroduction(std::ostream& out) {
  out << "Song files for q7 build\n"
         "=======================\n\n";
  // Indent 0: the introduction's lines start at the left margin.
  wrap(out,
       "q7 build SONG.toml -o SONG.q7m reads a song file (TOML) that names a Standard MIDI "
       "File and describes the instruments, then writes a song module. Every value is an "
       "integer from 0 to 127 unless a range below says otherwise; selectors also take the "
       "names listed (in double quotes), switches also take false and true. A value left out "
       "takes the default shown. Names may be written dotted (osc1.mode = \"saw\"), as inline "
       "tables (osc1 = { mode = \"saw\", volume = 90 }) or as sub-tables ([patch.osc1] after "
       "[[patch]]). A problem stops the build with its place (file and line, or MIDI track and "
       "tick) and no module is written.",
       0);
  out << "\nExample:\n\n" << kSongFileExample << "\n";
}

void printSongSection(std::ostream& out) {
  out << "[song]\n";
  wrap(out,
       "midi = \"PATH\": the MIDI file (format 0 or 1, ticks per quarter note; SMPTE time "
       "is not supported), relative to the song file. Required.",
       2);
  // The range and limits in the text come from the same constants the builder uses.
  wrap(out,
       "ticks_per_quarter = 1.." + std::to_string(kMaxTicksPerQuarter) +
           ": the module's ticks per quarter note; MIDI times are rescaled to it, rounded "
           "to the nearest tick (ties to even). Default: the MIDI file's own.",
       2);
  wrap(out,
       "title = \"TEXT\", credits = \"TEXT\": lines 3 and 4 of the player's banner when the "
       "song is built into it; at most " + std::to_string(kMaxBannerText) +
           " printable ASCII characters each. Default: empty.",
       2);
}

void printMidiSection(std::ostream& out) {
  out << "\nWhat is taken from the MIDI file\n";
  wrap(out,
       "Note on and off (a note-on of velocity 0 is a note-off), program changes, pitch bend, "
       "controllers 1 to 7, on MIDI channels 1 to 16 of every track, and the tempo and time "
       "signature changes of every track (the tempo is 120 quarter notes per minute and the "
       "time 4/4 until the first change). Other controllers, key and channel pressure, sysex "
       "and other meta events are left out, with a warning for the channel events. A channel "
       "without notes cannot be stored: its other events are left out with a warning. Events "
       "on one tick keep their file order (tracks in order), except that a channel's program "
       "change is applied before its notes on the same tick and only the last program change "
       "of a tick is kept. Every program a channel uses needs a [[patch]]; channels start on "
       "program 0. MIDI channel 16 is the speech channel: its notes sing the [speech] texts "
       "and are heard only through them. Messages count MIDI tracks from 1.",
       2);
}

void printGlobalSection(std::ostream& out) {
  out << "\n[global]  master effects, read once when the song starts\n";
  printParams(out, globalParams());
  wrap(out,
       "The defaults give a usable reverb and delay; nothing reaches them until a "
       "patch sets reverb.send or delay.send.",
       2);
}

void printPatchSection(std::ostream& out) {
  out << "\n[[patch]]  one per program; every key but program is optional\n";
  wrap(out,
       "program = 0..127: the program change data byte this patch answers (a sequencer "
       "that counts programs from 1 shows it one higher). Required, once per program.",
       2);
  wrap(out, "name = \"TEXT\": a label, used in messages only.", 2);
  out << "\n";
  wrap(out,
       "Parameters, with their byte in the patch. With nothing set a patch plays a plain saw "
       "(oscillator 1) at half level, unfiltered, at full loudness while the key is held, "
       "with a short release: channel volume 100, no effects, no sends, polyphony 8.",
       2);
  printParams(out, patchParams());
}

void printRoutesSection(std::ostream& out) {
  out << "\nroutes = [ { source = NAME, amount = 0..127, dest = NAME }, ... ]\n";
  // Worked amounts: 96 gives (96 - 64) / 64 = 0.5, half the source added; 64 gives 0; 0 gives -1,
  // the source subtracted.
  wrap(out,
       "Modulation: at every block (about 3 ms) each route adds source value x (amount - 64)/64 "
       "to its destination, in list order, and the result is kept within 0..128. amount 64 "
       "does nothing, 127 adds about the full source value, 0 subtracts it. Up to " +
           std::to_string(kMaxPatchRoutes) +
           " routes. A route to a voice parameter acts on each note on its own; a route to a "
           "channel parameter (volume and everything after it above) takes velocity, "
           "envelopes, LFOs and key from the channel's latest note.",
       2);
  out << "  sources:\n";
  for (const RouteSource& s : routeSources()) {
    std::string lead = "    \"" + s.name + "\" ";
    lead.resize(std::max(lead.size(), kSourceColumn), ' ');
    wrap(out, s.meaning, kSourceColumn, lead);
  }
  out << "  destinations: every patch parameter above except polyphony.\n";
}

void printSpeechSection(std::ostream& out) {
  out << "\n[speech]\n";
  wrap(out,
       "texts = [\"TEXT\", ...]: up to " + std::to_string(kMaxSongTexts) +
           " texts sung by MIDI channel 16; the song starts on the first, and controller 4 "
           "values 0 to 62 on channel 16 select text 0 to 62 (63 to 127 set the speed). A text "
           "repeats from its start when it ends. Notation: a phoneme name (upper and lower "
           "case alike) speaks it; digits before a phoneme stretch it that many times; \"!\" "
           "waits for the next note-on, \"_\" for the next note-off; any other character "
           "(a space) is a short pause. Write one syllable per note: \"!\", its opening "
           "consonants and vowel, \"_\", its closing consonants, a space, e.g. \"!br4AH_UHn \".",
       2);
  std::string names;
  // The names are joined by single spaces; only the first kNamedPhonemes table entries are listed.
  for (int i = 0; i < kNamedPhonemes; ++i)
    names += std::string(i ? " " : "") + phonemeTable[i].name;
  wrap(out, "phonemes: " + names, 2);
}

}  // namespace

// The sections print in this order because the routes text refers to parameters listed "above" it
// in the patch section.
void printPatchNames(std::ostream& out) {
  printIntroduction(out);
  printSongSection(out);
  printMidiSection(out);
  printGlobalSection(out);
  printPatchSection(out);
  printRoutesSection(out);
  printSpeechSection(out);
}

}  // namespace q7
