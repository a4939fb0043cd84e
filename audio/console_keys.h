// Quit-key watch for the console players: a raw terminal on standard input, Escape (not the
// start of an arrow-key sequence), and SIGINT, SIGTERM, SIGHUP and SIGQUIT as quit requests.
#pragma once

#include <termios.h>

namespace q7 {

// Keys other than quit keys, as nextKey returns them: printable characters as themselves,
// arrow keys as these codes.
enum KeyCode : int {
  kNoKey = 0,
  kKeyUp = 0x100,
  kKeyDown,
  kKeyRight,
  kKeyLeft,
  kKeyShiftRight,
  kKeyShiftLeft,
};

class ConsoleKeys {
 public:
  // Sets the terminal on standard input to non-canonical input without echo (when this
  // process is in the foreground) and installs the signal handlers.
  void begin();
  // Reads what standard input holds now. True once a quit was asked for: Escape, a byte of
  // `quitKeys` (may be null) or one of the signals. On a terminal, Escape is an Escape byte
  // that does not start a key sequence (CSI or SS3), with or without bytes after it; end of
  // input is no key.
  bool poll(const char* quitKeys = nullptr);
  // The next key that poll read and did not take as a quit key, oldest first; kNoKey when
  // none is left. Keys beyond a short queue are dropped.
  int nextKey();
  // Waits until standard input has something to read, a signal arrives or `milliseconds`
  // pass, so an idle player need not wake every few milliseconds. Input that cannot be
  // waited on (ended, or a terminal this process may not read now) is slept over instead.
  void waitForInput(int milliseconds);
  // Puts the terminal's settings and the previous signal handlers back.
  void end();

  bool isTerminal() const { return terminal_; }

 private:
  enum class Parse { kGround, kEscape, kSequence, kSingleShift };

  static constexpr int kQueueSize = 16;
  static constexpr int kMaxParameterBytes = 8;

  bool configureTerminal();
  bool feed(unsigned char byte, const char* quitKeys);
  void push(int key);
  void finishSequence(unsigned char finalByte);

  bool active_ = false;
  bool terminal_ = false;
  bool inputDone_ = false;  // end of file, or nothing to read from
  Parse parse_ = Parse::kGround;
  termios saved_{};
  int queue_[kQueueSize] = {};
  int queueHead_ = 0;
  int queueCount_ = 0;
  char parameters_[kMaxParameterBytes + 1] = {};  // of the control sequence being read
  int parameterCount_ = 0;
};

}  // namespace q7
