// The fixture the synth tests share: one synth on a small patch map, fed MIDI bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "synth/synth.h"
#include "tests/synth/test_patches.h"

namespace q7::testing {

class SynthFixture : public ::testing::Test {
 protected:
  static constexpr int32_t kRate = 44100;

  // A fresh synth on these patches (programs 0, 1, ...) and the open global settings.
  void start(const std::vector<std::vector<uint8_t>>& patches, int32_t rate = kRate) {
    map = patchMap(patches);
    globals = openGlobals();
    synth = std::make_unique<Synth>();
    synth->init(map.data(), static_cast<uint32_t>(map.size()), rate);
    synth->setGlobalParams(globals.data());
  }
  // The bytes as one batch, the end marker added.
  void midi(std::vector<uint8_t> bytes) {
    bytes.push_back(kEndOfStream);
    synth->handleMidi(bytes.data(), bytes.size());
  }
  // Interleaved stereo output of `frames` frames.
  std::vector<float> render(uint32_t frames) {
    std::vector<float> out(2 * static_cast<size_t>(frames));
    synth->render(out.data(), frames, nullptr, 0);
    return out;
  }
  void block() { render(128); }

  std::vector<uint8_t> map, globals;
  std::unique_ptr<Synth> synth;
};

}  // namespace q7::testing
