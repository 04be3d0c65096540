#include "base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/signals.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// How long the pipes of a process that has exited may stay open (held by a
// process that left its group) before they are closed unread.
constexpr auto kPipeGrace = std::chrono::seconds(1);
// Without a pidfd, how often an exit is looked for.
constexpr int kExitPollMs = 50;

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// The path of the program `name` in PATH, as execvp would find it; empty
// when there is none.
std::string FindInPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
  while (true) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

// This process's environment with `changes` ("NAME=VALUE") set over it.
std::vector<std::string> Environment(const std::vector<std::string>& changes) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& change : changes) {
      replaced |= entry.substr(0, entry.find('=')) ==
                  std::string_view(change).substr(0, change.find('='));
    }
    if (!replaced) environment.emplace_back(entry);
  }
  environment.insert(environment.end(), changes.begin(), changes.end());
  return environment;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// In the child: the dispositions and the mask a program expects, whatever
// the parent had blocked or ignored.
void DefaultSignals() {
  struct sigaction defaults;
  std::memset(&defaults, 0, sizeof(defaults));
  defaults.sa_handler = SIG_DFL;
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ, SIGCHLD}) {
    sigaction(s, &defaults, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// In the child, between fork and exec: only async-signal-safe calls.
// Reports errno through `report` and exits when anything fails.
[[noreturn]] void BecomeProgram(const SubprocessCommand& command, const char* program,
                                char* const* argv, char* const* envp, pid_t parent,
                                int out, int err, int report) {
  auto fail = [report]() {
    const int error = errno;
    [[maybe_unused]] ssize_t n = write(report, &error, sizeof(error));
    _exit(127);
  };
  if (command.own_group) setpgid(0, 0);
  // Dies with its parent, even when the parent is killed without warning;
  // a parent already gone before this took effect is seen here.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  if (getppid() != parent) _exit(127);
  if (command.own_group) DefaultSignals();
  if (!command.inherit_streams) {
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) fail();
  }
  if (!command.directory.empty() && chdir(command.directory.c_str()) != 0) fail();
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof(ignore));
  ignore.sa_handler = SIG_IGN;
  for (const auto& [resource, value] : command.limits) {
    if (resource == RLIMIT_FSIZE) sigaction(SIGXFSZ, &ignore, nullptr);
    const rlimit limit = {value, value};
    if (setrlimit(resource, &limit) != 0) fail();
  }
  if (command.program_fd >= 0) {
    // A script read through /dev/fd needs the descriptor after the exec.
    fcntl(command.program_fd, F_SETFD, 0);
    fexecve(command.program_fd, argv, envp);
  } else {
    execve(program, argv, envp);
  }
  fail();
  _exit(127);
}

}  // namespace

struct SubprocessSet::Process {
  int64_t tag = 0;
  pid_t pid = -1;
  int out = -1;    // read end of standard output's pipe; -1 once closed
  int err = -1;    // read end of standard error's own pipe, if any
  int pidfd = -1;  // readable once the process has exited; -1: none
  bool reaped = false;
  int status = 0;
  bool timed_out = false;
  bool keep_group = false;
  bool own_group = true;
  std::string output;
  std::string error_output;
  Clock::time_point start;
  Clock::time_point ended;                     // when reaped
  std::optional<Clock::time_point> deadline;  // the time limit

  // Kills the process with its group; one in its parent's group alone, and
  // only until it is reaped (its id may then name another process).
  void Kill() const {
    if (own_group) {
      kill(-pid, SIGKILL);
    } else if (!reaped) {
      kill(pid, SIGKILL);
    }
  }

  ~Process() {
    CloseFd(&out);
    CloseFd(&err);
    CloseFd(&pidfd);
  }
};

SubprocessSet::SubprocessSet(size_t tail_bytes) : tail_bytes_(tail_bytes) {}

SubprocessSet::~SubprocessSet() { KillAll(); }

std::vector<pid_t> SubprocessSet::pids() const {
  std::vector<pid_t> pids;
  for (const auto& p : processes_) pids.push_back(p->pid);
  return pids;
}

