// The console on Linux: file descriptors 1 and 2, a quiet terminal watched for Escape and the
// quit signals, no window.
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>

#include "app/console.h"
#include "audio/console_keys.h"

namespace q7::console {

namespace {

constexpr int kIdleWaitMilliseconds = 250;

int outputHandle = STDOUT_FILENO;
ConsoleKeys keys;

void writeAll(int handle, const char* text) {
  const ssize_t written = write(handle, text, std::strlen(text));
  static_cast<void>(written);
}

}  // namespace

void begin() {
  // Console writes that fail are ignored, a closed pipe included.
  std::signal(SIGPIPE, SIG_IGN);
  // The terminal goes quiet first, so keys pressed during start-up are not echoed into the
  // banner and an Escape pressed early is still there for the first poll.
  keys.begin();
  outputHandle = STDOUT_FILENO;
}

void print(const char* text) {
  writeAll(outputHandle, text);
}

void printError(const char* text) {
  writeAll(STDERR_FILENO, text);
}

// No window on a console: the device belongs to the process.
WindowHandle foregroundWindow() {
  return nullptr;
}

bool quitAsked() {
  return keys.poll();
}

void sleepPollInterval() {
  // A key or a quit signal ends the wait at once; otherwise the player wakes a few times a
  // second to look for a lost device.
  keys.waitForInput(kIdleWaitMilliseconds);
}

void end() {
  keys.end();
}

}  // namespace q7::console
