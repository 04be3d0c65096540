// Failures of the campaign tool.  A condition that ends a command travels up
// as a Status (campagna/status.h); the layers not yet returning one throw a
// failed status as CampaignError, which only the top level catches.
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

// Throws a failed `status` as CampaignError.
inline void ThrowIfFailed(const Status& status) {
  if (!status.ok()) throw CampaignError(status.message(), status.exit_status());
}

#endif  // CAMPAGNA_ERROR_H_
