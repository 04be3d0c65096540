// Running the campaign's processes, N at a time, over base/subprocess: each
// in a directory and process group of its own, without a shell, with its
// output collected through a pipe and only its last bytes kept (a
// simulator's progress lines, which can be many, are drained as they come
// and never pile up).  A process dies with campagna, even when campagna is
// killed without warning, and its group is killed at its time limit.
//
// Signals: while an Interruption lives, SIGINT, SIGTERM and SIGHUP are
// blocked except inside Executor::Wait, so that the loop notices them at one
// place and decides what to do with the processes; the processes themselves,
// in their own groups, do not receive the terminal's interrupt.
#ifndef CAMPAGNA_EXECUTOR_H_
#define CAMPAGNA_EXECUTOR_H_

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/subprocess.h"

// A process to start, and how it ended.
using Launch = SubprocessCommand;
using ProcessEnd = SubprocessEnd;

// Blocks SIGINT, SIGTERM and SIGHUP for its lifetime and records the first
// of them that arrives.  At most one lives at a time.
class Interruption {
 public:
  Interruption();
  ~Interruption();
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  // The signal received (also one still pending while blocked), or 0.
  int Received() const;
  // The signal mask to wait under: the one before, with the three let in.
  const sigset_t* wait_mask() const { return &wait_mask_; }

 private:
  sigset_t old_mask_;
  sigset_t wait_mask_;
  struct sigaction old_actions_[3];
};

class Executor {
 public:
  static constexpr size_t kDefaultTail = 4096;

  explicit Executor(size_t tail_bytes = kDefaultTail) : processes_(tail_bytes) {}
  // Kills and reaps the processes still running.
  ~Executor() = default;
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Starts a process.  Returns false with the reason in *error when it could
  // not be started (the program missing or not executable, no directory,
  // no resources).
  bool Start(int64_t tag, const Launch& launch, std::string* error) {
    return processes_.Start(tag, launch, error);
  }

  size_t running() const { return processes_.running(); }
  std::vector<pid_t> pids() const { return processes_.pids(); }

  // Waits up to `timeout_ms` milliseconds (negative: as long as it takes)
  // for output or ends of the running processes, and appends the processes
  // that ended to *ended.  With `interruption`, its signals are let in while
  // waiting; returns false when one has arrived (the processes keep
  // running).  Returns at once when nothing runs.
  bool Wait(int timeout_ms, std::vector<ProcessEnd>* ended,
            const Interruption* interruption = nullptr);

  // Kills every running process with its whole process group and reaps it;
  // nothing of them is reported.
  void KillAll() { processes_.KillAll(); }

 private:
  SubprocessSet processes_;
};

#endif  // CAMPAGNA_EXECUTOR_H_
