// `q7 info`: prints the timing, channels, patches, global bytes and texts of a module.
#include "tools/info_command.h"

#include <cstdio>
#include <string>

#include "player/player.h"
#include "speech/describe.h"
#include "tools/lyric_check.h"
#include "tools/module_file.h"
#include "tools/note_name.h"
#include "tools/rate_plan.h"
#include "tools/time_text.h"

namespace q7 {

namespace {

// Tempos are microseconds per quarter, so this divided by a tempo gives quarters per minute; e.g.
// 500000 gives 120.00 bpm.
constexpr double kMicrosPerMinute = 60e6;

// A text in double quotes, with bytes outside printable ASCII escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  // Walking the bytes as unsigned char keeps bytes from 0x80 up above 0x7F, so they are escaped,
  // and hands %02X a value from 0 to 255; e.g. a newline comes out as \x0A and a quote as \".
  for (unsigned char ch : text) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch >= 0x20 && ch < 0x7F) {
      out += static_cast<char>(ch);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", ch);
      out += hex;
    }
  }
  return out + "\"";
}

// The precision comes from the argument list; e.g. fixed(120, 2) gives "120.00".
std::string fixed(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// The summary counts frames at the synth's rate, so the seconds divide by synthRate while the line
// names the output rate.
void printTiming(std::ostream& out, const ModuleFile& file, int32_t rate, int32_t synthRate) {
  const ModuleSummary& s = file.summary;
  out << "module: " << file.path << " (" << s.moduleSize << " bytes)\n";
  out << "ticks per quarter: " << s.ticksPerQuarter << "\n";
  out << "length: " << s.songLength << " ticks (header), last event at tick " << s.lastEventTick
      << ", " << clockTime(static_cast<double>(s.lastEventFrame) / synthRate) << " ("
      << fixed(static_cast<double>(s.lastEventFrame) / synthRate, 3) << " s) at " << rate
      << " Hz\n";
}

void printTempos(std::ostream& out, const ModuleSummary& s) {
  out << "tempo changes: " << s.tempos.size() << "\n";
  for (const TempoRecord& t : s.tempos) {
    out << "  tick " << t.tick << ": " << t.tempo << " us per quarter";
    // A tempo of 0 prints no bpm, which keeps the division off zero.
    if (t.tempo > 0) out << " (" << fixed(kMicrosPerMinute / t.tempo, 2) << " bpm)";
    out << ", time signature " << int(t.numerator) << "/" << int(t.denominator) << ", "
        << int(t.third) << "\n";
  }
}

// Only exactly 1 drops the plural; 0 gives "0 notes".
std::string counted(uint32_t n, const std::string& thing) {
  return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

void printChannels(std::ostream& out, const ModuleSummary& s) {
  int used = 0;
  for (bool u : s.channelUsed) used += u ? 1 : 0;
  out << "channels with notes: " << used << "\n";
  // The 16 channels are printed 1-based.
  for (int c = 0; c < 16; ++c) {
    if (!s.channelUsed[c]) continue;
    const uint32_t* n = s.trackCounts[c];
    // A note is its note-on; the records also hold the note-offs.
    out << "  channel " << (c + 1) << ": " << counted(s.noteOns[c], "note") << ", "
        << counted(n[kProgram], "program change") << ", " << counted(n[kPitchBend], "pitch bend")
        << ", controllers 1-7:";
    // The seven controller counts lie in consecutive kinds from kController1.
    for (int k = 0; k < 7; ++k) out << " " << n[kController1 + k];
    out << "\n";
  }
}

void printPatches(std::ostream& out, const ModuleSummary& s) {
  out << "patches: " << s.patches.size() << " (patch map " << s.patchMapSize << " bytes)\n";
  for (const PatchInfo& p : s.patches) {
    out << "  program " << p.program << ": ";
    // A patch whose offset falls outside the patch map has no size, polyphony or routes to print.
    if (!p.fits) {
      out << "offset " << p.offset << ", outside the patch map\n";
      continue;
    }
    out << "offset " << p.offset << ", " << p.size << " bytes, polyphony " << p.polyphony
        << ", " << p.routes << " routes\n";
  }
}

void printGlobalParams(std::ostream& out, const ModuleSummary& s) {
  out << "global parameters (" << s.globalParams.size() << " bytes):";
  for (uint8_t b : s.globalParams) out << " " << int(b);
  out << "\n";
}

void printSpeechTexts(std::ostream& out, const ModuleSummary& s) {
  if (!s.hasSpeechBlock) {
    out << "speech texts: none (every slot holds \" \")\n";
    return;
  }
  out << "speech texts: " << s.speechTexts.size() << " (speech block " << s.speechBlockSize
      << " bytes)\n";
  for (size_t i = 0; i < s.speechTexts.size(); ++i) {
    out << "  " << i << ": " << quoted(s.speechTexts[i]) << "\n";
    // The size passed counts the terminating null of c_str.
    out << "     phonemes: "
        << describeSpeechText(s.speechTexts[i].c_str(), s.speechTexts[i].size() + 1) << "\n";
  }
}

// Only lengthens: a text already as wide or wider is returned whole and shifts the columns after
// it.
std::string padded(std::string text, size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

void printLyric(std::ostream& out, const LyricReport& lyric, int32_t rate) {
  out << "lyric: " << counted(static_cast<uint32_t>(lyric.notes.size()), "note")
      << " on channel 16 at " << rate << " Hz (time, bar:beat, note, text:position, syllable)\n";
  for (const LyricNote& n : lyric.notes) {
    out << "  " << padded(clockTime(n.seconds), 10) << padded(n.bar, 9)
        << padded(noteName(n.note), 5);
    // A position above 0 means the note met a syllable; otherwise n.why holds the reason.
    if (n.position > 0) {
      out << padded(std::to_string(n.text) + ":" + std::to_string(n.position), 8)
          << quoted(n.syllable) << "\n";
    } else {
      out << padded("-", 8) << "(none: " << n.why << ")\n";
    }
  }
}

}  // namespace

int runInfo(const InfoOptions& options, std::ostream& out, std::ostream& err) {
  // A rate that fails the check is a usage error, exit code 2, before any file is read.
  if (auto problem = checkSampleRate(options.sampleRate)) {
    err << "q7 info: " << *problem << "\n";
    return 2;
  }
  const int32_t rate = static_cast<int32_t>(options.sampleRate);
  // Checked, and timed, at the rate the synth would run at for this output rate.
  const int32_t synthRate = planRate(rate).synthRate;
  ModuleFile file;
  std::string error;
  if (!loadModuleFile(options.module, synthRate, file, error)) {
    err << "q7 info: " << error << "\n";
    return 1;
  }
  // The lyric is checked in both modes, so its warnings reach err whether or not the lyric listing
  // was asked for.
  const LyricReport lyric = checkLyric(file.bytes.data(), file.bytes.size(), synthRate);
  if (options.lyric) {
    printLyric(out, lyric, rate);
  } else {
    printTiming(out, file, rate, synthRate);
    printTempos(out, file.summary);
    printChannels(out, file.summary);
    printPatches(out, file.summary);
    printGlobalParams(out, file.summary);
    printSpeechTexts(out, file.summary);
  }
  // Warnings come after all output and never change the exit code.
  for (const std::string& w : lyric.warnings) err << "q7 info: warning: " << w << "\n";
  return 0;
}

}  // namespace q7
