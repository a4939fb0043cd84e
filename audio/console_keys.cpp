// Quit-key watch: raw terminal set-up and restore, key-sequence parsing, quit signals.
#include "audio/console_keys.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

namespace q7 {

namespace {

constexpr unsigned char kEscape = 0x1B;
// Inside a control sequence: parameter and intermediate bytes, then one final byte.
constexpr unsigned char kFirstParameterByte = 0x20;
constexpr unsigned char kFirstFinalByte = 0x40;
constexpr unsigned char kLastFinalByte = 0x7E;
constexpr int kQuitSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kQuitSignalCount = sizeof(kQuitSignals) / sizeof(kQuitSignals[0]);
constexpr int kReadChunk = 64;

// Shared with the signal handlers, which may run on any thread.
volatile std::sig_atomic_t quitSignal = 0;
volatile std::sig_atomic_t terminalRaw = 0;
termios originalSettings{};
struct sigaction previousQuit[kQuitSignalCount];
struct sigaction previousSuspend;
struct sigaction previousContinue;
bool suspendHandled = false;

void onQuit(int signal) {
  quitSignal = signal;
}

void onContinue(int);

// Gives the shell its terminal back before stopping; poll() sets it up again once the
// program is back in the foreground.
void onSuspend(int) {
  if (terminalRaw) {
    tcsetattr(STDIN_FILENO, TCSANOW, &originalSettings);
    terminalRaw = 0;
  }
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigaction(SIGTSTP, &stop, nullptr);
  raise(SIGTSTP);  // delivered, with its default action, as this handler returns
}

void onContinue(int) {
  struct sigaction suspend {};
  suspend.sa_handler = onSuspend;
  sigaction(SIGTSTP, &suspend, nullptr);
}

// A terminal that is not this process's controlling one has no job control to respect.
bool inForeground() {
  const pid_t group = tcgetpgrp(STDIN_FILENO);
  return group < 0 || group == getpgrp();
}

bool inputPending() {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

bool isFinalByte(unsigned char byte) {
  return byte >= kFirstFinalByte && byte <= kLastFinalByte;
}

}  // namespace

void ConsoleKeys::begin() {
  if (active_) return;
  active_ = true;
  quitSignal = 0;
  inputDone_ = false;
  parse_ = Parse::kGround;
  queueHead_ = queueCount_ = 0;
  struct sigaction quit {};
  quit.sa_handler = onQuit;
  sigemptyset(&quit.sa_mask);
  for (int i = 0; i < kQuitSignalCount; ++i) sigaction(kQuitSignals[i], &quit, &previousQuit[i]);

  terminal_ = isatty(STDIN_FILENO) != 0 && tcgetattr(STDIN_FILENO, &saved_) == 0;
  if (terminal_) {
    originalSettings = saved_;
    struct sigaction suspend {};
    suspend.sa_handler = onSuspend;
    sigemptyset(&suspend.sa_mask);
    struct sigaction resume {};
    resume.sa_handler = onContinue;
    sigemptyset(&resume.sa_mask);
    sigaction(SIGTSTP, &suspend, &previousSuspend);
    sigaction(SIGCONT, &resume, &previousContinue);
    suspendHandled = true;
    configureTerminal();
  }
}

bool ConsoleKeys::configureTerminal() {
  if (!inForeground()) return false;  // a background process may not change it
  termios raw = saved_;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  // TCSANOW keeps input typed before start-up, such as an Escape already pressed.
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return false;
  terminalRaw = 1;
  return true;
}

void ConsoleKeys::push(int key) {
  if (queueCount_ == kQueueSize) return;
  queue_[(queueHead_ + queueCount_) % kQueueSize] = key;
  ++queueCount_;
}

int ConsoleKeys::nextKey() {
  if (queueCount_ == 0) return kNoKey;
  const int key = queue_[queueHead_];
  queueHead_ = (queueHead_ + 1) % kQueueSize;
  --queueCount_;
  return key;
}

// Arrow keys, also with Shift ("1;2" before the final byte); other sequences are dropped.
void ConsoleKeys::finishSequence(unsigned char finalByte) {
  parameters_[parameterCount_] = '\0';
  const bool plain = parameterCount_ == 0 || std::strcmp(parameters_, "1") == 0;
  const bool shift = std::strcmp(parameters_, "1;2") == 0;
  parameterCount_ = 0;
  if (!plain && !shift) return;
  switch (finalByte) {
    case 'A':
      if (plain) push(kKeyUp);
      break;
    case 'B':
      if (plain) push(kKeyDown);
      break;
    case 'C':
      push(shift ? kKeyShiftRight : kKeyRight);
      break;
    case 'D':
      push(shift ? kKeyShiftLeft : kKeyLeft);
      break;
    default:
      break;
  }
}

// Only the keys' own sequences (CSI and SS3) are taken apart. Escape followed by anything
// else, Alt with a key or a stray byte, is Escape: a press of the quit key is never lost.
bool ConsoleKeys::feed(unsigned char byte, const char* quitKeys) {
  const bool quitKey = byte != 0 && quitKeys != nullptr && std::strchr(quitKeys, byte) != nullptr;
  const bool printable = byte >= ' ' && byte < 0x7F;
  if (!terminal_) {
    if (byte == kEscape || quitKey) return true;
    if (printable) push(byte);
    return false;
  }
  switch (parse_) {
    case Parse::kGround:
      if (byte == kEscape) {
        parse_ = Parse::kEscape;
        return false;
      }
      if (!quitKey && printable) push(byte);
      return quitKey;
    case Parse::kEscape:
      if (byte == '[') {
        parse_ = Parse::kSequence;
        parameterCount_ = 0;
        return false;
      }
      if (byte == 'O') {
        parse_ = Parse::kSingleShift;
        return false;
      }
      parse_ = Parse::kGround;
      return true;
    case Parse::kSequence:
      if (isFinalByte(byte)) {
        parse_ = Parse::kGround;
        finishSequence(byte);
        return false;
      }
      if (byte >= kFirstParameterByte) {
        // A sequence longer than any arrow key's is read to its end and dropped.
        if (parameterCount_ < kMaxParameterBytes) {
          parameters_[parameterCount_++] = static_cast<char>(byte);
        } else {
          parameters_[0] = '?';
        }
        return false;
      }
      parse_ = Parse::kGround;
      return true;
    case Parse::kSingleShift:
      parse_ = Parse::kGround;
      if (!isFinalByte(byte)) return true;
      parameterCount_ = 0;
      finishSequence(byte);
      return false;
  }
  return false;
}

bool ConsoleKeys::poll(const char* quitKeys) {
  if (quitSignal != 0) return true;
  if (terminal_) {
    if (!inForeground()) return false;  // reading would stop the process
    if (!terminalRaw) configureTerminal();
  }
  while (!inputDone_) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    if ((p.revents & (POLLIN | POLLHUP)) == 0) {
      inputDone_ = true;  // closed or invalid: nothing will ever come
      break;
    }
    unsigned char bytes[kReadChunk];
    const ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
    if (n == 0) {
      inputDone_ = true;  // end of file does not end the program
      break;
    }
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) inputDone_ = true;
      break;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (feed(bytes[i], quitKeys)) return true;
    }
    if (n < kReadChunk) break;
  }
  // An Escape with nothing after it is a key of its own: a terminal sends the bytes of a
  // key sequence together, so there is no need to wait for more.
  if (terminal_ && parse_ == Parse::kEscape && !inputPending()) return true;
  return quitSignal != 0;
}

void ConsoleKeys::waitForInput(int milliseconds) {
  if (quitSignal != 0) return;
  const bool waitable = !inputDone_ && (!terminal_ || inForeground());
  if (waitable) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    // A signal ends the wait early too: the handlers do not restart calls.
    ::poll(&p, 1, milliseconds);
    return;
  }
  timespec interval{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  nanosleep(&interval, nullptr);
}

void ConsoleKeys::end() {
  if (!active_) return;
  active_ = false;
  if (terminalRaw) {
    // Restore even if the program was moved to the background meanwhile.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousTtou;
    sigaction(SIGTTOU, &ignore, &previousTtou);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    terminalRaw = 0;
    sigaction(SIGTTOU, &previousTtou, nullptr);
  }
  if (suspendHandled) {
    sigaction(SIGTSTP, &previousSuspend, nullptr);
    sigaction(SIGCONT, &previousContinue, nullptr);
    suspendHandled = false;
  }
  for (int i = 0; i < kQuitSignalCount; ++i) sigaction(kQuitSignals[i], &previousQuit[i], nullptr);
}

}  // namespace q7
