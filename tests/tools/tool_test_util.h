// Helpers for the toolbox tests: a scratch directory, running q7, reading WAV files.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#ifndef Q7_BINARY
#error "Q7_BINARY must name the q7 program"
#endif

namespace q7::testing {

// A fresh directory, removed with its contents at the end of the test.
class ScratchDir {
 public:
  // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array. If it fails,
  // path_ stays empty and file() gives paths such as "/name".
  ScratchDir() {
    char pattern[] = "/tmp/q7-tools-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made ? made : "";
  }
  // Only the top-level entries are removed, each with std::remove, and then rmdir, which succeeds
  // only once the directory is empty.
  ~ScratchDir() {
    for (const std::string& name : entries()) std::remove((path_ + "/" + name).c_str());
    rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Names come in readdir's order, which is not sorted, with "." and ".." left out. A directory
  // that cannot be opened gives an empty list.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path_.c_str())) {
      while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(dir);
    }
    return names;
  }

 private:
  std::string path_;
};

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Reads the whole file as raw bytes. A missing or unreadable file gives an empty string.
inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs q7 with the arguments; env holds NAME=VALUE settings. Q7_SEED is cleared first so
// the caller's environment cannot leak in. Output is captured through files in `scratch`.
inline RunResult runQ7(const std::vector<std::string>& args, const std::string& scratch,
                       const std::vector<std::string>& env = {}) {
  // The capture files go in the scratch directory's parent, named by this process's id, so they
  // never appear in the scratch directory's entries().
  const std::string outPath = scratch + "/../" + "q7-test-stdout-" + std::to_string(getpid());
  const std::string errPath = scratch + "/../" + "q7-test-stderr-" + std::to_string(getpid());
  RunResult result;
  const pid_t child = fork();
  // In the child, stdout and stderr are pointed at the capture files. Q7_SEED is cleared before
  // env is applied, so a Q7_SEED given in env still takes effect.
  if (child == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    unsetenv("Q7_SEED");
    for (const std::string& setting : env) putenv(const_cast<char*>(setting.c_str()));
    std::vector<char*> argv;
    // argv[0] is the binary's own path, and the list ends with nullptr as execv requires.
    argv.push_back(const_cast<char*>(Q7_BINARY));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(Q7_BINARY, argv.data());
    // Reached only when execv fails. 127 is the shell's code for a command that could not run, and
    // _exit skips the atexit handlers and stream buffers copied from the parent.
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child ended by a signal reports 128 plus the signal number, as shells do; SIGKILL (9) gives
  // 137.
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = readText(outPath);
  result.err = readText(errPath);
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  return result;
}

struct WavData {
  bool ok = false;
  int major = 0;  // SF_FORMAT_WAV, SF_FORMAT_FLAC, SF_FORMAT_OGG
  int rate = 0;
  int channels = 0;
  int subtype = 0;  // SF_FORMAT_PCM_16, SF_FORMAT_PCM_24, SF_FORMAT_FLOAT or SF_FORMAT_VORBIS
  int64_t frames = 0;
  std::vector<short> pcm;      // for 16-bit files
  std::vector<int> ints;       // for 24-bit files: libsndfile's ints, the sample times 256
  std::vector<float> samples;  // for float and Vorbis files
};

// Any sound file libsndfile reads.
inline WavData readSound(const std::string& path) {
  WavData w;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return w;
  w.ok = true;
  w.major = info.format & SF_FORMAT_TYPEMASK;
  w.rate = info.samplerate;
  w.channels = info.channels;
  w.subtype = info.format & SF_FORMAT_SUBMASK;
  w.frames = info.frames;
  // Samples are interleaved, so the count is frames times channels. The subtype picks which vector
  // is filled: float and Vorbis go to samples, 24-bit to ints, and every other subtype is read as
  // shorts.
  const size_t size = static_cast<size_t>(info.frames * info.channels);
  if (w.subtype == SF_FORMAT_FLOAT || w.subtype == SF_FORMAT_VORBIS) {
    w.samples.resize(size);
    sf_readf_float(f, w.samples.data(), info.frames);
  } else if (w.subtype == SF_FORMAT_PCM_24) {
    w.ints.resize(size);
    sf_readf_int(f, w.ints.data(), info.frames);
  } else {
    w.pcm.resize(size);
    sf_readf_short(f, w.pcm.data(), info.frames);
  }
  sf_close(f);
  return w;
}

// Like readSound, but ok only for the WAV container, so a FLAC or Ogg file read through here
// reports not ok.
inline WavData readWav(const std::string& path) {
  WavData w = readSound(path);
  w.ok = w.ok && w.major == SF_FORMAT_WAV;
  return w;
}

}  // namespace q7::testing
