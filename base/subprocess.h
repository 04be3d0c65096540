// Running other programs and collecting what they write.
//
// Each program starts without a shell (its arguments reach it exactly as
// given), in a directory of its own choosing, in a process group of its own,
// with standard input from /dev/null and standard output and error into a
// pipe (or two).  It is started with fork and exec, so that the child can
// ask, before the program starts, to be killed when its parent dies
// (PR_SET_PDEATHSIG): a SIGKILL of the parent, which no handler sees, still
// ends it.  Its process group is killed whole when it exits (so a
// grandchild that holds the pipe open cannot stall the reader), when its
// time limit passes, and when the set is destroyed or told to kill all.
//
// A program can instead be started as a shell starts a command in the
// foreground (inherit_streams, own_group = false): with this process's
// standard streams, in this process's group, keeping the signals this
// process ignores and blocks.  It still dies with its parent.
//
// One loop waits on every pipe at once (and on a pidfd per process, so an
// exit is seen even while a grandchild keeps the pipe open), keeps the last
// bytes each process wrote, and reaps each process as it ends.
//
// Usage:
//   SubprocessSet set;
//   set.Start(tag, command, &error);
//   std::vector<SubprocessEnd> ended;
//   while (set.running() > 0) set.Wait(-1, &ended);
#ifndef BASE_SUBPROCESS_H_
#define BASE_SUBPROCESS_H_

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A program to start: its command line, where and with what environment.
struct SubprocessCommand {
  std::vector<std::string> argv;  // argv[0]: the program
  std::string directory;          // where it runs; empty: the current directory
  // "NAME=VALUE" entries set in its environment, which is otherwise this
  // process's.
  std::vector<std::string> environment;
  bool search_path = false;  // look argv[0] up in PATH
  // When >= 0, the program run is the file open at this descriptor
  // (fexecve), and argv[0] only names it.  Owned by the caller, who keeps
  // it open while processes start.
  int program_fd = -1;
  // Standard error into a pipe of its own (SubprocessEnd::error_output)
  // instead of standard output's.
  bool separate_error = false;
  // Resource limits (RLIMIT_AS, RLIMIT_FSIZE, ...) set in the child before
  // the program starts.  SIGXFSZ is ignored there, so a write past a file
  // size limit fails (EFBIG) instead of killing the program.
  std::vector<std::pair<int, uint64_t>> limits;
  // Killed with its group after this long; zero: no limit.
  std::chrono::milliseconds time_limit{0};
  // When the program exits, its group is left alone: what it started in the
  // background goes on (a script that starts daemons).  Its pipes are then
  // read until they close, or for a second after its exit at most.
  bool keep_group = false;
  // Standard input, output and error are this process's own, not /dev/null
  // and pipes: the program reads and writes straight where this process
  // does, and SubprocessEnd::output and error_output stay empty
  // (separate_error has no effect).
  bool inherit_streams = false;
  // In a process group of its own, with the signal dispositions and mask a
  // program expects whatever this process ignores or blocks, and killed
  // with its group as said at the top.  false: the program joins this
  // process's job, as a command of a shell does: it stays in this process's
  // group, so that a signal to the group (a terminal's Ctrl-C, SIGINT to
  // the foreground group) reaches both, and it keeps the signals this
  // process ignores (SIGHUP under nohup) and blocks.  Only the program
  // itself, never what it starts, is then killed at its time limit, by
  // KillAll and by the destructor, and nothing is killed when it exits
  // (keep_group has no effect).
  bool own_group = true;
};

// How a process ended.
struct SubprocessEnd {
  int64_t tag = 0;                 // as given to Start
  std::optional<int> exit_status;  // when it exited
  std::optional<int> signal;       // when a signal ended it
  bool timed_out = false;          // killed at its time limit
  std::string output;              // the last bytes of its output (see tail)
  std::string error_output;        // with separate_error: the last of its errors
  double seconds = 0;              // wall time from start to end
};

class SubprocessSet {
 public:
  // Keeps the last `tail_bytes` of each process's output; 0 keeps it all.
  explicit SubprocessSet(size_t tail_bytes = 0);
  // Kills the processes still running, with their groups, and reaps them.
  ~SubprocessSet();
  SubprocessSet(const SubprocessSet&) = delete;
  SubprocessSet& operator=(const SubprocessSet&) = delete;

  // Starts a process.  Returns false with the reason in *error when it
  // could not be started (the program missing or not executable, no such
  // directory, no resources); nothing then runs.
  bool Start(int64_t tag, const SubprocessCommand& command, std::string* error);

  size_t running() const { return processes_.size(); }
  // The process ids of the running processes (each also its group's id,
  // unless started with own_group false).
  std::vector<pid_t> pids() const;

  // Waits up to `timeout_ms` milliseconds (negative: until something
  // happens) for output, ends and time limits, and appends the processes
  // that ended to *ended.  With `wait_mask`, the signal mask is that one
  // while waiting; returns false when a signal interrupted the wait.
  // Returns true at once when nothing runs.
  bool Wait(int timeout_ms, std::vector<SubprocessEnd>* ended,
            const sigset_t* wait_mask = nullptr);

  // Kills every running process with its whole group (only the process,
  // when started with own_group false) and reaps it; nothing of them is
  // reported.
  void KillAll();

 private:
  struct Process;

  // Reads what is ready on `fd` into *sink; false once the pipe has closed.
  bool Drain(int fd, std::string* sink) const;
  void KeepTail(std::string* output) const;

  size_t tail_bytes_;
  std::vector<std::unique_ptr<Process>> processes_;
};

// Runs one command to its end (or its time limit), keeping all it writes.
// Returns false with the reason in *error when it could not be started.
bool RunSubprocess(const SubprocessCommand& command, SubprocessEnd* end,
                   std::string* error);

// Runs `body` in a child process (a copy of this one made by fork), in
// directory `directory`, and waits for it: the child's exit status, which
// is what `body` returns, goes to *status.  Like a program started above,
// the child dies with its parent and has standard input from /dev/null.
// `body` must not return into this process's state (the child leaves by
// _exit when it returns).  Returns false with the reason when the child
// could not be made or was killed (*status is then -1).
// REQUIRES: this process runs one thread (the child may then do anything
// the parent could).
bool RunInChild(const std::function<int()>& body, const std::string& directory,
                int* status, std::string* error);

#endif  // BASE_SUBPROCESS_H_
