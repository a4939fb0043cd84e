// Song clock: tempo map and bar lines from the module's global track.
#include "tools/song_clock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace q7 {

namespace {
constexpr int kQuartersPerWhole = 4;
constexpr uint8_t kDefaultBeats = 4;
constexpr uint32_t kDefaultMicrosPerQuarter = 500000;
constexpr double kMicrosPerSecond = 1e6;
constexpr size_t kTempoPlane = 3;      // planes 3..6: the tempo, 32 bits
constexpr size_t kNumeratorPlane = 7;  // then the signature's numerator and denominator
}  // namespace

// Seeds a 4/4 part and a tempo of 500000 microseconds per quarter at tick 0, then adds a tempo
// and, when the signature changes, a part for each record of the global track; records at tick 0
// replace the seeds.
SongClock::SongClock(const ModuleLayout& layout) : tpq_(layout.ticksPerQuarter) {
  addSignature(0, kDefaultBeats, kDefaultBeats);
  addTempo(0, kDefaultMicrosPerQuarter);
  const Track& g = layout.global;
  uint64_t tick = 0;
  for (uint32_t i = 0; i < g.count; ++i) {
    // Records hold deltas, so the absolute tick is their running sum, kept in 64 bits.
    tick += recordDelta(g.data, g.count, i);
    // Each plane holds g.count bytes; the record's tempo is read from the four bytes at 4 * i past
    // the start of plane 3.
    addTempo(tick, read32(g.data + kTempoPlane * size_t(g.count) + 4 * size_t(i)));
    const uint8_t* sig = g.data + kNumeratorPlane * size_t(g.count) + i;
    // A tempo change repeats the signature: only a new one starts a bar.
    const uint8_t beats = sig[0] != 0 ? sig[0] : kDefaultBeats;
    // The denominator lies one plane after the numerator, g.count bytes on; a zero in either falls
    // back to 4.
    const uint8_t unit = sig[g.count] != 0 ? sig[g.count] : kDefaultBeats;
    if (beats != parts_.back().beats || unit != parts_.back().unit) addSignature(tick, beats, unit);
  }
}

// Parts are added in rising tick order, so the last one starting at or before tick is the one
// holding it.
const SongClock::Part& SongClock::partAt(uint64_t tick) const {
  const Part* part = &parts_.front();
  for (const Part& p : parts_) {
    if (p.tick <= tick) part = &p;
  }
  return *part;
}

const SongClock::Tempo& SongClock::tempoAt(uint64_t tick) const {
  const Tempo* tempo = &tempos_.front();
  for (const Tempo& t : tempos_) {
    if (t.tick <= tick) tempo = &t;
  }
  return *tempo;
}

double SongClock::beatTicks(const Part& p) const {
  return static_cast<double>(tpq_) * kQuartersPerWhole / static_cast<double>(p.unit);
}

// Example at 480 ticks per quarter in 4/4: a bar is 1920 ticks, and tick 2400 in a part starting
// at tick 0 on bar 1 gives bar 2, beat (2400 - 1920) / 480 + 1 = 2.
void SongClock::barAndBeat(uint64_t tick, uint64_t& bar, double& beat) const {
  const Part& part = partAt(tick);
  const double beatLength = beatTicks(part);
  const double barLength = beatLength * part.beats;
  const double offset = static_cast<double>(tick - part.tick);
  const double bars = std::floor(offset / barLength);
  bar = part.firstBar + static_cast<uint64_t>(bars);
  beat = (offset - bars * barLength) / beatLength + 1.0;
}

std::string SongClock::at(uint64_t tick) const {
  uint64_t bar = 0;
  double beat = 0;
  barAndBeat(tick, bar, beat);
  char text[48];
  std::snprintf(text, sizeof text, "%llu:%.2f", static_cast<unsigned long long>(bar), beat);
  std::string out = text;
  // "3.50" reads "3.5", "3.00" reads "3".
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

std::string SongClock::wholeBeatAt(uint64_t tick) const {
  uint64_t bar = 0;
  double beat = 0;
  barAndBeat(tick, bar, beat);
  // The cast truncates, so beat 3.5 shows as 3.
  return std::to_string(bar) + ":" + std::to_string(static_cast<int>(beat));
}

double SongClock::secondsAt(uint64_t tick) const {
  const Tempo& t = tempoAt(tick);
  return t.seconds + static_cast<double>(tick - t.tick) * t.secondsPerTick;
}

// Zero, negative and NaN seconds all give tick 0; otherwise the last tempo starting at or before
// the time is extended, and the fraction of a tick is truncated.
uint64_t SongClock::tickAt(double seconds) const {
  if (!(seconds > 0)) return 0;
  const Tempo* tempo = &tempos_.front();
  for (const Tempo& t : tempos_) {
    if (t.seconds <= seconds) tempo = &t;
  }
  return tempo->tick + static_cast<uint64_t>((seconds - tempo->seconds) / tempo->secondsPerTick);
}

uint64_t SongClock::barStartFrom(uint64_t tick, int bars) const {
  uint64_t bar = 0;
  double beat = 0;
  barAndBeat(tick, bar, beat);
  // Targets before the first bar are clamped to bar 1, so the result is never before tick 0.
  const int64_t wanted = std::max<int64_t>(1, static_cast<int64_t>(bar) + bars);
  const Part* part = &parts_.front();
  for (const Part& p : parts_) {
    if (p.firstBar <= static_cast<uint64_t>(wanted)) part = &p;
  }
  const double barLength = beatTicks(*part) * part->beats;
  // Example: in 4/4 at 480 ticks per quarter, from a part at tick 0 on bar 1, bar 3 starts at 2 *
  // 1920 = 3840.
  return part->tick + static_cast<uint64_t>(std::llround(
                          static_cast<double>(static_cast<uint64_t>(wanted) - part->firstBar) *
                          barLength));
}

void SongClock::addSignature(uint64_t tick, uint8_t beats, uint8_t unit) {
  if (parts_.empty()) {
    parts_.push_back(Part{tick, beats, unit, 1});
    return;
  }
  Part& last = parts_.back();
  if (last.tick == tick) {
    last.beats = beats;
    last.unit = unit;
    return;
  }
  // A change in mid-bar cuts that bar short: the change starts the next one.
  const double bar = beatTicks(last) * last.beats;
  // Example at 480 ticks per quarter: a 4/4 part at tick 0 and a change at 2400 give ceil(2400 /
  // 1920) = 2 bars, so the new part starts on bar 3 and bar 2 lasts only 480 ticks.
  const auto bars = static_cast<uint64_t>(std::ceil(static_cast<double>(tick - last.tick) / bar));
  parts_.push_back(Part{tick, beats, unit, last.firstBar + bars});
}

void SongClock::addTempo(uint64_t tick, uint32_t microsPerQuarter) {
  // Seconds per tick from microseconds per quarter: 500000 at 480 ticks per quarter gives 0.5 /
  // 480 seconds; a zero division is treated as 1.
  const double perTick = static_cast<double>(microsPerQuarter) / kMicrosPerSecond /
                         static_cast<double>(tpq_ == 0 ? 1 : tpq_);
  if (!tempos_.empty() && tempos_.back().tick == tick) {
    tempos_.back().secondsPerTick = perTick;
    return;
  }
  // The start time comes from the tempo already in force, so tempos must be added in rising tick
  // order.
  const double seconds = tempos_.empty() ? 0.0 : secondsAt(tick);
  tempos_.push_back(Tempo{tick, seconds, perTick});
}

}  // namespace q7
