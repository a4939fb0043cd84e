// q7 render's master chain on a thread of its own.
#include "tools/master_thread.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "synth/dsp/fp_mode.h"
#include "tools/output_file.h"
#include "tools/poll_interval.h"

namespace q7 {

namespace {

// Blocks beside those the render is ahead by: the one it renders into and the one it reads
// from, each possibly part-used, and one to spare.
constexpr uint64_t kSpareBlocks = 3;

}  // namespace

// The ring holds aheadFrames rounded up to whole blocks, plus kSpareBlocks. With blockLength 128
// and aheadFrames 1000: ceil(1000/128) = 8, plus 3, gives 11 blocks. That means 11*128 stereo mix
// frames and 2*11*128 send floats.
MasterThread::MasterThread(Synth& synth, uint64_t aheadFrames) : synth_(synth) {
  // The max with 1 keeps the rounding division from dividing by zero if blockLength is 0.
  const uint64_t blockFrames = static_cast<uint64_t>(std::max(1, synth.blockLength()));
  const uint64_t capacity = (aheadFrames + blockFrames - 1) / blockFrames + kSpareBlocks;
  ring_.resize(capacity);
  mixes_.resize(capacity * blockFrames);
  sends_.resize(2 * capacity * blockFrames);
  // Each slot points into the shared buffers. Sends are laid out per block, with reverb at block
  // offset 2k and delay at 2k+1, each blockFrames long.
  for (uint64_t k = 0; k < capacity; ++k) {
    ring_[k].mix = &mixes_[k * blockFrames];
    ring_[k].reverb = &sends_[2 * k * blockFrames];
    ring_[k].delay = &sends_[(2 * k + 1) * blockFrames];
  }
  handOff_.blocks = ring_.data();
  handOff_.capacity = static_cast<uint32_t>(capacity);
  // The unused tail of the synth's current main mix block is copied out, since its frames were
  // produced by the synth's own chain; read() returns them before any ring block.
  const int32_t left = synth.blockFramesLeft;
  if (left > 0) {
    const StereoSample* rest = synth.mainMix + (synth.blockLength() - left);
    before_.assign(rest, rest + left);
  }
  // The render thread's MXCSR is captured here and set on the worker, so the chain computes under
  // the same floating-point mode.
  mxcsr_ = _mm_getcsr();
  try {
    // If the thread cannot start, masterHandOff is never set, so the synth keeps running the chain
    // itself and running() is false.
    worker_ = startShieldedThread([this] { workerLoop(); });
  } catch (const std::system_error&) {
    return;  // the synth keeps its chain
  }
  synth_.masterHandOff = &handOff_;
}

// stopping_ is set under the mutex so the worker's wait predicate sees it. The worker returns only
// once finished_ has caught up with handed_, so blocks already handed over are still rendered
// before the join. The hand-off is cleared only after the join.
MasterThread::~MasterThread() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  worker_.join();
  synth_.masterHandOff = nullptr;
}

void MasterThread::handOver() {
  // The release store pairs with the worker's acquire load of handed_, so the bus data the synth
  // wrote for those blocks is visible to the worker.
  handed_.store(handOff_.taken, std::memory_order_release);
}

// Counts before_, plus every block taken, minus the frames still unused in the synth's current
// block. With before_ 40, taken 3, blockLength 128 and blockFramesLeft 100, that is 40 + 384 - 100
// = 324.
uint64_t MasterThread::framesRendered() const {
  const uint64_t blockFrames = static_cast<uint64_t>(synth_.blockLength());
  return before_.size() + handOff_.taken * blockFrames -
         static_cast<uint64_t>(synth_.blockFramesLeft);
}

bool MasterThread::read(StereoSample* out, uint64_t frames, std::vector<StageFault>& faults) {
  const uint64_t first = std::min<uint64_t>(frames, before_.size() - beforeRead_);
  if (first > 0) {
    std::memcpy(out, before_.data() + beforeRead_, sizeof(StereoSample) * first);
    beforeRead_ += first;
    out += first;
    frames -= first;
  }
  while (frames > 0) {
    // The acquire load pairs with the worker's release store of finished_, letting finished blocks
    // be read without the lock.
    if (finished_.load(std::memory_order_acquire) <= readBlock_) {
      std::unique_lock<std::mutex> lock(mutex_);
      // A block not yet handed over would never finish, so the read returns false instead of
      // waiting.
      if (handed_.load(std::memory_order_relaxed) <= readBlock_) return false;
      // The flag tells the worker that a reader is waiting on done_. Notifying work_ cuts short
      // the worker's poll sleep.
      reading_ = true;
      work_.notify_one();
      done_.wait(lock, [&] { return finished_.load(std::memory_order_relaxed) > readBlock_; });
      reading_ = false;
    }
    const MasterBlock& b = ring_[readBlock_ % ring_.size()];
    // A faulted block is reported only when reading starts at its offset 0, so once per block even
    // across several reads.
    if (readOffset_ == 0 && b.faulted) faults.push_back(StageFault{kMasterStage, b.block});
    const uint64_t n = std::min<uint64_t>(frames, static_cast<uint64_t>(b.frames - readOffset_));
    std::memcpy(out, b.mix + readOffset_, sizeof(StereoSample) * n);
    out += n;
    frames -= n;
    readOffset_ += static_cast<int32_t>(n);
    // A block may hold fewer frames than blockLength, so the move to the next block goes by
    // b.frames.
    if (readOffset_ == b.frames) {
      ++readBlock_;
      readOffset_ = 0;
    }
  }
  return true;
}

void MasterThread::workerLoop() {
  _mm_setcsr(mxcsr_);
  FpModeGuard guard;
  std::unique_lock<std::mutex> lock(mutex_);
  // Looks for blocks rather than being woken for them (see PollInterval); a read wakes it.
  PollInterval poll;
  for (;;) {
    // Wakes at the poll interval or when notified; the predicate skips the sleep when blocks are
    // already waiting or a stop was asked for.
    work_.wait_for(lock, poll.current(), [&] {
      return stopping_ ||
             handed_.load(std::memory_order_relaxed) > finished_.load(std::memory_order_relaxed);
    });
    const uint64_t first = finished_.load(std::memory_order_relaxed);
    const uint64_t end = handed_.load(std::memory_order_acquire);
    // The worker returns on stop only when nothing is pending, so a stop that arrives with blocks
    // pending first renders them.
    if (first == end) {
      if (stopping_) return;
      poll.foundNothing();
      continue;
    }
    poll.found();
    // The lock is dropped while rendering so read() and the destructor are not held up. Blocks
    // from first up to end belong to the worker until finished_ is published.
    lock.unlock();
    for (uint64_t k = first; k < end; ++k) {
      MasterBlock& b = ring_[k % ring_.size()];
      // A false result from render marks the block faulted; read() reports it as a master-stage
      // fault.
      b.faulted = !synth_.master.render(b.reverb, b.delay, b.mix, b.frames, synth_.rate.dcPole);
    }
    lock.lock();
    // The release store pairs with read()'s acquire load, so the mix frames written by render are
    // visible there.
    finished_.store(end, std::memory_order_release);
    if (reading_) done_.notify_one();
  }
}

}  // namespace q7
