// How long a worker thread of the toolbox sleeps between looks for work: a millisecond while
// work keeps coming, twice as long after each look that finds none, up to 64 ms (the thread
// that feeds it waits on something slow). Looking costs the worker a timer wake; being woken
// for every batch would cost the thread that hands the work over a system call (about 15 µs on
// a virtual machine) hundreds of times a render. A thread that must wait for the worker wakes
// it instead of waiting out the interval.
#pragma once

#include <algorithm>
#include <chrono>

namespace q7 {

class PollInterval {
 public:
  std::chrono::milliseconds current() const { return interval_; }
  void found() { interval_ = kFirst; }
  void foundNothing() { interval_ = std::min(2 * interval_, kLongest); }

 private:
  static constexpr std::chrono::milliseconds kFirst{1};
  static constexpr std::chrono::milliseconds kLongest{64};
  std::chrono::milliseconds interval_ = kFirst;
};

}  // namespace q7
