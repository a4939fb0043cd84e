// Module file loading: bounded read into memory, then validation with the file named.
#include "tools/module_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace q7 {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string sizeText(size_t bytes) {
  return std::to_string(bytes) + " bytes";
}

}  // namespace

bool readFileBytes(const std::string& path, size_t maxSize, std::vector<uint8_t>& out,
                   std::string& error) {
  out.clear();
  std::FILE* raw = std::fopen(path.c_str(), "rb");
  if (raw == nullptr) {
    error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  std::unique_ptr<std::FILE, FileCloser> file(raw);
  // Read in chunks rather than trusting a size query, so pipes and growing files work and
  // the cap holds whatever the file claims.
  constexpr size_t kChunk = size_t(1) << 16;
  for (;;) {
    const size_t used = out.size();
    if (used > maxSize) {
      error = path + ": file is larger than " + sizeText(maxSize);
      out.clear();
      return false;
    }
    out.resize(used + kChunk);
    const size_t got = std::fread(out.data() + used, 1, kChunk, file.get());
    out.resize(used + got);
    if (got < kChunk) break;
  }
  if (std::ferror(file.get())) {
    error = path + ": read error: " + std::strerror(errno);
    out.clear();
    return false;
  }
  if (out.size() > maxSize) {
    error = path + ": file is larger than " + sizeText(maxSize);
    out.clear();
    return false;
  }
  return true;
}

bool loadModuleFile(const std::string& path, int32_t sampleRate, ModuleFile& out,
                    std::string& error) {
  out.path = path;
  if (!readFileBytes(path, kMaxModuleFileSize, out.bytes, error)) return false;
  ModuleCheck check = checkModule(out.bytes.data(), out.bytes.size(), sampleRate);
  out.summary = std::move(check.summary);
  if (check.problem) {
    error = path + ": invalid module: " + *check.problem;
    return false;
  }
  return true;
}

}  // namespace q7
