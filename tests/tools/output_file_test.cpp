// Output paths of `q7 render` and `q7 build`: inputs are never overwritten, devices and FIFOs
// are streamed into, links are followed, and no signal leaves a temporary file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "player/module_writer.h"
#include "tests/player/module_test_util.h"
#include "tests/tools/tool_test_util.h"

namespace q7 {
namespace {

using testing::readText;
using testing::readWav;
using testing::ScratchDir;
using testing::writeBytes;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// lstat reports a symlink as S_IFLNK instead of following it, and a missing path yields 0.
mode_t fileType(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// A one-track MIDI file: one note at tick 0, off at tick 96.
std::vector<uint8_t> tinyMidi() {
  return {'M', 'T', 'h', 'd', 0,  0, 0,    6,  0,   0,  0,    1,  0, 96, 'M',  'T',  'r',
          'k', 0,   0,   0,   12, 0, 0x90, 60, 100, 96, 0x80, 60, 0, 0,  0xFF, 0x2F, 0};
}

class OutputPaths : public ::testing::Test {
 protected:
  ScratchDir dir;
  // Members initialize in declaration order, so dir exists before module calls dir.file.
  std::string module = dir.file("song.q7m");
  std::vector<uint8_t> moduleBytes = writeModule(testing::oneNoteSource());

  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    writeBytes(module, moduleBytes);
  }
  testing::RunResult run(const std::vector<std::string>& args) {
    return testing::runQ7(args, dir.path());
  }
  // Every file in the scratch directory whose name holds ".partial-".
  std::vector<std::string> partials() const {
    // q7's temporary outputs carry ".partial-" in their names. Tests use them both to see that a
    // render has opened its output and to catch one left behind.
    std::vector<std::string> found;
    for (const std::string& name : dir.entries()) {
      if (contains(name, ".partial-")) found.push_back(name);
    }
    return found;
  }
};

TEST_F(OutputPaths, AnInputIsNeverTheOutput) {
  ASSERT_EQ(link(module.c_str(), dir.file("hard.q7m").c_str()), 0);
  ASSERT_EQ(symlink("song.q7m", dir.file("soft.q7m").c_str()), 0);
  // The output names the module by its own path, by a second hard link and by a symlink. Each must
  // be refused with exit 2, and the module must stay byte for byte as it was.
  for (const std::string& output : {module, dir.file("hard.q7m"), dir.file("soft.q7m")}) {
    const auto r = run({"render", module, "-o", output, "--seconds", "0.1"});
    EXPECT_EQ(r.code, 2) << output;
    EXPECT_TRUE(contains(r.err, output + ": this is the input file " + module)) << r.err;
    EXPECT_EQ(readText(module), std::string(moduleBytes.begin(), moduleBytes.end()));
  }

  const std::vector<uint8_t> midi = tinyMidi();
  writeBytes(dir.file("tune.mid"), midi);
  const std::string song = "[song]\nmidi = \"tune.mid\"\n[[patch]]\nprogram = 0\n";
  writeBytes(dir.file("song.toml"), std::vector<uint8_t>(song.begin(), song.end()));
  ASSERT_EQ(symlink("tune.mid", dir.file("tune-link.mid").c_str()), 0);
  for (const std::string& output :
       {dir.file("song.toml"), dir.file("tune.mid"), dir.file("tune-link.mid")}) {
    const auto r = run({"build", dir.file("song.toml"), "-o", output});
    EXPECT_EQ(r.code, 2) << output << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, output + ": this is the input file ")) << r.err;
  }
  // A song file rendered in memory: its MIDI file is an input too, whatever the name says.
  ASSERT_EQ(link(dir.file("tune.mid").c_str(), dir.file("tune-hard.wav").c_str()), 0);
  const auto r = run({"render", dir.file("song.toml"), "-o", dir.file("tune-hard.wav")});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_TRUE(contains(r.err, dir.file("tune-hard.wav") + ": this is the input file ")) << r.err;
  EXPECT_EQ(readText(dir.file("tune.mid")), std::string(midi.begin(), midi.end()));
  EXPECT_EQ(readText(dir.file("song.toml")), song);
  EXPECT_TRUE(partials().empty());
}

