// Streaming thread on Linux: SCHED_FIFO when allowed, else the best nice value; held on one
// processor when asked.
#include "audio/stream_thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace q7 {

namespace {

// Above every ordinary thread, yet low among real-time ones, so the sound server's own
// real-time threads still come first.
constexpr int kRealtimePriority = 10;
constexpr int kBestNice = -10;

}  // namespace

bool startThread(std::thread& thread, void (*body)()) {
  try {
    thread = std::thread(body);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

ThreadGrant raiseThreadPriority() {
  ThreadGrant grant;
  sched_param param{};
  param.sched_priority = kRealtimePriority;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) {
    grant.realtimePriority = kRealtimePriority;
    return grant;
  }
  // Without the capability, the real-time limit may still grant a lower priority.
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0) {
    param.sched_priority = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, kRealtimePriority));
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) {
      grant.realtimePriority = param.sched_priority;
      return grant;
    }
  }
  // Then the best nice value this thread is allowed; failing that it runs as it is.
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  for (int nice = kBestNice; nice < 0; ++nice) {
    if (setpriority(PRIO_PROCESS, tid, nice) == 0) {
      grant.niceValue = nice;
      return grant;
    }
  }
  return grant;
}

bool keepThreadOn(int32_t cpu) {
  if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
}

}  // namespace q7
