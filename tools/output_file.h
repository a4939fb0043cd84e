// Output files of the toolbox: never one of the command's inputs; devices and FIFOs written in
// place; everything else replaced only once complete, through a temporary file beside it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace q7 {

// The problem when `output` is the same file (device and inode, whatever links lead there) as
// one of `inputs`, or nothing. Inputs that cannot be examined are left to their readers.
std::optional<std::string> outputIsInput(const std::string& output,
                                         const std::vector<std::string>& inputs);

// Starts `body` on a thread that never takes the signals the temporary files' cleanup handles,
// but for the faults its own code may raise: the others keep coming to the threads that hold
// them off while they change the cleanup's records. Throws as std::thread does.
std::thread startShieldedThread(std::function<void()> body);

// The name that stands for standard output.
constexpr const char* kStandardOutputName = "-";

// True for "-" and for a device or FIFO that exists: outputs that are streamed into.
bool isStreamOutput(const std::string& path);

// "-" streams into standard output (never a terminal). A device or FIFO that exists is opened
// and streamed into. A regular file, a new name, or
// whatever a chain of symbolic links leads to is written as TARGET.partial-XXXXXX beside the
// target and renamed over it by commit, so the links stay links. While such a temporary file
// exists, any signal that ends the process removes it first.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // abandons what was not committed

  // `command` ("q7 render") starts the note printed when a signal ends the command.
  // On failure returns false with "PATH: problem" in error.
  bool open(const std::string& path, const std::string& command, std::string& error);
  bool streaming() const { return streaming_; }  // no seeking, nothing to rename
  // True when the output is the process's standard output (-o /dev/stdout into a pipe).
  bool isStandardOutput() const;
  int descriptor() const { return fd_; }
  const std::string& path() const { return path_; }  // "standard output" for "-"

  bool write(const void* bytes, size_t size, std::string& error);
  // Starts the storage writes of what the temporary file holds so far, without waiting for
  // them, so that commit's flush finds little left to wait for. Streams are left alone.
  void startWriteback();
  // Flushes a temporary file to storage and renames it over the target; closes a stream.
  bool commit(std::string& error);
  // Closes and removes the temporary file; a stream just ends.
  void abandon();

 private:
  bool openStandardOutput(std::string& error);

  std::string path_;
  std::string target_;  // where the links from path_ lead
  std::string tempPath_;
  int fd_ = -1;
  int slot_ = -1;  // the signal cleanup's record of tempPath_
  bool streaming_ = false;
};

}  // namespace q7
