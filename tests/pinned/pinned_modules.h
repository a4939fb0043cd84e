// Small song modules, one per feature, whose renders are pinned bit for bit.
#pragma once

#include <string>
#include <vector>

#include "player/module_writer.h"

namespace q7::pinned {

struct PinnedModule {
  std::string name;
  ModuleSource source;
  double seconds;  // how much of it is rendered
};

std::vector<PinnedModule> pinnedModules();

}  // namespace q7::pinned
