// q7: the song module toolbox. Each subcommand registers its options and a runner.
#include <CLI/CLI.hpp>

#include <cmath>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/song_module.h"
#include "tools/audition.h"
#include "tools/build_command.h"
#include "tools/channel_list.h"
#include "tools/devices_command.h"
#include "tools/info_command.h"
#include "tools/module_file.h"
#include "tools/play_command.h"
#include "tools/rate_plan.h"
#include "tools/render_command.h"
#include "tools/song_file.h"
#include "tools/song_input.h"
#include "tools/time_text.h"

namespace {

constexpr int kUsageError = 2;

// Builds render's help footer from the rate and length constants, so the text always matches them;
// the integer cast truncates, so if kMaxAutomaticSeconds were 630 it would print "10 minutes".
std::string renderNotes() {
  const auto hz = [](int32_t rate) { return std::to_string(rate) + " Hz"; };
  const auto minutes = std::to_string(static_cast<int>(q7::kMaxAutomaticSeconds / 60));
  return "Rates from " + hz(q7::kMinNativeRate) + " to " + hz(q7::kMaxNativeRate) +
         " are rendered as they are. Below them some settings\n"
         "would turn the synth's reverb or filters unstable, above them its blocks would outgrow\n"
         "their buffers: there the synth runs at " + hz(q7::kLowOutputSourceRate) +
         " (below) or " + hz(q7::kHighOutputSourceRate) + " (above)\n"
         "and the result is converted to the rate asked for (libsoxr, very high quality).\n"
         "Without --seconds the render ends two seconds after the song has ended and its sound\n"
         "has fallen below -96 dBFS, and after " + minutes +
         " minutes at the latest: a note whose envelope\n"
         "never ends, or effect feedback at its top, would otherwise make it endless (and the\n"
         "file huge). Reaching that limit prints a warning naming the notes still sounding.\n"
         "The output's extension chooses the format: .wav, .flac or .ogg (Ogg Vorbis). It is\n"
         "written to OUT.partial-XXXXXX beside it and renamed over it when complete (a symbolic\n"
         "link stays a link: its target is replaced); -o - (standard output) and an existing\n"
         "device or FIFO get a WAV stream. Whatever ends the render early, an existing file\n"
         "stays as it was. --bits 24 rounds like the 16-bit output and clamps at the same level.\n"
         "Stems leave out the channels' sends to the master reverb and delay.";
}

// Pairs a subcommand with the runner main calls when that subcommand is the one parsed. The runner
// lambdas capture shared_ptrs to the option storage, which CLI11 writes into during parse, so that
// storage outlives the add function that created it.
struct Command {
  CLI::App* app;
  std::function<int()> run;
};

// --mute and --solo, each a list of MIDI channels.
struct ChannelOptions {
  // Raw option texts; they are parsed only in muted(), after CLI11 has filled them.
  std::string mute, solo;
  // Kept so muted() can tell a given option from an absent one: a CLI::Option converts to true
  // once it appeared on the command line. An empty string would not make that distinction.
  CLI::Option* muteOption = nullptr;
  CLI::Option* soloOption = nullptr;

