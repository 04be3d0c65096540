// A second thread for the work of one scheme in a round, run beside the
// other scheme's work on the thread that hands it over.  One job at a time;
// the caller waits for it before touching anything the job touches.
#ifndef SIMULATOR_WORKER_H_
#define SIMULATOR_WORKER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "simulator/tipi.h"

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

// The session-key check of users 0..n-1 of a user array
// (UserArray::FirstAtFault) made chunk by chunk, which the other thread can
// join: each chunk is taken by one thread, and a chunk wholly after a fault
// already found is skipped.  The result is the lowest user at fault, the one
// a single scan from user 0 stops at.  The array must not change meanwhile.
class SharedScan {
 public:
  SharedScan(const UserArray& users, const UserArray::Holding& holding, int32_t n);
  SharedScan(const SharedScan&) = delete;
  SharedScan& operator=(const SharedScan&) = delete;

  // Checks chunks until none is left to take.
  void Help();
  // Helps, then waits for the chunks other threads took; the lowest user at
  // fault, or -1.
  int32_t Finish();

 private:
  const UserArray& users_;
  const UserArray::Holding holding_;
  const int32_t n_;
  const int32_t chunk_;
  const int32_t chunks_;
  std::atomic<int32_t> next_{0};  // the next chunk to take
  std::atomic<int32_t> done_{0};  // chunks checked or skipped
  std::atomic<int32_t> fault_;    // the lowest user at fault found; n_ if none
};

// Where the two threads of a round offer each other the check of their
// scheme's users: the driver's thread runs one scheme's step in front, the
// worker the work of the other's beside it (in progetto, HSD and Classic
// LKH).  The thread whose own work ends first joins the other's check: the
// driver, after its step, waits for the worker's check to be offered (or
// that work to end) and joins it; the worker, at the end of its work, joins
// the driver's check only if it is under way then, and never waits for it
// (its job may run on the driver's thread before the driver's step).
class ScanBoard {
 public:
  enum Side { kFront = 0, kBeside = 1 };

  // Before a round's work begins on either thread.
  void Reset();
  // Runs `scan` on the caller's thread, offered to the other thread
  // meanwhile; returns once no other thread is inside it.
  int32_t Run(Side side, SharedScan& scan);
  // The work of `side` is over for the round: it offers nothing more.
  void Over(Side side);
  // Joins the scan `side` offers.  With `wait`, first waits for one to be
  // offered or for `side`'s work to be over; otherwise joins only a scan
  // offered now.
  void Join(Side side, bool wait);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  SharedScan* offered_[2] = {nullptr, nullptr};
  int helpers_[2] = {0, 0};
  bool over_[2] = {false, false};
};

#endif  // SIMULATOR_WORKER_H_
