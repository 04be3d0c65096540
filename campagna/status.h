// The outcome of an operation of the campaign tool: ok, or the message of
// the condition that ends the command and the exit status it ends with
// (usage 2 for a bad command line, failure 1 for anything else).
//
// Every function below RunCampagna that can fail returns one (leveldb's
// Status): the caller sees on the page that a call can fail and passes the
// cause up unchanged, and a test reads the message and the status without
// catching anything.  Only RunCampagna prints a failed status ("campagna: "
// and the message, on standard error) and turns it into the exit status.
// A function that fails only for one reason, whose callers need just the
// words, may instead return bool with the words in a `std::string* error`
// (ninja's convention); the caller then decides the exit status.  campagna
// has no exception of its own: RunCampagna catches only what CLI11 and the
// standard library throw.
#ifndef CAMPAGNA_STATUS_H_
#define CAMPAGNA_STATUS_H_

#include <string>
#include <utility>

// Exit statuses of campagna.
inline constexpr int kCampagnaExitOk = 0;
inline constexpr int kCampagnaExitFailure = 1;  // any other failure, or failed runs
inline constexpr int kCampagnaExitUsage = 2;    // bad command line

class [[nodiscard]] Status {
 public:
  // Ok.
  Status() = default;
  // `message`: one line, ISO-8859-1, without the program's name and newline.
  static Status Failure(std::string message) {
    return Status(kCampagnaExitFailure, std::move(message));
  }
  static Status Usage(std::string message) {
    return Status(kCampagnaExitUsage, std::move(message));
  }

  bool ok() const { return exit_status_ == kCampagnaExitOk; }
  // kCampagnaExitOk, kCampagnaExitFailure or kCampagnaExitUsage.
  int exit_status() const { return exit_status_; }
  // Empty when ok.
  const std::string& message() const { return message_; }

 private:
  Status(int exit_status, std::string message)
      : exit_status_(exit_status), message_(std::move(message)) {}

  int exit_status_ = kCampagnaExitOk;
  std::string message_;
};

#endif  // CAMPAGNA_STATUS_H_
