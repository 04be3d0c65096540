#include "simulator/worker.h"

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
