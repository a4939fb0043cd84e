// The console on Windows: the standard handles, the foreground window, and Escape polled
// with GetAsyncKeyState.
#include <windows.h>

#include <cstring>

#include "app/console.h"

namespace q7::console {

namespace {

HANDLE outputHandle = nullptr;

// No overlapped structure, no retry, no translation of line ends: a pipe or a file gets the
// very bytes.
void writeAll(HANDLE handle, const char* text) {
  DWORD written = 0;
  WriteFile(handle, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

}  // namespace

// The key state needs no set-up: it is asked of the system at each poll.
void begin() {
  outputHandle = GetStdHandle(STD_OUTPUT_HANDLE);
}

void print(const char* text) {
  writeAll(outputHandle, text);
}

void printError(const char* text) {
  writeAll(GetStdHandle(STD_ERROR_HANDLE), text);
}

WindowHandle foregroundWindow() {
  return GetForegroundWindow();
}

bool quitAsked() {
  return heldDownAtPoll(GetAsyncKeyState(kEscapeVirtualKey));
}

void sleepPollInterval() {
  Sleep(kPollMilliseconds);
}

void end() {}

}  // namespace q7::console
