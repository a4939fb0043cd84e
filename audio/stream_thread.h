// The platform side of the streaming thread: starting it and raising its priority.
#pragma once

#include <cstdint>
#include <thread>

namespace q7 {

// What the thread was granted: a real-time priority (SCHED_FIFO on Linux, the highest thread
// priority level on Windows), else a nice value; zero for what was not granted.
struct ThreadGrant {
  int32_t realtimePriority = 0;
  int32_t niceValue = 0;
};

// Starts `body` on `thread`; false when no thread could be made.
bool startThread(std::thread& thread, void (*body)());

// Raises the calling thread's priority as far as it is allowed.
ThreadGrant raiseThreadPriority();

// Keeps the calling thread on processor `cpu` from now on; false, changing nothing, for a
// negative one or one the system refuses.
bool keepThreadOn(int32_t cpu);

}  // namespace q7
