// Fatal conditions of the simulator.  A step that must end the run throws
// FatalError with the exact message and exit status; only the top level
// prints the message (on standard output, after anything the steps already
// printed) and, for a usage error, its reason (on standard error), and ends
// the process.  This keeps every path testable in-process.
#ifndef SIMULATOR_ERRORE_H_
#define SIMULATOR_ERRORE_H_

#include <stdexcept>
#include <string>

// Exit statuses of the simulator.
inline constexpr int kExitOk = 0;     // normal end, or -h
inline constexpr int kExitFatal = 1;  // any fatal condition of a run
inline constexpr int kExitUsage = 2;  // bad command line

class FatalError : public std::runtime_error {
 public:
  explicit FatalError(std::string message, int status = kExitFatal,
                      std::string reason = {})
      : std::runtime_error(message),
        message_(std::move(message)),
        status_(status),
        reason_(std::move(reason)) {}
  // The bytes to print, exactly (ISO-8859-1, may be empty).
  const std::string& message() const { return message_; }
  int status() const { return status_; }
  // For a usage error: one line for standard error ("progetto: ...\n") that
  // says which argument was at fault and why, since the usage message itself
  // names no fault.  Empty for every other ending.
  const std::string& reason() const { return reason_; }

 private:
  std::string message_;
  int status_;
  std::string reason_;
};

// printf-style formatting into a std::string, for building fatal messages.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#endif  // SIMULATOR_ERRORE_H_
