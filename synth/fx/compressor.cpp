// Feed-forward compressor with lookahead, peak or RMS detection, linked or independent sides.
#include "synth/fx/compressor.h"

#include <cstring>

#include "synth/fx/compressor_run.h"

namespace q7 {

using namespace compressor_run;

// The instance clear already zeroed the record, and the first set always comes before the
// first render.
void Compressor::init() {}

void Compressor::set(const float* p) {
  // Unsigned arithmetic: out-of-range selectors must not overflow.
  const uint32_t detector = (toUint(p[0]) - 1u) & 5u;
  mode = static_cast<int32_t>(detector + 2u * toUint(p[1]));
  if (mode != previousMode) {
    previousMode = mode;
    peakLeft = peakRight = 0.0f;
    rmsSumLeft = rmsSumRight = 0.0f;
    std::memset(rmsWindow, 0, sizeof(rmsWindow));
    gainLeft = gainRight = 1.0f;
  }

  lookahead = toInt(p[3] * kFramesPerMs);
  // The ring holds lookahead + 1 frames; anything beyond the ring would read past it.
  if (lookahead < 0) lookahead = 0;
  if (lookahead > kLookaheadFrames - 1) lookahead = kLookaheadFrames - 1;

  const float threshold = 8.0f * thresholdMemo.tenOctaves(p[4] / 128.0f);
  inputGain = 1.0f / threshold;
  const float makeUp = toInt(p[2]) != 0 ? 1.0f : threshold;
  outputGain = makeUp * outputMemo.pow2((p[8] - 64.0f) / 16.0f);
  ratio = p[5] / 128.0f;
  attack = attackMemo.pow2(-12.0f * p[6] / 128.0f);
  release = releaseMemo.pow2(-16.0f * p[7] / 128.0f);
}

int32_t Compressor::kind() const { return mode & (kModeOff | kModeRms | kModeIndependent); }

namespace {

// The loops with the baseline's sixteen vector registers and with AVX-512's thirty-two: two
// compressors' ramps, gains and states do not fit in sixteen, and the spilled ones would take
// their recursions through the stack every frame.
template <typename Detector>
void pairBaseline(Compressor& a, StereoSample* first, Compressor& b, StereoSample* second,
                  int frames) {
  compressTwo<Detector>(a, first, b, second, frames);
}
template <typename Detector>
[[Q7_WIDEST_LANES]] void pairWidest(Compressor& a, StereoSample* first, Compressor& b,
                                    StereoSample* second, int frames) {
  compressTwo<Detector>(a, first, b, second, frames);
}

void aloneBaseline(Compressor& c, StereoSample* buffer, int frames) {
  renderCompressorAfter(c, buffer, frames, [](StereoSample&) {});
}
[[Q7_WIDEST_LANES]] void aloneWidest(Compressor& c, StereoSample* buffer, int frames) {
  renderCompressorAfter(c, buffer, frames, [](StereoSample&) {});
}

template <typename Detector>
void compressPair(Compressor& a, StereoSample* first, Compressor& b, StereoSample* second,
                  int frames) {
  if (laneTier == LaneTier::kWidest) {
    pairWidest<Detector>(a, first, b, second, frames);
  } else {
    pairBaseline<Detector>(a, first, b, second, frames);
  }
}

}  // namespace

void Compressor::render(StereoSample* buffer, int frames) {
  if (laneTier == LaneTier::kWidest) {
    aloneWidest(*this, buffer, frames);
  } else {
    aloneBaseline(*this, buffer, frames);
  }
}

void renderCompressors(Compressor* const* compressors, StereoSample* const* blocks, int count,
                       int frames) {
  // Pairs form within each kind.
  for (int32_t kind = 0; kind < kModeOff; ++kind) {
    inPairs(
        count, [&](int k) { return compressors[k]->kind() == kind; },
        [&](int a, int b) {
          withDetector(kind, [&](auto detector) {
            compressPair<typename decltype(detector)::type>(*compressors[a], blocks[a],
                                                            *compressors[b], blocks[b], frames);
          });
        },
        [&](int a) { compressors[a]->render(blocks[a], frames); });
  }
}

}  // namespace q7
