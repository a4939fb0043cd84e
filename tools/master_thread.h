// q7 render's master chain on a thread of its own. The synth leaves each block's buses in a
// ring and renders on; this thread runs the chain over the blocks handed over, and the render
// reads the finished frames a few pieces behind, so that neither waits for the other. The
// frames are those the synth gives when it runs the chain itself, bit for bit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "synth/synth.h"

namespace q7 {

class MasterThread {
 public:
  // Takes synth.master over while it runs. The render may get at most `aheadFrames` frames
  // ahead of its reads (the ring holds that and the blocks around it).
  MasterThread(Synth& synth, uint64_t aheadFrames);
  // Stops the thread and gives the chain back to the synth.
  ~MasterThread();
  MasterThread(const MasterThread&) = delete;
  MasterThread& operator=(const MasterThread&) = delete;

  // False when the thread could not start: the synth then keeps its chain.
  bool running() const { return worker_.joinable(); }
  // The blocks rendered so far may go through the chain.
  void handOver();
  // Frames the synth has handed out since the thread took over: every one of them is in the
  // ring (or before it), whether read yet or not.
  uint64_t framesRendered() const;
  // The next `frames` finished frames, waiting for the chain where it is behind. Appends the
  // blocks whose chain output went non-finite (reset and silenced, as the synth does) to
  // `faults`. False, rather than waiting for ever, where the render has not handed over the
  // blocks that hold the frames.
  bool read(StereoSample* out, uint64_t frames, std::vector<StageFault>& faults);

 private:
  void workerLoop();

  Synth& synth_;
  std::vector<MasterBlock> ring_;
  std::vector<StereoSample> mixes_;  // the blocks' buffers
  std::vector<float> sends_;
  MasterHandOff handOff_;
  uint32_t mxcsr_;  // the render thread's floating-point mode, for this one
  // Blocks the render has handed over, and those that went through the chain.
  std::atomic<uint64_t> handed_{0};
  std::atomic<uint64_t> finished_{0};
  // The rest of the block the synth was in when the thread took over (rendered, or skipped
  // into by a seek): it comes first, as it stands.
  std::vector<StereoSample> before_;
  size_t beforeRead_ = 0;
  uint64_t readBlock_ = 0;  // the block the next read starts in, and where in it
  int32_t readOffset_ = 0;
  std::mutex mutex_;
  std::condition_variable work_;  // the thread looks here for blocks, or is woken by a read
  std::condition_variable done_;  // a read waits here for the chain
  bool reading_ = false;  // a read waits for the chain
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace q7
