// Failures of the campaign tool.  A condition that ends a command (a
// database that cannot be written, a simulator that cannot be found) travels
// up as CampaignError with its message and exit status; only the top level
// prints the message and ends the process.
#ifndef CAMPAGNA_ERROR_H_
#define CAMPAGNA_ERROR_H_

#include <stdexcept>
#include <string>

// Exit statuses of campagna.
inline constexpr int kCampagnaExitOk = 0;
inline constexpr int kCampagnaExitFailure = 1;  // any other failure, or failed runs
inline constexpr int kCampagnaExitUsage = 2;    // bad command line

class CampaignError : public std::runtime_error {
 public:
  // `message`: one line, ISO-8859-1, without the program's name and newline.
  explicit CampaignError(const std::string& message, int status = kCampagnaExitFailure)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

#endif  // CAMPAGNA_ERROR_H_