  void add(CLI::App* sub) {
    muteOption = sub->add_option("--mute", mute, "MIDI channels to silence, e.g. 10 or 1,10");
    soloOption = sub->add_option("--solo", solo,
                                 "MIDI channels to hear alone (the others are muted), e.g. 16");
  }
  // The channels to mute; none (after saying why) when a list is not one.
  std::optional<q7::ChannelSet> muted(const char* command) const {
    // Each list starts empty, so an option that was not given contributes no channels to
    // mutedChannels.
    q7::ChannelSet lists[2] = {};
    const std::pair<CLI::Option*, const std::string*> given[2] = {{muteOption, &mute},
                                                                   {soloOption, &solo}};
    // --mute is checked before --solo, so when both are malformed only the --mute message is
    // printed.
    for (int i = 0; i < 2; ++i) {
      if (!*given[i].first) continue;
      const std::optional<q7::ChannelSet> set = q7::parseChannelList(*given[i].second);
      if (!set) {
        std::cerr << "q7 " << command << ": " << given[i].first->get_name() << " \""
                  << *given[i].second
                  << "\" is not a list of MIDI channels; write channels 1 to 16 with commas, "
                     "e.g. 1,10\n";
        return std::nullopt;
      }
      lists[i] = *set;
    }
    // How --mute and --solo combine (for example, whether solo overrides mute) is decided by
    // mutedChannels, not here.
    return q7::mutedChannels(lists[0], lists[1]);
  }
};

// A time option's text as seconds; none (after saying why) when it is not a time.
std::optional<double> readTime(const char* command, const char* option, const std::string& text) {
  // The error names the command and the option and repeats the text as typed. An empty optional
  // goes back to the caller, which turns it into a usage error.
  const std::optional<double> seconds = q7::parseTime(text);
  if (!seconds) {
    std::cerr << "q7 " << command << ": " << option << " \"" << text << "\" is not a time; write "
              << q7::kTimeForms << "\n";
  }
  return seconds;
}

// Past any start a command accepts, and still convertible.
int64_t toMilliseconds(double seconds) {
  // Clamping at 1e15 seconds keeps the product at most 1e18 ms, well inside int64's range of about
  // 9.2e18, so llround's result is representable. For example, 1e20 seconds becomes 1e18 ms.
  // Values below the clamp are only scaled and rounded: 1.2345 s gives 1235 ms.
  constexpr double kLimit = 1e15;
  return std::llround(std::fmin(seconds, kLimit) * 1000.0);
}

// --start, --mute and --solo, which render and play share.
struct SongOptions {
  std::string start;
  CLI::Option* startOption = nullptr;
  // Shared by render and play, so both parse and report --mute and --solo in the same way.
  ChannelOptions channels;

