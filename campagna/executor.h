// Running many processes at once.  Each process is started with posix_spawn
// (no shell: its arguments reach it exactly as given), in a directory of its
// own and a process group of its own, with standard input from /dev/null and
// standard output and error into one pipe.  One loop waits on all the pipes
// at once, keeps the last bytes each process wrote (a simulator's progress
// lines, which can be many, are drained as they come and never pile up) and
// reaps each process when its pipe closes.
//
// Signals: while an Interruption lives, SIGINT, SIGTERM and SIGHUP are
// blocked except inside Executor::Wait, so that the loop notices them at one
// place and decides what to do with the processes; the processes themselves,
// in their own groups, do not receive the terminal's interrupt.
#ifndef CAMPAGNA_EXECUTOR_H_
#define CAMPAGNA_EXECUTOR_H_

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A process to start: its command line, where and with what environment.
struct Launch {
  std::vector<std::string> argv;  // argv[0]: the program
  std::string directory;          // where it runs; empty: the current directory
  // "NAME=VALUE" entries set in its environment, which is otherwise this
  // process's.
  std::vector<std::string> environment;
  bool search_path = false;  // look argv[0] up in PATH
};

// How a process ended.
struct ProcessEnd {
  int64_t tag = 0;                 // as given to Start
  std::optional<int> exit_status;  // when it exited
  std::optional<int> signal;       // when a signal ended it
  std::string output;              // the last bytes it wrote (at most the tail size)
  double seconds = 0;              // wall time from start to end
};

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

  explicit Executor(size_t tail_bytes = kDefaultTail) : tail_bytes_(tail_bytes) {}
  // Kills and reaps the processes still running.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Starts a process.  Returns false with the reason in *error when it could
  // not be started (the program missing or not executable, no directory,
  // no resources).
  bool Start(int64_t tag, const Launch& launch, std::string* error);

  size_t running() const { return processes_.size(); }

  // Waits up to `timeout_ms` milliseconds (negative: as long as it takes)
  // for output or ends of the running processes, and appends the processes
  // that ended to *ended.  With `interruption`, its signals are let in while
  // waiting; returns false when one has arrived (the processes keep
  // running).  Returns at once when nothing runs.
  bool Wait(int timeout_ms, std::vector<ProcessEnd>* ended,
            const Interruption* interruption = nullptr);

  // Kills every running process with its whole process group and reaps it;
  // nothing of them is reported.
  void KillAll();

 private:
  struct Process {
    int64_t tag;
    pid_t pid;
    int fd;
    std::string output;
    std::chrono::steady_clock::time_point start;
  };

  // Reads what `p` wrote; true when its pipe has closed.
  bool Drain(Process& p);
  void KeepTail(std::string& output) const;

  size_t tail_bytes_;
  std::vector<Process> processes_;
};

// The number of processors this process may run on.
int AvailableProcessors();

#endif  // CAMPAGNA_EXECUTOR_H_
