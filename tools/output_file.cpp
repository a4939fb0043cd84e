// Output files: input check, device and FIFO streaming, temporary file and rename, and the
// signal handler that removes a temporary file when a signal ends the process.
#include "tools/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace q7 {

namespace {

constexpr int kMaxLinkHops = 40;  // the kernel's own limit for a path
constexpr int kCleanupSlots = 18;  // the main output, the master stem and 16 channel stems
constexpr size_t kNoteCapacity = PATH_MAX + 128;
constexpr mode_t kNewFileMode = 0666;  // less the umask
constexpr mode_t kPermissionBits = 07777;

// Every signal whose default action ends the process, with the name the note prints.
// SIGKILL cannot be caught; nothing can clean up after it.
struct EndingSignal {
  int number;
  const char* name;
};
constexpr EndingSignal kEndingSignals[] = {
    {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},     {SIGILL, "SIGILL"},
    {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"},     {SIGBUS, "SIGBUS"},       {SIGFPE, "SIGFPE"},
    {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"},     {SIGUSR2, "SIGUSR2"},     {SIGPIPE, "SIGPIPE"},
    {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},     {SIGSTKFLT, "SIGSTKFLT"}, {SIGXCPU, "SIGXCPU"},
    {SIGXFSZ, "SIGXFSZ"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},     {SIGIO, "SIGIO"},
    {SIGPWR, "SIGPWR"},   {SIGSYS, "SIGSYS"},
};

// What the handler needs, in plain static storage: it may touch nothing else.
struct CleanupSlot {
  volatile sig_atomic_t used;
  char path[PATH_MAX];
  char note[kNoteCapacity];  // "q7 render: interrupted by " ... the rest follows the name
  size_t noteHead;           // bytes of note before the signal name
  size_t noteLength;
};
CleanupSlot slots[kCleanupSlots];
int slotsInUse = 0;
struct sigaction previousActions[NSIG];
bool handled[NSIG];

void writeAll(const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

const char* signalName(int number) {
  for (const EndingSignal& s : kEndingSignals) {
    if (s.number == number) return s.name;
  }
  return "a signal";
}

extern "C" void removeTemporaryFiles(int number) {
  const int savedErrno = errno;
  for (CleanupSlot& slot : slots) {
    if (!slot.used) continue;
    ::unlink(slot.path);
    writeAll(slot.note, slot.noteHead);
    const char* name = signalName(number);
    writeAll(name, std::strlen(name));
    writeAll(slot.note + slot.noteHead, slot.noteLength - slot.noteHead);
    slot.used = 0;
  }
  // The signal then takes its usual course: it is blocked here and arrives on return.
  ::sigaction(number, &previousActions[number], nullptr);
  ::raise(number);
  errno = savedErrno;
}

sigset_t endingSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const EndingSignal& s : kEndingSignals) sigaddset(&set, s.number);
  return set;
}

// Holds off the ending signals while the slots and the files change together.
class SignalHold {
 public:
  SignalHold() {
    const sigset_t set = endingSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~SignalHold() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

 private:
  sigset_t previous_;
};

// The ending signals that a thread's own fault raises: the kernel delivers them even when
// they are held off, and then without the cleanup.
constexpr int kFaultSignals[] = {SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};

// A signal the caller ignores or handles itself is left alone.
void installHandlers() {
  struct sigaction action {};
  action.sa_handler = removeTemporaryFiles;
  action.sa_mask = endingSignalSet();
  for (const EndingSignal& s : kEndingSignals) {
    struct sigaction current {};
    if (::sigaction(s.number, nullptr, &current) != 0) continue;
    handled[s.number] = current.sa_handler == SIG_DFL && (current.sa_flags & SA_SIGINFO) == 0;
    if (handled[s.number]) ::sigaction(s.number, &action, &previousActions[s.number]);
  }
}

void removeHandlers() {
  for (const EndingSignal& s : kEndingSignals) {
    if (handled[s.number]) ::sigaction(s.number, &previousActions[s.number], nullptr);
    handled[s.number] = false;
  }
}

// Claims a slot for a temporary file; call with the signals held. -1 when all are taken or
// the texts do not fit, and the file is then simply not cleaned up after a signal.
int claimSlot(const std::string& temp, const std::string& command, const std::string& target) {
  const std::string head = (isatty(STDERR_FILENO) ? "\n" : "") + command + ": interrupted by ";
  const std::string tail = "; " + target + " was not written\n";
  if (temp.size() >= PATH_MAX || head.size() + tail.size() >= kNoteCapacity) return -1;
  for (int i = 0; i < kCleanupSlots; ++i) {
    CleanupSlot& slot = slots[i];
    if (slot.used) continue;
    std::memcpy(slot.path, temp.c_str(), temp.size() + 1);
    std::memcpy(slot.note, head.data(), head.size());
    std::memcpy(slot.note + head.size(), tail.data(), tail.size());
    slot.noteHead = head.size();
    slot.noteLength = head.size() + tail.size();
    if (slotsInUse++ == 0) installHandlers();
    slot.used = 1;
    return i;
  }
  return -1;
}

void releaseSlot(int index) {
  if (index < 0 || !slots[index].used) return;
  slots[index].used = 0;
  if (--slotsInUse == 0) removeHandlers();
}

std::string systemError(const std::string& path, const std::string& what) {
  return path + ": " + what + ": " + std::strerror(errno);
}

// The file a chain of symbolic links at `path` ends in, which need not exist yet.
bool followLinks(const std::string& path, std::string& target, std::string& error) {
  target = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    if (hops == kMaxLinkHops) {
      error = path + ": too many levels of symbolic links";
      return false;
    }
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n < 0) {
      error = systemError(path, "cannot read the symbolic link " + target);
      return false;
    }
    link.resize(static_cast<size_t>(n));
    const size_t slash = target.rfind('/');
    if (link.front() != '/' && slash != std::string::npos)
      link = target.substr(0, slash + 1) + link;
    target = link;
  }
}

bool isStreamTarget(const struct stat& st) {
  return S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode);
}

}  // namespace

