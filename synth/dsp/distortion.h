// Twelve-mode distortion: overdrive, clip, bit crusher, decimator and filter modes.
#pragma once

#include <cstdint>

#include "synth/dsp/dc_filter.h"
#include "synth/dsp/filter.h"
#include "synth/dsp/math.h"
#include "synth/dsp/rate.h"
#include "synth/dsp/types.h"

namespace q7 {

struct Distortion {
  int32_t mode = 0;
  float drive = 0.0f;
  float outputScale = 0.0f;
  float bias = 0.0f;
  float crushScale = 0.0f;
  int32_t crushStep = 0;
  int32_t crushMask = 0;
  uint32_t holdPhase = 0;
  uint32_t holdIncrement = 0;
  float heldLeft = 0.0f;
  float heldRight = 0.0f;
  Filter filterLeft;
  Filter filterRight;
  Pow2Memo driveMemo, holdMemo;
  FloatMemo driveAtanMemo;

  void init();
  // P: mode, input gain, parameter 1, parameter 2 (0..128).
  void set(const float* p, const RateConstants& rate);
  void renderMono(float* w, int n);
  void renderStereo(StereoSample* b, int n);
};

// Each distortion on its block, as renderStereo would; those that filter go two at a time,
// both ladders or both state-variable filters, their four filters side by side. With `dc`,
// the level's DC filters then run on the blocks as renderStereoDcLanes would: frame by frame in
// the last filters' loop when there is one, so their recursions overlap.
void renderStereoDistortions(Distortion* const* distortions, StereoSample* const* blocks,
                             int count, int n, const StereoDcJob* dc = nullptr);

}  // namespace q7
