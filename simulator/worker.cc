#include "simulator/worker.h"

#include <algorithm>
#include <cassert>
#include <utility>

Worker::~Worker() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();  // the thread ends its job in hand first
}

void Worker::Start(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    assert(!job_);
    job_ = std::move(job);
  }
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (...) {
      // No second thread (none allowed, or no memory for one): the job runs
      // here, before the caller's own work, so that a run goes on as it would
      // on one thread.
      std::function<void()> here;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        here.swap(job_);
      }
      here();
      return;
    }
  }
  changed_.notify_all();
}

void Worker::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !job_; });
}

void Worker::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || static_cast<bool>(job_); });
    if (job_) {
      lock.unlock();
      job_();  // the caller touches job_ only once it is empty again
      lock.lock();
      job_ = nullptr;
      changed_.notify_all();
    } else {
      return;
    }
  }
}

// ---- SharedScan --------------------------------------------------------------

namespace {

// Chunks of at least 16,384 users (a megabyte of records), at most 64 of
// them: few enough that taking one costs nothing beside checking it.
int32_t ChunkFor(int32_t n) { return std::max<int32_t>(16384, (n + 63) / 64); }

}  // namespace

SharedScan::SharedScan(const UserArray& users, const UserArray::Holding& holding,
                       int32_t n)
    : users_(users),
      holding_(holding),
      n_(n),
      chunk_(ChunkFor(n)),
      chunks_(static_cast<int32_t>((int64_t{n} + chunk_ - 1) / chunk_)),
      fault_(n) {}

void SharedScan::Help() {
  for (;;) {
    const int32_t k = next_.fetch_add(1, std::memory_order_relaxed);
    if (k >= chunks_) return;
    const int32_t first = static_cast<int32_t>(int64_t{k} * chunk_);
    const int32_t end =
        static_cast<int32_t>(std::min<int64_t>(int64_t{first} + chunk_, n_));
    if (first < fault_.load(std::memory_order_relaxed)) {
      const int32_t fault = users_.FirstAtFault(holding_, first, end);
      if (fault >= 0) {
        int32_t known = fault_.load(std::memory_order_relaxed);
        while (fault < known &&
               !fault_.compare_exchange_weak(known, fault, std::memory_order_relaxed)) {
        }
      }
    }
    if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks_) done_.notify_all();
  }
}

int32_t SharedScan::Finish() {
  Help();
  for (int32_t done = done_.load(std::memory_order_acquire); done < chunks_;
       done = done_.load(std::memory_order_acquire)) {
    done_.wait(done, std::memory_order_acquire);
  }
  const int32_t fault = fault_.load(std::memory_order_relaxed);
  return fault < n_ ? fault : -1;
}

// ---- ScanBoard ---------------------------------------------------------------

void ScanBoard::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  assert(offered_[0] == nullptr && offered_[1] == nullptr);
  over_[0] = over_[1] = false;
}

int32_t ScanBoard::Run(Side side, SharedScan& scan) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    offered_[side] = &scan;
  }
  changed_.notify_all();
  const int32_t fault = scan.Finish();
  std::unique_lock<std::mutex> lock(mutex_);
  offered_[side] = nullptr;
  // A helper may still be inside, finding no chunk left: the scan must
  // outlive it.
  changed_.wait(lock, [&] { return helpers_[side] == 0; });
  return fault;
}

void ScanBoard::Over(Side side) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    over_[side] = true;
  }
  changed_.notify_all();
}

void ScanBoard::Join(Side side, bool wait) {
  SharedScan* scan;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wait) {
      changed_.wait(lock, [&] { return offered_[side] != nullptr || over_[side]; });
    }
    scan = offered_[side];
    if (scan == nullptr) return;
    ++helpers_[side];
  }
  scan->Help();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --helpers_[side];
  }
  changed_.notify_all();
}
