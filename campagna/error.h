// The exception of the plot's code.  Everything else below RunCampagna
// returns a Status (campagna/status.h); the plot still throws its failures
// as CampaignError, which only RunCampagna catches and tells like a failed
// status.  Once the plot returns a Status too, this header goes.
#ifndef CAMPAGNA_ERROR_H_
#define CAMPAGNA_ERROR_H_

#include <stdexcept>
#include <string>

#include "campagna/status.h"

class CampaignError : public std::runtime_error {
 public:
  // `message`: one line, ISO-8859-1, without the program's name and newline.
  explicit CampaignError(const std::string& message, int status = kCampagnaExitFailure)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Throws a failed `status` as CampaignError (for the plot, which calls
// functions that return one).
inline void ThrowIfFailed(const Status& status) {
  if (!status.ok()) throw CampaignError(status.message(), status.exit_status());
}

#endif  // CAMPAGNA_ERROR_H_
