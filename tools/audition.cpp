// `q7 audition`: the phrase goes through the song builder like a MIDI file, so its patches and
// globals are exactly those of a song build.
#include "tools/audition.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

#include "audio/sound_device.h"
#include "player/module_validator.h"
#include "tools/build_command.h"
#include "tools/note_name.h"
#include "tools/output_file.h"
#include "tools/render_command.h"
#include "tools/song_builder.h"
#include "tools/song_file.h"

namespace q7 {

namespace {

// Exit codes: 1 when the song or phrase fails to build or play, 2 for a usage problem such as a
// missing program or a clash of options.
constexpr int kFailure = 1;
constexpr int kUsageError = 2;
constexpr uint16_t kTicksPerQuarter = 500;  // at the default 120 bpm, a tick is a millisecond
constexpr const char* kCommand = "q7 audition";
constexpr int kMidiChannels = 16;

bool isSeparator(char c) {
  return c == ' ' || c == ',' || c == '\t';
}

// Programs are sorted and comma-joined, and duplicates stay; programs 5, 1, 3 give "1, 3, 5".
std::string programList(const SongFile& song) {
  std::vector<int> programs;
  for (const SongPatch& p : song.patches) programs.push_back(p.program);
  std::sort(programs.begin(), programs.end());
  std::string list;
  for (int p : programs) list += (list.empty() ? "" : ", ") + std::to_string(p);
  return list;
}

// channel counts from 1 to 16 here and is stored 0 to 15 in the event.
MidiEvent channelEvent(uint32_t tick, MidiEvent::Kind kind, int channel, uint8_t a, uint8_t b = 0) {
  MidiEvent e;
  e.tick = tick;
  e.kind = kind;
  e.channel = static_cast<uint8_t>(channel - 1);
  e.data[0] = a;
  e.data[1] = b;
  return e;
}

}  // namespace

// A run of spaces, commas or tabs counts as one separator, so "C4,, E4" gives two notes and an
// empty word never reaches parseNote. The first bad word stops parsing and leaves notes partly
// filled. Input that is empty or only separators fails.
bool parseNotes(std::string_view text, std::vector<int>& notes, std::string& error) {
  notes.clear();
  size_t i = 0;
  while (i < text.size()) {
    if (isSeparator(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && !isSeparator(text[end])) ++end;
    const std::string_view word = text.substr(i, end - i);
    const std::optional<int> note = parseNote(word);
    if (!note) {
      error.assign(1, '"').append(word).append(
          "\" is not a note; write names like C4, F#3 or Bb2 (C-1 to G9) or MIDI numbers 0 to "
          "127");
      return false;
    }
    notes.push_back(*note);
    i = end;
  }
  if (notes.empty()) {
    error = "no notes given; write names like C4, F#3 or Bb2, or MIDI numbers";
    return false;
  }
  return true;
}

// Finds the earliest note-on with non-zero velocity played under the program on any channel. It
// then takes each controller track's last value at or before that tick on that channel.
// Controllers never set stay empty, and if no note uses the program, every value is empty. For
// example, a program change to 7 at tick 100 and a note there make tick 100 the reference for
// program 7.
ControllerValues controllersForProgram(const ModuleSource& song, int program) {
  std::optional<uint32_t> firstTick;
  int firstChannel = 0;
  for (int c = 0; c < kMidiChannels; ++c) {
    const ChannelEvents& ch = song.channels[c];
    size_t p = 0;
    int current = 0;  // a channel starts on program 0
    for (const TrackEvent& n : ch.notes) {
      // Once a note is found, later channels search only ticks strictly before it, so on a tie the
      // lower channel is kept.
      if (firstTick && n.tick >= *firstTick) break;
      // The player takes a channel's program change before its notes on the same tick.
      while (p < ch.programs.size() && ch.programs[p].tick <= n.tick) {
        current = ch.programs[p++].data[0];
      }
      if (n.data[1] != 0 && current == program) {
        firstTick = n.tick;
        firstChannel = c;
        break;
      }
    }
  }
  ControllerValues values;
  if (!firstTick) return values;
  for (int k = 0; k < kControllerTracks; ++k) {
    for (const TrackEvent& e : song.channels[firstChannel].controllers[k]) {
      // The break relies on each controller track being in tick order. The last event at or before
      // the note wins, including one on the same tick.
      if (e.tick > *firstTick) break;
      values[static_cast<size_t>(k)] = e.data[0];
    }
  }
  return values;
}

// Builds one format-0 track on the phrase's channel: the set controllers at tick 0, numbered k+1,
// then the program, then the notes. At 500 ticks a quarter and 120 bpm, noteMs ticks are noteMs
// milliseconds. In a chord every note starts at 0 and ends at noteMs. Otherwise notes follow one
// another; for example, C4 E4 with noteMs 250 gives on 0, off 250, on 250, off 500.
MidiFile phraseMidi(const Phrase& phrase, const ControllerValues& controllers) {
  MidiFile midi;
  midi.format = 0;
  midi.ticksPerQuarter = kTicksPerQuarter;
  std::vector<MidiEvent>& events = midi.tracks.emplace_back().events;
  using Kind = MidiEvent::Kind;
  for (size_t k = 0; k < controllers.size(); ++k) {
    if (!controllers[k]) continue;
    events.push_back(channelEvent(0, Kind::Controller, phrase.channel, static_cast<uint8_t>(k + 1),
                                  *controllers[k]));
  }
  events.push_back(
      channelEvent(0, Kind::Program, phrase.channel, static_cast<uint8_t>(phrase.program)));
  const auto velocity = static_cast<uint8_t>(phrase.velocity);
  if (phrase.chord) {
    for (int note : phrase.notes) {
      events.push_back(
          channelEvent(0, Kind::NoteOn, phrase.channel, static_cast<uint8_t>(note), velocity));
    }
    for (int note : phrase.notes) {
      events.push_back(
          channelEvent(phrase.noteMs, Kind::NoteOff, phrase.channel, static_cast<uint8_t>(note)));
    }
    return midi;
  }
  uint32_t tick = 0;
  for (int note : phrase.notes) {
    // Each release is listed before the next strike, so a repeated note is let go first.
    events.push_back(
        channelEvent(tick, Kind::NoteOn, phrase.channel, static_cast<uint8_t>(note), velocity));
    tick += phrase.noteMs;
    events.push_back(channelEvent(tick, Kind::NoteOff, phrase.channel, static_cast<uint8_t>(note)));
  }
  return midi;
}

// Returns 0, kFailure or kUsageError. out is reset first, so after a failure sources still holds
// what was reached: the song path, and the MIDI path once the song file reads. That list is what
// the watch follows. The whole song is built before the phrase, so a broken song fails even if the
// phrase alone would build.
int buildAudition(const std::string& songPath, const Phrase& phrase, int32_t sampleRate,
                  Audition& out, std::string& error) {
  out = Audition{};
  out.sources = {songPath};
  SongFile song;
  if (!readSongFile(songPath, song, error)) return kFailure;
  out.sources.push_back(song.midiPath);
  const SongPatch* patch = song.patchFor(phrase.program);
  if (patch == nullptr) {
    error = songPath + ": no [[patch]] has program " + std::to_string(phrase.program) +
            (song.patches.empty() ? "; the song file has no [[patch]] at all"
                                  : "; its programs are " + programList(song));
    return kUsageError;
  }
  out.name = "program " + std::to_string(phrase.program) +
             (patch->name.empty() ? "" : " (\"" + patch->name + "\")") + " of " + songPath;

  // The whole song is built too: it must build, and it holds the program's controllers.
  ModuleSource whole;
  std::vector<std::string> songWarnings;  // about the song itself; q7 build reports them
  if (!buildSongSource(song, whole, songWarnings, error)) return kFailure;

  SongFile forPhrase = song;
  // The song's own tick setting is dropped, so it does not apply to the phrase MIDI, which carries
  // its own 500 ticks a quarter.
  forPhrase.ticksPerQuarter.reset();
  // Only channel 16 sings; elsewhere the texts would only draw a warning.
  if (phrase.channel != kSpeechMidiChannel) forPhrase.speechTexts.clear();
  ModuleSource source;
  const MidiFile midi = phraseMidi(phrase, controllersForProgram(whole, phrase.program));
  if (!buildModuleSource(midi, forPhrase, source, out.warnings, error)) return kFailure;
  // writeModule reports storage limits by throwing; the message is turned into a kFailure that
  // names the song file.
  try {
    out.module = writeModule(source);
  } catch (const std::exception& e) {
    error = songPath + ": the phrase cannot be stored as a module: " + e.what();
    return kFailure;
  }
  // The module is checked at the rate it will be played or rendered at, so a phrase that builds
  // but cannot play is still refused.
  const ModuleCheck check = checkModule(out.module.data(), out.module.size(), sampleRate);
  if (check.problem) {
    error = songPath + ": the phrase would not play at " + std::to_string(sampleRate) +
            " Hz: " + *check.problem;
    return kFailure;
  }
  return 0;
}

AuditionWatch::AuditionWatch(std::string song, Phrase phrase,
                             const std::vector<std::string>& sources)
    : song_(std::move(song)), phrase_(std::move(phrase)) {
  files_.watch(sources);
}

// Gives an empty update unless a watched file changed. When the rebuild fails, no module is set,
// so the caller keeps the previous one and gets only the lines and problem.
PlayUpdate AuditionWatch::poll() {
  PlayUpdate update;
  if (!files_.poll()) return update;
  Audition audition;
  std::string error;
  const int code = buildAudition(song_, phrase_, kOutputRate, audition, error);
  // Until the song file reads again, its old MIDI file stays watched too.
  if (audition.sources.size() > 1 && audition.sources != files_.paths()) {
    files_.watch(audition.sources);
  }
  for (const std::string& w : audition.warnings) update.lines.push_back("warning: " + w);
  if (code != 0) {
    update.problem = error;
    update.lines.push_back(error);
    update.lines.push_back("the last version that built plays on");
    return update;
  }
  update.lines.push_back("rebuilt " + audition.name);
  update.module = std::make_shared<const std::vector<uint8_t>>(std::move(audition.module));
  return update;
}

// Order of work: reject --watch with -o, build, print the warnings even on failure, then either
// render to the output file or play. The output file must not be one of the audition's sources.
int runAudition(const AuditionOptions& options, std::ostream& out, std::ostream& err) {
  const std::string me = std::string(kCommand) + ": ";
  if (options.watch && !options.output.empty()) {
    err << me << "--watch plays the phrase again and again; it does not go with -o\n";
    return kUsageError;
  }
  Audition audition;
  std::string error;
  const int code = buildAudition(options.song, options.phrase, kOutputRate, audition, error);
  for (const std::string& w : audition.warnings) err << me << "warning: " << w << "\n";
  if (code != 0) {
    err << me << error << "\n";
    return code;
  }
  if (!options.output.empty()) {
    if (auto problem = outputIsInput(options.output, audition.sources)) {
      err << me << *problem << "\n";
      return kUsageError;
    }
    RenderOptions render;
    render.module = options.song;
    render.moduleBytes = &audition.module;
    render.moduleSources = audition.sources;
    render.output = options.output;
    render.quiet = options.quiet;
    render.command = kCommand;
    return runRender(render, out, err);
  }
  PlayOptions play;
  play.command = kCommand;
  play.device = options.device;
  play.quiet = options.quiet;
  play.loop = options.watch;
  if (options.watch) {
    auto watch = std::make_shared<AuditionWatch>(options.song, options.phrase, audition.sources);
    // The lambda holds the shared watch, so the watch lives as long as play.update.
    play.update = [watch] { return watch->poll(); };
  }
  out.flush();
  err.flush();
  return runPlayCommand(audition.module.data(), audition.module.size(), audition.name, play);
}

}  // namespace q7