std::thread startShieldedThread(std::function<void()> body) {
  sigset_t set = endingSignalSet();
  for (int fault : kFaultSignals) sigdelset(&set, fault);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &set, &previous);
  // The new thread starts with the mask in force here.
  struct Restore {
    const sigset_t& mask;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{previous};
  return std::thread(std::move(body));
}

bool isStreamOutput(const std::string& path) {
  struct stat st {};
  return path == kStandardOutputName || (::stat(path.c_str(), &st) == 0 && isStreamTarget(st));
}

std::optional<std::string> outputIsInput(const std::string& output,
                                         const std::vector<std::string>& inputs) {
  struct stat out {};
  if (::stat(output.c_str(), &out) != 0) return std::nullopt;
  for (const std::string& input : inputs) {
    struct stat in {};
    if (::stat(input.c_str(), &in) != 0) continue;
    if (in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
      return output + ": this is the input file " + input + "; choose another output";
    }
  }
  return std::nullopt;
}

OutputFile::~OutputFile() {
  abandon();
}

bool OutputFile::open(const std::string& path, const std::string& command, std::string& error) {
  abandon();
  path_ = path;
  streaming_ = false;
  if (path == kStandardOutputName) return openStandardOutput(error);
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    error = systemError(path, "cannot write there");
    return false;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    error = path + ": is a directory";
    return false;
  }
  if (exists && isStreamTarget(st)) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) {
      error = systemError(path, "cannot open");
      return false;
    }
    streaming_ = true;
    return true;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    error = path + ": neither a regular file, a device nor a FIFO";
    return false;
  }

  std::string target;
  if (!followLinks(path, target, error)) return false;
  std::string temp = target + ".partial-XXXXXX";
  {
    SignalHold hold;
    fd_ = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd_ < 0) {
      const std::string beside = target == path ? "" : " beside " + target;
      error = systemError(path, "cannot create the output file" + beside);
      return false;
    }
    slot_ = claimSlot(temp, command, path);
  }
  tempPath_ = temp;
  // mkstemp makes the file private: a replaced file keeps its permissions, a new one gets
  // the usual ones.
  mode_t mode = kNewFileMode;
  if (exists) {
    mode = st.st_mode & kPermissionBits;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }
  ::fchmod(fd_, mode);
  target_ = target;
  return true;
}

bool OutputFile::openStandardOutput(std::string& error) {
  path_ = "standard output";
  if (isatty(STDOUT_FILENO)) {
    error = path_ + ": is a terminal; redirect it to a file or pipe it into a program";
    return false;
  }
  // A copy, so that closing it reports a failed write and the process keeps its own.
  fd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) {
    error = systemError(path_, "cannot write there");
    return false;
  }
  streaming_ = true;
  return true;
}

bool OutputFile::isStandardOutput() const {
  struct stat out {};
  struct stat standard {};
  return fd_ >= 0 && ::fstat(fd_, &out) == 0 && ::fstat(STDOUT_FILENO, &standard) == 0 &&
         out.st_dev == standard.st_dev && out.st_ino == standard.st_ino;
}

bool OutputFile::write(const void* bytes, size_t size, std::string& error) {
  const auto* p = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      error = systemError(path_, "write failed");
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void OutputFile::startWriteback() {
  // Failures surface at commit's fsync, which waits for the same writes.
  if (fd_ >= 0 && !streaming_) ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool OutputFile::commit(std::string& error) {
  if (fd_ < 0) {
    error = path_ + ": output file is not open";
    return false;
  }
  if (!streaming_ && ::fsync(fd_) != 0) {
    error = systemError(path_, "cannot write the file to storage");
    abandon();
    return false;
  }
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) {
    error = systemError(path_, "write failed");
    abandon();
    return false;
  }
  if (streaming_) return true;
  SignalHold hold;
  const bool moved = std::rename(tempPath_.c_str(), target_.c_str()) == 0;
  if (!moved) {
    error = systemError(path_, "cannot move the finished file into place");
    ::unlink(tempPath_.c_str());
  }
  tempPath_.clear();
  releaseSlot(slot_);
  slot_ = -1;
  return moved;
}

void OutputFile::abandon() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!tempPath_.empty()) {
    SignalHold hold;
    ::unlink(tempPath_.c_str());
    tempPath_.clear();
    releaseSlot(slot_);
    slot_ = -1;
  }
}

}  // namespace q7
