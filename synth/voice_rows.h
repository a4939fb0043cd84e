// A voice group's filters and everything after them in one loop over the block's frames.
#pragma once

#include "synth/voice.h"

namespace q7 {

// Voices in one row of the loop: one sixteen-lane vector.
constexpr int kRowVoices = 16;

// What renderVoiceGroup does once the oscillators have run, bit for bit the same: the filters
// in their routing, the parallel mix, the overdrive, the DC filter, the ramp and the panning of
// voices[0..count-1], whose signals are in w[0..count-1], into rows[0..count-1]. Frame by
// frame in one loop, so the stages after the filters run in the wait of the filters'
// recursions instead of in loops of their own.
//
// Runs at the sixteen-lane tier only, and for groups that fit one row of vectors: at most 16
// voices; a filter in at least one of them; no distortion but overdrive; second filters all
// ladders or all state-variable; at most 16 ladder, 32 state-variable, 16 second and 16
// unfiltered signals, and at most four of those vectors in all. Returns false, having done
// nothing, otherwise. scratch holds kFilterLaneScratch floats. The loop reads the signals
// frame by frame as it goes, so neither rows nor scratch may overlap them.
bool renderVoiceRows(Voice* const* voices, const float* const* w, int count,
                     float (*rows)[2 * kMaxBlockFrames], int n, float dcPole, float* scratch);

}  // namespace q7