TEST_F(OutputPaths, DevicesAreWrittenInPlace) {
  auto r = run({"render", module, "-o", "/dev/null", "--seconds", "0.2"});
  EXPECT_EQ(r.code, 0) << r.err;
  // /dev/null must still be a character device afterwards, not replaced by a regular file.
  EXPECT_EQ(fileType("/dev/null"), S_IFCHR);
  writeBytes(dir.file("tune.mid"), tinyMidi());
  const std::string song = "[song]\nmidi = \"tune.mid\"\n[[patch]]\nprogram = 0\n";
  writeBytes(dir.file("song.toml"), std::vector<uint8_t>(song.begin(), song.end()));
  r = run({"build", dir.file("song.toml"), "-o", "/dev/null"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(fileType("/dev/null"), S_IFCHR);

  // /dev/full accepts the open but fails every write with ENOSPC. The case runs only where that
  // device exists.
  if (fileType("/dev/full") == S_IFCHR) {
    r = run({"render", module, "-o", "/dev/full", "--seconds", "0.2"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "/dev/full: write failed: No space left on device")) << r.err;
    EXPECT_EQ(fileType("/dev/full"), S_IFCHR);
  }
}

TEST_F(OutputPaths, AFifoReceivesTheWavAsAStream) {
  const std::string fifo = dir.file("pipe.wav");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> extra;
    int format;
    int64_t frames;
  };
  // 0.5 s at 44100 Hz is 22050 frames, and 0.25 s at 8000 Hz is 2000. The last case has no
  // --seconds, so the length is not known when the header goes out.
  const Case cases[] = {{{"--seconds", "0.5"}, SF_FORMAT_PCM_16, 22050},
                        {{"--seconds", "0.5", "--float"}, SF_FORMAT_FLOAT, 22050},
                        {{"--rate", "8000", "--seconds", "0.25"}, SF_FORMAT_PCM_16, 2000},
                        {{}, SF_FORMAT_PCM_16, -1}};  // automatic length: open-ended sizes
  for (const Case& c : cases) {
    std::string received;
    std::atomic<bool> read{false};
    // Opening a FIFO for reading blocks until a writer opens it, so the reader runs on its own
    // thread while q7 writes.
    std::thread reader([&] {
      received = readText(fifo);
      read = true;
    });
    std::vector<std::string> args = {"render", module, "-o", fifo};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = run(args);
    // Should q7 have failed before opening the FIFO, this ends the reader's wait.
    while (!read) {
      const int unblock = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (unblock >= 0) close(unblock);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reader.join();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(fileType(fifo), S_IFIFO);
    const std::string copy = dir.file("copy.wav");
    // The streamed bytes are copied into a regular file for readWav.
    writeBytes(copy, std::vector<uint8_t>(received.begin(), received.end()));
    const auto w = readWav(copy);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.subtype, c.format);
    if (c.frames >= 0) {
      EXPECT_EQ(w.frames, c.frames);
    } else {
      EXPECT_GT(w.frames, 22050);  // the half-second song and two quiet seconds
    }
    std::remove(copy.c_str());
  }
}

TEST_F(OutputPaths, StandardOutputCarriesOnlyTheWav) {
  const std::string command = std::string(Q7_BINARY) + " render " + module +
                              " -o /dev/stdout --seconds 0.25 2>" + dir.file("err.txt");
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string received;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) received.append(chunk, n);
  EXPECT_EQ(pclose(pipe), 0);
  // 0.25 s at 44100 Hz is 11025 frames of 2 channels times 2 bytes, plus the 44-byte header. Any
  // report text on stdout would change the size.
  EXPECT_EQ(received.size(), 44u + 11025u * 4u);  // the header and the samples, nothing more
  EXPECT_EQ(received.substr(0, 4), "RIFF");
  // The report goes to stderr, which the command line sends to err.txt.
  EXPECT_TRUE(contains(readText(dir.file("err.txt")), "/dev/stdout: rendered 0.250 s"));
}

TEST_F(OutputPaths, LinksAreFollowedAndStayLinks) {
  writeBytes(dir.file("old.wav"), {'o', 'l', 'd'});
  ASSERT_EQ(symlink("old.wav", dir.file("link.wav").c_str()), 0);
  ASSERT_EQ(symlink("link.wav", dir.file("chain.wav").c_str()), 0);
  ASSERT_EQ(symlink("new.wav", dir.file("dangling.wav").c_str()), 0);
  struct Case {
    std::string output;
    std::string target;
  };
  // chain.wav leads through link.wav to old.wav, and dangling.wav points at new.wav, which does
  // not exist yet. Both renders must write the final target and leave the links as links.
  const Case cases[] = {{dir.file("chain.wav"), dir.file("old.wav")},
                        {dir.file("dangling.wav"), dir.file("new.wav")}};
  for (const Case& c : cases) {
    const auto r = run({"render", module, "-o", c.output, "--seconds", "0.1"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(fileType(c.output), S_IFLNK);
    EXPECT_EQ(fileType(c.target), S_IFREG);
    // 0.1 s at 44100 Hz is 4410 frames.
    EXPECT_EQ(readWav(c.target).frames, 4410);
  }
  EXPECT_EQ(fileType(dir.file("link.wav")), S_IFLNK);
  EXPECT_TRUE(partials().empty());

  const auto r = run({"render", module, "-o", dir.path(), "--seconds", "0.1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.err, dir.path() + ": is a directory")) << r.err;
}

// Starts q7 with the signals at their defaults and returns its process id.
pid_t start(const std::vector<std::string>& args) {
  // The child clears the signal mask and resets every handler, since a blocked or ignored signal
  // would be inherited through execv. If execv fails, _exit(127) ends the child without running
  // the parent's exit handlers or test code.
  const pid_t child = fork();
  if (child == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    const rlimit noCore{0, 0};  // SIGQUIT and SIGXFSZ would dump one
    setrlimit(RLIMIT_CORE, &noCore);
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO);
    dup2(quiet, STDERR_FILENO);
    std::vector<char*> argv = {const_cast<char*>(Q7_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(Q7_BINARY, argv.data());
    _exit(127);
  }
  return child;
}

TEST_F(OutputPaths, EverySignalThatEndsARenderRemovesItsTemporaryFile) {
  // Each of these signals ends a process by default.
  const int signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGXFSZ};
  const std::string target = dir.file("out.wav");
  for (int sig : signals) {
    SCOPED_TRACE(strsignal(sig));
    // This content must survive: a killed render may not replace the target.
    writeBytes(target, {'o', 'l', 'd'});
    // An hour at 96 kHz runs long enough for the signal to arrive mid-render.
    const pid_t child =
        start({"render", module, "-o", target, "--rate", "96000", "--seconds", "3600"});
    ASSERT_GT(child, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits up to 30 s for the temporary file, whose presence shows the output has been opened.
    while (partials().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(partials().size(), 1u) << "the render never started";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the render loop
    kill(child, sig);
    int status = 0;
    waitpid(child, &status, 0);
    // q7 must end by the very signal it received, not by a normal exit, and must leave neither the
    // temporary file nor a changed target.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(partials().empty());
    EXPECT_EQ(readText(target), "old");
  }
}

}  // namespace
}  // namespace q7
