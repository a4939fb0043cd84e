// Musical time of a module: its tempo map (seconds to ticks and back) and its bars and beats
// from the time signatures of the global track.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "player/module_format.h"

namespace q7 {

class SongClock {
 public:
  explicit SongClock(const ModuleLayout& layout);

  // "bar:beat" from 1: "12:3", or "12:3.5" half a beat later. Bars follow the time
  // signatures (4/4 until the first); a change of signature starts a new bar.
  std::string at(uint64_t tick) const;
  // "bar:beat" with whole beats, as a status line shows it.
  std::string wholeBeatAt(uint64_t tick) const;
  double secondsAt(uint64_t tick) const;
  uint64_t tickAt(double seconds) const;
  // The start of the bar `bars` bars after (or before) the one holding `tick`; not before 0.
  uint64_t barStartFrom(uint64_t tick, int bars) const;

 private:
  struct Part {  // a stretch with one time signature
    uint64_t tick;
    uint8_t beats, unit;
    uint64_t firstBar;
  };
  struct Tempo {
    uint64_t tick;
    double seconds;  // at tick
    double secondsPerTick;
  };

  const Part& partAt(uint64_t tick) const;
  const Tempo& tempoAt(uint64_t tick) const;
  double beatTicks(const Part& p) const;
  void addSignature(uint64_t tick, uint8_t beats, uint8_t unit);
  void addTempo(uint64_t tick, uint32_t microsPerQuarter);
  void barAndBeat(uint64_t tick, uint64_t& bar, double& beat) const;

  uint32_t tpq_;
  std::vector<Part> parts_;
  std::vector<Tempo> tempos_;
};

}  // namespace q7
