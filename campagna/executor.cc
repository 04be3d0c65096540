#include "campagna/executor.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace {

constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

// The first interrupting signal caught; 0 before any.
volatile sig_atomic_t g_received = 0;

void Caught(int signo) {
  if (g_received == 0) g_received = signo;
}

// Frees posix_spawn's file actions and attributes however Start leaves.
struct SpawnSettings {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
};

}  // namespace

Interruption::Interruption() {
  g_received = 0;
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int s : kSignals) sigaddset(&blocked, s);
  sigprocmask(SIG_BLOCK, &blocked, &old_mask_);
  wait_mask_ = old_mask_;
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = Caught;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < 3; ++i) {
    sigdelset(&wait_mask_, kSignals[i]);
    sigaction(kSignals[i], &action, &old_actions_[i]);
  }
}

Interruption::~Interruption() {
  // A signal still pending has been seen by Received(): take it, so that it
  // does not strike once the old dispositions are back.
  sigset_t ours;
  sigemptyset(&ours);
  for (int s : kSignals) sigaddset(&ours, s);
  const timespec now = {0, 0};
  while (sigtimedwait(&ours, nullptr, &now) > 0) {
  }
  for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &old_actions_[i], nullptr);
  sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
}

int Interruption::Received() const {
  if (g_received != 0) return g_received;
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  for (int s : kSignals) {
    if (sigismember(&pending, s) == 1) return s;
  }
  return 0;
}

Executor::~Executor() { KillAll(); }

bool Executor::Start(int64_t tag, const Launch& launch, std::string* error) {
  assert(!launch.argv.empty());
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  SpawnSettings settings;
  // The pipe's ends carry FD_CLOEXEC: only the copies made here reach the
  // program, and no other process inherits them.
  posix_spawn_file_actions_addopen(&settings.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&settings.actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&settings.actions, fds[1], 2);
  if (!launch.directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&settings.actions, launch.directory.c_str());
  }
  // Its own process group; the signal mask and the dispositions a program
  // expects, whatever this process has blocked or ignored.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setflags(&settings.attributes, POSIX_SPAWN_SETPGROUP |
                                                     POSIX_SPAWN_SETSIGMASK |
                                                     POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&settings.attributes, 0);
  posix_spawnattr_setsigmask(&settings.attributes, &none);
  posix_spawnattr_setsigdefault(&settings.attributes, &defaults);

  std::vector<char*> argv;
  for (const std::string& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char** envp = environ;
  std::vector<std::string> environment;
  std::vector<char*> env_pointers;
  if (!launch.environment.empty()) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      bool replaced = false;
      for (const std::string& change : launch.environment) {
        const size_t eq = change.find('=');
        replaced |=
            entry.substr(0, entry.find('=')) == std::string_view(change).substr(0, eq);
      }
      if (!replaced) environment.emplace_back(entry);
    }
    environment.insert(environment.end(), launch.environment.begin(),
                       launch.environment.end());
    for (std::string& e : environment) env_pointers.push_back(e.data());
    env_pointers.push_back(nullptr);
    envp = env_pointers.data();
  }

  pid_t pid = 0;
  const int rc = launch.search_path
                     ? posix_spawnp(&pid, argv[0], &settings.actions,
                                    &settings.attributes, argv.data(), envp)
                     : posix_spawn(&pid, argv[0], &settings.actions, &settings.attributes,
                                   argv.data(), envp);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    *error = std::strerror(rc);
    return false;
  }
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  processes_.push_back({tag, pid, fds[0], {}, std::chrono::steady_clock::now()});
  return true;
}

void Executor::KeepTail(std::string& output) const {
  if (output.size() > tail_bytes_) output.erase(0, output.size() - tail_bytes_);
}

bool Executor::Drain(Process& p) {
  char buffer[65536];
  while (true) {
    const ssize_t n = read(p.fd, buffer, sizeof(buffer));
    if (n > 0) {
      p.output.append(buffer, static_cast<size_t>(n));
      // Trim now and then, not at every read.
      if (p.output.size() > 2 * tail_bytes_ + sizeof(buffer)) KeepTail(p.output);
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    // EAGAIN: nothing more for now.  Any other error ends the output.
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

bool Executor::Wait(int timeout_ms, std::vector<ProcessEnd>* ended,
                    const Interruption* interruption) {
  if (interruption != nullptr && interruption->Received() != 0) return false;
  if (processes_.empty()) return true;
  std::vector<pollfd> fds;
  for (const Process& p : processes_) fds.push_back({p.fd, POLLIN, 0});
  timespec timeout;
  timeout.tv_sec = timeout_ms / 1000;
  timeout.tv_nsec = (timeout_ms % 1000) * 1000000L;
  const int rc = ppoll(fds.data(), fds.size(), timeout_ms < 0 ? nullptr : &timeout,
                       interruption != nullptr ? interruption->wait_mask() : nullptr);
  if (rc < 0 && errno != EINTR) return true;
  if (rc > 0) {
    // fds[i] belongs to processes_[i]; ended processes are removed after.
    std::vector<bool> closed(processes_.size(), false);
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) closed[i] = Drain(processes_[i]);
    }
    std::vector<Process> still;
    for (size_t i = 0; i < processes_.size(); ++i) {
      Process& p = processes_[i];
      if (!closed[i]) {
        still.push_back(std::move(p));
        continue;
      }
      close(p.fd);
      int status = 0;
      while (waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
      }
      ProcessEnd end;
      end.tag = p.tag;
      if (WIFEXITED(status)) end.exit_status = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
      KeepTail(p.output);
      end.output = std::move(p.output);
      end.seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - p.start)
              .count();
      ended->push_back(std::move(end));
    }
    processes_ = std::move(still);
  }
  return interruption == nullptr || interruption->Received() == 0;
}

void Executor::KillAll() {
  for (Process& p : processes_) {
    kill(-p.pid, SIGKILL);
    close(p.fd);
    while (waitpid(p.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  processes_.clear();
}

int AvailableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}