  void add(CLI::App* sub) {
    startOption =
        sub->add_option("--start", start, std::string("Start position: ") + q7::kTimeForms);
    channels.add(sub);
  }
  // False (after saying why) when a value is not one.
  bool read(const char* command, int64_t& startMs, q7::ChannelSet& muted) const {
    const std::optional<q7::ChannelSet> set = channels.muted(command);
    if (!set) return false;
    muted = *set;
    if (!*startOption) return true;
    // The result is stored only when the text parses. A bad --start returns false after the
    // channel lists were already accepted and written.
    const std::optional<double> at = readTime(command, "--start", start);
    if (at) startMs = toMilliseconds(*at);
    return at.has_value();
  }
};

// The InfoOptions live in a shared_ptr that both CLI11's option bindings and the runner lambda
// hold.
Command addInfo(CLI::App& app) {
  auto options = std::make_shared<q7::InfoOptions>();
  CLI::App* sub = app.add_subcommand("info", "Validate a module and describe it");
  sub->add_option("MODULE", options->module, "Song module file")->required();
  sub->add_option("--rate", options->sampleRate, "Sample rate for lengths and checks (Hz)")
      ->capture_default_str();
  // A flag: it only turns on the lyric listing in runInfo, with no value of its own.
  sub->add_flag("--lyric", options->lyric,
                "List channel 16's notes: time, bar:beat, note and the syllable each sings");
  // runInfo's return value becomes q7's exit code; its listing goes to standard output and its
  // messages to standard error.
  return {sub, [options] { return q7::runInfo(*options, std::cout, std::cerr); }};
}

// --seconds, --seed and --bits are read into separate storage and copied into RenderOptions only
// when given. This way RenderOptions keeps its own defaults for any that are absent, and --seconds
// can be checked as a time first.
Command addRender(CLI::App& app) {
  auto options = std::make_shared<q7::RenderOptions>();
  auto song = std::make_shared<SongOptions>();
  auto seconds = std::make_shared<std::string>();
  auto seed = std::make_shared<std::string>();
  auto bits = std::make_shared<int64_t>();
  CLI::App* sub = app.add_subcommand(
      "render",
      "Render a module or song file (default: the embedded song) to a WAV, FLAC or Ogg file");
  sub->add_option("SONG", options->module, "Song module, or song file (.toml) built in memory");
  sub->add_option("-o,--output", options->output,
                  "Output file: .wav, .flac or .ogg, never the module itself; - writes WAV to "
                  "standard output, a device or FIFO gets a WAV stream")
      ->required();
  sub->add_option("--rate", options->sampleRate,
                  "Sample rate, " + std::to_string(q7::kMinOutputRate) + " to " +
                      std::to_string(q7::kMaxOutputRate) + " Hz")
      ->capture_default_str();
  song->add(sub);
  // Kept to tell a given --seconds from an absent one; an absent one leaves options->seconds
  // unset, which selects the automatic length described in the footer.
  CLI::Option* secondsOption = sub->add_option(
      "--seconds", *seconds,
      "Length, as a time like --start (default: until the song's tails have died away, at most " +
          std::to_string(static_cast<int>(q7::kMaxAutomaticSeconds / 60)) + " minutes)");
  sub->add_flag("--float", options->floatSamples,
                "Write the synth's 32-bit float samples (WAV only)");
  CLI::Option* bitsOption = sub->add_option(
      "--bits", *bits, "PCM depth, 16 or 24 (default 16; WAV and FLAC)");
  sub->add_option("--stems", options->stems,
                  "Also write DIR/chNN.EXT for every unmuted channel that plays notes (what its "
                  "strip adds to the main mix before the master chain; its sends to the master "
                  "reverb and delay are not in it) and DIR/master.EXT (the main output); DIR is "
                  "made if missing")
      ->type_name("DIR");
  sub->add_flag("-q,--quiet", options->quiet,
                "No progress bar and no figures; warnings and errors still");
  sub->add_flag("--true-peak", options->truePeak,
                "Also measure the true peak (4x oversampled; slower than the render itself)");
  CLI::Option* seedOption = sub->add_option(
      "--seed", *seed,
      std::string("LFO random seed: a number or 'random' (default: $") + q7::kSeedVariable +
          ", else " + std::to_string(q7::kDefaultSeed) + ")");
  // The footer appears after the options in "q7 render --help".
  sub->footer(renderNotes());
  return {sub, [options, song, seconds, seed, bits, secondsOption, seedOption, bitsOption] {
            // The song options are read first, so a bad --mute, --solo or --start exits with 2
            // before --seconds is looked at.
            if (!song->read("render", options->startMs, options->muted)) return kUsageError;
            if (*secondsOption) {
              options->seconds = readTime("render", "--seconds", *seconds);
              if (!options->seconds) return kUsageError;
            }
            // The seed text goes on unparsed; runRender decides whether it is a number or
            // "random".
            if (*seedOption) options->seed = *seed;
            if (*bitsOption) options->bits = *bits;
            return q7::runRender(*options, std::cout, std::cerr);
          }};
}

Command addBuild(CLI::App& app) {
  auto source = std::make_shared<std::string>();
  auto output = std::make_shared<std::string>();
  CLI::App* sub = app.add_subcommand("build", "Build a module from a song file and its MIDI file");
  sub->add_option("SOURCE", *source, "Song file (TOML) naming its MIDI file")->required();
  sub->add_option("-o,--output", *output,
                  "Module file to write, never one of the sources; a device or FIFO gets a stream")
      ->required();
  // Both paths are handed to runBuildCommand as typed; its return value is the exit code.
  return {sub, [source, output] { return q7::runBuildCommand(*source, *output, std::cerr); }};
}

Command addPatchNames(CLI::App& app) {
  CLI::App* sub = app.add_subcommand(
      "patch-names", "Print the song file format and every parameter with its range and meaning");
  // Only prints, so it always exits 0.
  return {sub, [] {
            q7::printPatchNames(std::cout);
            return 0;
          }};
}

Command addPlay(CLI::App& app) {
  auto options = std::make_shared<q7::PlayOptions>();
  auto song = std::make_shared<SongOptions>();
  auto module = std::make_shared<std::string>();
  auto seed = std::make_shared<std::string>();
  // Kept outside PlayOptions: --watch becomes options->update below rather than a field
  // runPlayCommand reads.
  auto watch = std::make_shared<bool>(false);
  CLI::App* sub = app.add_subcommand(
      "play", "Play a module or song file (default: the embedded song) in real time");
  sub->add_option("SONG", *module, "Song module, or song file (.toml) built in memory");
  song->add(sub);
  sub->add_option("-D,--device", options->device,
                  "ALSA device (default: $AUDIODEV, else default; q7 devices lists them)");
  sub->add_option("--volume", options->volume, "Output gain, 0 to 4 (1 = unchanged)")
      ->check(CLI::Range(0.0f, q7::kMaxPlayVolume))
      ->capture_default_str();
  sub->add_flag("--loop", options->loop,
                "Start again at the song's end (its length), the tails ringing on");
  sub->add_flag("--watch", *watch,
                "Rebuild the song when its file (or its MIDI file) is saved and play on with it");
  sub->add_flag("-q,--quiet", options->quiet,
                "No status line and no summary; messages and errors still");
  CLI::Option* seedOption = sub->add_option(
      "--seed", *seed,
      std::string("LFO random seed: a number or 'random' (default: $") + q7::kSeedVariable +
          ", else the cycle counter)");
  sub->footer(std::string("Keys: ") + q7::kPlayKeys);
  return {sub, [options, song, module, seed, seedOption, watch] {
            if (!song->read("play", options->startMs, options->muted)) return kUsageError;
            if (*seedOption) options->seed = *seed;
            // Without SONG the embedded module plays, and --watch then has no file to watch, so
            // that pair is a usage error.
            if (module->empty()) {
              if (*watch) {
                std::cerr << "q7 play: --watch needs a song file or module to watch\n";
                return kUsageError;
              }
              return q7::runPlayCommand(q7::kSongModule, q7::kSongModuleSize, "embedded song",
                                        *options);
            }
            q7::SongInput input;
            std::string error;
            // Warnings are printed before the success check, so they appear even when loading
            // fails. A failed load exits 1, not 2, since the options themselves were valid.
            const bool loaded = q7::loadSongInput(*module, 44100, input, error);
            for (const std::string& w : input.warnings) std::cerr << "q7 play: warning: " << w << "\n";
            if (!loaded) {
              std::cerr << "q7 play: " << error << "\n";
              return 1;
            }
            if (*watch) {
              // The SongWatch is built from the path and the sources the load reported. The update
              // lambda holds it by shared_ptr, keeping it alive as long as options->update exists;
              // runPlayCommand calls poll through it.
              auto songWatch = std::make_shared<q7::SongWatch>(*module, input.sources);
              options->update = [songWatch] { return songWatch->poll(); };
            }
            // The path the user gave is passed on as the song's name.
            return q7::runPlayCommand(input.bytes.data(), input.bytes.size(), *module, *options);
          }};
}

Command addAudition(CLI::App& app) {
  auto options = std::make_shared<q7::AuditionOptions>();
  // Starts as kDefaultPhrase, so capture_default_str shows that phrase in the help and it is used
  // when --notes is absent.
  auto notes = std::make_shared<std::string>(q7::kDefaultPhrase);
  auto length = std::make_shared<std::string>();
  CLI::App* sub = app.add_subcommand(
      "audition",
      "Play (or with -o render) a short phrase on one patch of a song file, with the song's "
      "global effects");
  sub->add_option("SONG", options->song, "Song file (TOML) naming its MIDI file")->required();
  sub->add_option("-p,--program", options->phrase.program, "The patch's program number")
      ->required()
      ->check(CLI::Range(0, q7::kMaxProgram));
  sub->add_option("--notes", *notes,
                  "Notes to play, one after another: names like C4, F#3, Bb2 or MIDI numbers "
                  "0 to 127, apart by spaces or commas")
      ->capture_default_str();
  sub->add_flag("--chord", options->phrase.chord, "Play the notes all at once, held for --length");
  CLI::Option* lengthOption = sub->add_option(
      "--length", *length,
      std::string("How long each note is held (default 0.5): ") + q7::kTimeForms);
  sub->add_option("--channel", options->phrase.channel,
                  "MIDI channel to play on; 16 sings the song's speech texts")
      ->check(CLI::Range(1, 16))
      ->capture_default_str();
  sub->add_option("--velocity", options->phrase.velocity, "Velocity of every note, 1 to 127")
      ->check(CLI::Range(1, 127))
      ->capture_default_str();
  sub->add_option("-o,--output", options->output,
                  "Render to this file instead of playing: .wav, .flac or .ogg; - writes WAV to "
                  "standard output");
  sub->add_option("-D,--device", options->device,
                  "ALSA device (default: $AUDIODEV, else default; q7 devices lists them)");
  sub->add_flag("--watch", options->watch,
                "Play the phrase again and again, rebuilt whenever the song file or its MIDI "
                "file is saved; Escape or q quits");
  sub->add_flag("-q,--quiet", options->quiet,
                "No status line, progress bar or figures; messages and errors still");
  sub->footer(
      "The phrase is built like a song: program change to the patch on the channel, with the\n"
      "controllers 1 to 7 that the song's MIDI file has set on the channel where it first plays\n"
      "that program, then the notes. Without -o it plays once, to the end of its tail; with -o\n"
      "it is rendered like q7 render (two quiet seconds end it). A program without a [[patch]]\n"
      "is a usage error (exit 2) that lists the programs the song has.");
  return {sub, [options, notes, length, lengthOption] {
            std::string error;
            // The notes are parsed before the length, so a bad --notes is reported even when
            // --length is also wrong.
            if (!q7::parseNotes(*notes, options->phrase.notes, error)) {
              std::cerr << "q7 audition: --notes: " << error << "\n";
              return kUsageError;
            }
            double seconds = q7::kDefaultNoteSeconds;
            if (*lengthOption) {
              const std::optional<double> given = readTime("audition", "--length", *length);
              if (!given) return kUsageError;
              seconds = *given;
            }
            // The length is checked after rounding to whole milliseconds. 0.0004 s rounds to 0 ms
            // and is rejected, while 0.0005 s rounds to 1 ms and passes. Negative lengths also
            // fall below 1. The upper bound is compared in seconds.
            const int64_t ms = toMilliseconds(seconds);
            if (ms < 1 || seconds > q7::kMaxNoteSeconds) {
              std::cerr << "q7 audition: --length " << *length
                        << ": a note lasts from 0.001 to " << q7::kMaxNoteSeconds << " seconds\n";
              return kUsageError;
            }
            // The phrase takes its note length in whole milliseconds.
            options->phrase.noteMs = static_cast<uint32_t>(ms);
            return q7::runAudition(*options, std::cout, std::cerr);
          }};
}

Command addDevices(CLI::App& app) {
  CLI::App* sub =
      app.add_subcommand("devices", "List the ALSA sound outputs that q7 play --device can use");
  sub->footer(
      "One device a line: its name, then ALSA's description. * marks the device q7 play\n"
      "uses without --device ($AUDIODEV, else default). Exit 0 listed, 1 when ALSA fails or\n"
      "lists no output.");
  // runDevices' return value is the exit code, 0 or 1 as the footer says.
  return {sub, [] { return q7::runDevices(std::cout, std::cerr); }};
}

// The first word that is not an option names the command. CLI11 would report an unknown
// one only as a missing command, so it is checked here first.
bool knownCommand(int argc, char** argv, const std::vector<Command>& commands, std::ostream& err) {
  // Only the first argument not starting with '-' is judged. A line with only options, such as
  // --help or --version, is passed on to CLI11 unchanged.
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') continue;
    std::string names;
    for (const Command& command : commands) {
      if (command.app->check_name(argv[i])) return true;
      // The name list is built while matching, so by the time no command has matched it holds them
      // all in vector order: "info, render, build, play, audition, patch-names, devices".
      names += (names.empty() ? "" : ", ") + command.app->get_name();
    }
    err << "q7: unknown command \"" << argv[i] << "\"; the commands are " << names
        << " (q7 --help describes them)\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"q7: tools for nx-Q7 song modules"};
  app.set_version_flag("--version", std::string("q7 ") + Q7_VERSION + " (nx-Q7 Tiny Synth Player)");
  // Exactly one subcommand must be given; CLI11 reports none, or a second one, as a parse error.
  app.require_subcommand(1);
  // The order of this vector sets both the order of names in the unknown-command message and the
  // order in which main looks for the parsed subcommand.
  const std::vector<Command> commands = {addInfo(app),     addRender(app),     addBuild(app),
                                         addPlay(app),     addAudition(app),   addPatchNames(app),
                                         addDevices(app)};
  // Checked before parse, so an unknown word gets q7's own message instead of CLI11's
  // missing-subcommand error.
  if (!knownCommand(argc, argv, commands, std::cerr)) return kUsageError;

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints help, version or the error message. Help and version return 0; every other
    // parse failure becomes the usage code 2, whatever code CLI11 chose.
    return app.exit(e) == 0 ? 0 : kUsageError;
  }
  for (const Command& command : commands) {
    // Only one subcommand can be parsed, because of require_subcommand(1), so the first match is
    // the one.
    if (command.app->parsed()) return command.run();
  }
  // Reached only if no subcommand reports being parsed.
  return kUsageError;
}
