// Quit-key watch for the console players: a raw terminal on standard input, Escape (not the
// start of an arrow-key sequence), and SIGINT, SIGTERM, SIGHUP and SIGQUIT as quit requests.
#pragma once

#include <termios.h>

namespace q7 {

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
  // Puts the terminal's settings and the previous signal handlers back.
  void end();

  bool isTerminal() const { return terminal_; }

 private:
  enum class Parse { kGround, kEscape, kSequence, kSingleShift };

  bool configureTerminal();
  bool feed(unsigned char byte, const char* quitKeys);

  bool active_ = false;
  bool terminal_ = false;
  bool inputDone_ = false;  // end of file, or nothing to read from
  Parse parse_ = Parse::kGround;
  termios saved_{};
};

}  // namespace q7
