// Reads song module files into memory and validates them for the toolbox commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "player/module_validator.h"

namespace q7 {

constexpr size_t kMaxModuleFileSize = size_t(64) << 20;  // 64 MiB

struct ModuleFile {
  std::string path;
  std::vector<uint8_t> bytes;
  ModuleSummary summary;
};

// Reads the whole file (at most kMaxModuleFileSize bytes) and validates it at sampleRate.
// On failure returns false and sets error to "PATH: problem".
bool loadModuleFile(const std::string& path, int32_t sampleRate, ModuleFile& out,
                    std::string& error);

// Reads the whole file without validating it.
bool readFileBytes(const std::string& path, size_t maxSize, std::vector<uint8_t>& out,
                   std::string& error);

}  // namespace q7
