// Feed-forward compressor with lookahead, peak or RMS detection, linked or independent sides.
#pragma once

#include <cstdint>

#include "synth/dsp/math.h"
#include "synth/dsp/types.h"

namespace q7 {

struct Compressor {
  static constexpr int kLookaheadFrames = 5700;
  static constexpr int kRmsWindow = 8192;

  int32_t mode = 0;  // bit 0 RMS, bit 1 independent sides, bit 2 off
  int32_t previousMode = 0;
  float inputGain = 0.0f;
  float ratio = 0.0f;
  float outputGain = 0.0f;
  float attack = 0.0f;
  float release = 0.0f;
  int32_t lookahead = 0;
  Pow2Memo thresholdMemo, outputMemo, attackMemo, releaseMemo;
  int32_t lookaheadIndex = 0;
  float gainLeft = 0.0f, gainRight = 0.0f;
  float peakLeft = 0.0f, peakRight = 0.0f;
  int32_t rmsIndex = 0;
  float rmsSumLeft = 0.0f, rmsSumRight = 0.0f;
  StereoSample lookaheadRing[kLookaheadFrames];
  StereoSample rmsWindow[kRmsWindow];
  StereoSample levels[kMaxBlockFrames];  // the detector's output for the block being rendered

  void init();
  // P: mode, stereo, auto gain, lookahead, threshold, ratio, attack, release, output gain.
  void set(const float* p);
  // In place, at most kMaxBlockFrames frames.
  void render(StereoSample* buffer, int frames);
  int32_t kind() const;  // the detector and sides, or off
};

// Each compressor on its block, as render would, two of a kind at a time in one pass.
void renderCompressors(Compressor* const* compressors, StereoSample* const* blocks, int count,
                       int frames);

}  // namespace q7
