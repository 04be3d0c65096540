// Names of signals for messages: "SIGINT", "SIGKILL", ...
#ifndef BASE_SIGNALS_H_
#define BASE_SIGNALS_H_

#include <string>

// "SIG" and the signal's abbreviation, or "signal N" for a number that has
// none.
std::string SignalName(int signo);

#endif  // BASE_SIGNALS_H_
