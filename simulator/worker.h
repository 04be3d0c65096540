// A second thread for the work of one scheme in a round, run beside the
// other scheme's work on the thread that hands it over.  One job at a time;
// the caller waits for it before touching anything the job touches.
#ifndef SIMULATOR_WORKER_H_
#define SIMULATOR_WORKER_H_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class Worker {
 public:
  // Allocates nothing: the thread starts with the first job.
  Worker() = default;
  // Waits for a job in hand, then ends the thread.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts `job` on the worker's thread (started the first time).  When no
  // thread can be started, runs the job at once on the caller's thread.
  // REQUIRES: no job in hand; job throws nothing.
  void Start(std::function<void()> job);

  // Waits for the job in hand to end; returns at once when there is none.
  void Wait();

 private:
  void Loop();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;  // the job in hand; empty when none
  bool stop_ = false;          // the thread is to end
  std::thread thread_;
};

#endif  // SIMULATOR_WORKER_H_
