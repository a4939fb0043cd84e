// Streaming thread on Windows: the highest thread priority level.
#include "audio/stream_thread.h"

#include <windows.h>

namespace q7 {

// Built without exceptions: a thread that cannot be made ends the process instead, which
// Windows does not let happen short of running out of memory.
bool startThread(std::thread& thread, void (*body)()) {
  thread = std::thread(body);
  return thread.joinable();
}

ThreadGrant raiseThreadPriority() {
  ThreadGrant grant;
  if (SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST)) {
    grant.realtimePriority = THREAD_PRIORITY_HIGHEST;
  }
  return grant;
}

// DirectSound's threads are its own; the streaming thread goes where Windows puts it.
bool keepThreadOn(int32_t) {
  return false;
}

}  // namespace q7
