// Fuzz harness checks: a failed one says what broke and aborts, which libFuzzer and the
// replay test both count as a finding.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace q7::fuzz {

[[noreturn]] __attribute__((format(printf, 1, 2))) inline void fail(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) fail("check failed: %s", what);
}

}  // namespace q7::fuzz
