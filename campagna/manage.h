// Keeping a campaign's database tidy: dropping configurations that are no
// longer wanted, with everything stored of them; merging the databases of
// campaigns run apart.
#ifndef CAMPAGNA_MANAGE_H_
#define CAMPAGNA_MANAGE_H_

#include <cstdio>
#include <string>
#include <vector>

#include "campagna/status.h"

// campagna forget DB -- OPTIONS: removes from `database` the configurations
// that the sweep `options` (lists allowed) names, their runs asked for, their
// runs and rounds, in one transaction, and says on `out` how many.
// *exit_status is 0, or 1 when none of them is stored (nothing is changed).
// Fails with status 2 for a sweep that cannot be read, 1 when the database
// cannot be used.
Status ForgetConfigurations(const std::string& database,
                            const std::vector<std::string>& options, std::FILE* out,
                            std::FILE* err, int* exit_status);

// campagna merge DEST SRC...: adds to `destination` (created when missing)
// the configurations of each database of `sources`, matched by their
// canonical options (their ids differ from one database to another), the
// runs asked for, and the runs with their rounds.  A run of a configuration
// and seed that both hold is left as it is when the results agree (or the
// source's run failed), and replaces a failed one.  Refused, with nothing
// written, when a source holds successful runs of another simulator build
// than the destination's, or a (configuration, seed) whose stored results
// differ from the destination's.  Tells the counts on `out`.  Fails
// (status 1) on a refusal or a database that cannot be used.
Status MergeDatabases(const std::string& destination,
                      const std::vector<std::string>& sources, std::FILE* out);

#endif  // CAMPAGNA_MANAGE_H_