bool SubprocessSet::Start(int64_t tag, const SubprocessCommand& command,
                          std::string* error) {
  assert(!command.argv.empty());
  std::string program = command.argv[0];
  if (command.search_path && command.program_fd < 0) {
    program = FindInPath(program);
    if (program.empty()) {
      *error = std::strerror(ENOENT);
      return false;
    }
  }
  std::vector<std::string> args = command.argv;
  std::vector<char*> argv = Pointers(args);
  std::vector<std::string> environment = Environment(command.environment);
  std::vector<char*> envp = Pointers(environment);

  auto process = std::make_unique<Process>();
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int report[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1], &report[0], &report[1]}) {
      CloseFd(fd);
    }
  };
  const bool piped = !command.inherit_streams;
  if ((piped && pipe2(out, O_CLOEXEC) != 0) ||
      (piped && command.separate_error && pipe2(err, O_CLOEXEC) != 0) ||
      pipe2(report, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    close_all();
    return false;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::strerror(errno);
    close_all();
    return false;
  }
  if (pid == 0) {
    BecomeProgram(command, program.c_str(), argv.data(), envp.data(), parent, out[1],
                  command.separate_error ? err[1] : out[1], report[1]);
  }
  // Both sides set the group, so that it exists whichever runs first.
  if (command.own_group) setpgid(pid, pid);
  CloseFd(&out[1]);
  CloseFd(&err[1]);
  CloseFd(&report[1]);
  int child_error = 0;
  ssize_t n;
  do {
    n = read(report[0], &child_error, sizeof(child_error));
  } while (n < 0 && errno == EINTR);
  CloseFd(&report[0]);
  if (n > 0) {
    // The exec failed: the child has exited.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close_all();
    *error = std::strerror(child_error);
    return false;
  }
  process->tag = tag;
  process->pid = pid;
  process->out = out[0];
  process->err = err[0];
  for (int fd : {process->out, process->err}) {
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  process->keep_group = command.keep_group;
  process->own_group = command.own_group;
  process->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  process->start = Clock::now();
  if (command.time_limit.count() > 0) process->deadline = process->start + command.time_limit;
  processes_.push_back(std::move(process));
  return true;
}

void SubprocessSet::KeepTail(std::string* output) const {
  if (tail_bytes_ > 0 && output->size() > tail_bytes_) {
    output->erase(0, output->size() - tail_bytes_);
  }
}

bool SubprocessSet::Drain(int fd, std::string* sink) const {
  char buffer[65536];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      sink->append(buffer, static_cast<size_t>(n));
      // Trim now and then, not at every read.
      if (tail_bytes_ > 0 && sink->size() > 2 * tail_bytes_ + sizeof(buffer)) {
        KeepTail(sink);
      }
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // EAGAIN: nothing more for now.  Any other error ends the output.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

bool SubprocessSet::Wait(int timeout_ms, std::vector<SubprocessEnd>* ended,
                         const sigset_t* wait_mask) {
  if (processes_.empty()) return true;
  // The wait ends in time for the nearest time limit, pipe grace and, for
  // processes without a pidfd, the next look for their exit.
  const Clock::time_point now = Clock::now();
  std::optional<Clock::time_point> wake;
  if (timeout_ms >= 0) wake = now + std::chrono::milliseconds(timeout_ms);
  auto earliest = [&wake](Clock::time_point t) {
    if (!wake || t < *wake) wake = t;
  };
  std::vector<pollfd> fds;
  for (const auto& p : processes_) {
    for (int fd : {p->out, p->err}) {
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    }
    if (!p->reaped && p->pidfd >= 0) fds.push_back({p->pidfd, POLLIN, 0});
    if (!p->reaped && p->pidfd < 0) earliest(now + std::chrono::milliseconds(kExitPollMs));
    if (!p->reaped && p->deadline && !p->timed_out) earliest(*p->deadline);
    if (p->reaped) earliest(p->ended + kPipeGrace);
  }
  timespec timeout = {0, 0};
  if (wake && *wake > now) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*wake - now);
    timeout.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
    timeout.tv_nsec = static_cast<long>(ns.count() % 1000000000);
  }
  const int rc = ppoll(fds.data(), fds.size(), wake ? &timeout : nullptr, wait_mask);
  const bool interrupted = rc < 0 && errno == EINTR;

  std::vector<std::unique_ptr<Process>> still;
  for (auto& p : processes_) {
    if (p->out >= 0 && !Drain(p->out, &p->output)) CloseFd(&p->out);
    if (p->err >= 0 && !Drain(p->err, &p->error_output)) CloseFd(&p->err);
    const Clock::time_point at = Clock::now();
    if (!p->reaped) {
      pid_t r;
      do {
        r = waitpid(p->pid, &p->status, WNOHANG);
      } while (r < 0 && errno == EINTR);
      if (r == p->pid) {
        p->reaped = true;
        p->ended = at;
        CloseFd(&p->pidfd);
        // What the program left running in its group goes with it.
        if (!p->keep_group && p->own_group) kill(-p->pid, SIGKILL);
      } else if (p->deadline && !p->timed_out && at >= *p->deadline) {
        p->timed_out = true;
        p->Kill();
      }
    }
    if (p->reaped && at >= p->ended + kPipeGrace) {
      CloseFd(&p->out);
      CloseFd(&p->err);
    }
    if (!p->reaped || p->out >= 0 || p->err >= 0) {
      still.push_back(std::move(p));
      continue;
    }
    SubprocessEnd end;
    end.tag = p->tag;
    if (WIFEXITED(p->status)) end.exit_status = WEXITSTATUS(p->status);
    if (WIFSIGNALED(p->status)) end.signal = WTERMSIG(p->status);
    end.timed_out = p->timed_out;
    KeepTail(&p->output);
    KeepTail(&p->error_output);
    end.output = std::move(p->output);
    end.error_output = std::move(p->error_output);
    end.seconds = std::chrono::duration<double>(p->ended - p->start).count();
    ended->push_back(std::move(end));
  }
  processes_ = std::move(still);
  return !interrupted;
}

void SubprocessSet::KillAll() {
  for (auto& p : processes_) {
    p->Kill();
    if (!p->reaped) {
      while (waitpid(p->pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  processes_.clear();
}

bool RunSubprocess(const SubprocessCommand& command, SubprocessEnd* end,
                   std::string* error) {
  SubprocessSet set;
  if (!set.Start(0, command, error)) return false;
  std::vector<SubprocessEnd> ended;
  while (ended.empty()) set.Wait(-1, &ended);
  *end = std::move(ended.front());
  return true;
}

bool RunInChild(const std::function<int()>& body, const std::string& directory,
                int* status, std::string* error) {
  *status = -1;
  const pid_t parent = getpid();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0 || chdir(directory.c_str()) != 0) _exit(127);
    _exit(body());
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) {
      *error = std::strerror(errno);
      return false;
    }
  }
  if (!WIFEXITED(wstatus)) {
    *error = "killed by signal " + SignalName(WTERMSIG(wstatus));
    return false;
  }
  *status = WEXITSTATUS(wstatus);
  return true;
}
