/*
 * Turns a signal number into text; sigabbrev_np returns null for unknown numbers.
 */
#include "base/signals.h"

#include <string.h>

std::string SignalName(int signo) {
  const char* abbreviation = sigabbrev_np(signo);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                 : "signal " + std::to_string(signo);
}
