/*
 * Delivers interrupting signals at one chosen point, the wait for processes. Interruption blocks
 * them and installs a handler that only records the first; Executor::Wait lifts the block while it
 * waits and reports through its result whether one has come.
 */
#include "campagna/executor.h"

#include <cstring>

namespace {

constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

// The first interrupting signal caught; 0 before any.
volatile sig_atomic_t g_received = 0;

void Caught(int signo) {
  if (g_received == 0) g_received = signo;
}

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
    // Only these signals are let in; whatever else the caller had blocked stays blocked during the
    // wait.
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
  // Dispositions go back before the mask, so no signal can reach Caught once unblocked.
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

bool Executor::Wait(int timeout_ms, std::vector<ProcessEnd>* ended,
                    const Interruption* interruption) {
  if (interruption != nullptr && interruption->Received() != 0) return false;
  processes_.Wait(timeout_ms, ended,
                  interruption != nullptr ? interruption->wait_mask() : nullptr);
  // Processes that ended during the wait may be in *ended even when this is false.
  return interruption == nullptr || interruption->Received() == 0;
}
