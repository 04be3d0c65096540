// Keeping a campaign's database tidy: dropping configurations that are no
// longer wanted, with everything stored of them.
#ifndef CAMPAGNA_MANAGE_H_
#define CAMPAGNA_MANAGE_H_

#include <cstdio>
#include <string>
#include <vector>

// campagna forget DB -- OPTIONS: removes from `database` the configurations
// that the sweep `options` (lists allowed) names, their runs asked for, their
// runs and rounds, in one transaction, and says on `out` how many.  Returns
// 0, or 1 when none of them is stored (nothing is changed).  Throws
// CampaignError: status 2 for a sweep that cannot be read, 1 when the
// database cannot be used.
int ForgetConfigurations(const std::string& database, const std::vector<std::string>& options,
                         std::FILE* out, std::FILE* err);

#endif  // CAMPAGNA_MANAGE_H_
