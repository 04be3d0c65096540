// Reading back what a run of the simulator left in its directory, with the
// checks that tell a whole run from a damaged one.
//
// A run that ended normally leaves, besides its per-round files, the run
// summary riassunto.dat and the totals totale.dat (both written last).  The
// figures are taken from the per-round files themselves, one line per round
// (nrevocati.dat, and each scheme's count and bil files of campagna/schemes.h:
// hsd.dat, bil_hsd.dat, lkh.dat, bil_lkh.dat; "-" where a scheme was not due)
// and one line per re-keying of the scheme that writes the cover files, HSD
// (nsubset.dat, ins.dat, canc.dat: the k-th line belongs to the round of the
// k-th count in hsd.dat).
// They are whole when:
//   - every file the run's schemes write is there and ends with a newline;
//   - the per-round files have one line per line of nrevocati.dat, each a
//     count or "-", the bil file with "-" exactly where its scheme's file has
//     it, and the per-update files one line per HSD re-keying;
//   - totale.dat holds its two lines per scheme, a scheme's total without
//     balancing is the sum of its file and its total with balancing that
//     plus the sum of its bil file; a scheme the run did not run has 0 and 0;
//   - riassunto.dat is a complete summary (as media reads it) of the layout
//     of the run's schemes, whose columns of nrevocati.dat, hsd.dat, lkh.dat
//     and nsubset.dat agree with the files;
//   - without joins, the last revoked count is the run's target plus the
//     excluded leaves (which count as revoked): the files are this
//     configuration's;
//   - the users drawn in each round (revocati.dat) are as many as the
//     configuration's batches, target and users left allow (with joins, the
//     users admitted between rounds, read off the revoked counts, within the
//     join's bounds), each a user of the group that can be drawn then, none
//     twice, and those of the first round exactly the ones the seed gives
//     through the simulator's seeded source (SeededRandom): the files are
//     this seed's;
//   - riassunto.dat is byte for byte the join of the per-round files that
//     the simulator makes at the end of a run, so every per-round file
//     agrees with it;
//   - when asked (ingest), the first round made again in-process with the
//     run's settings and seed gives the run's first lines: the message
//     counts are this configuration's (fan-out, imbalance), not only its
//     draws.
// Every file is opened as SafeFile opens it: never through a symbolic link,
// a regular file only, without blocking, at most kMaxResultFileBytes.
#ifndef CAMPAGNA_RESULTS_H_
#define CAMPAGNA_RESULTS_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "campagna/store.h"
#include "campagna/sweep.h"

// The largest result file read (riassunto.dat and revocati.dat of a long
// run are the largest; the others are read line by line, a line at most a
// count long).
inline constexpr uint64_t kMaxResultFileBytes = uint64_t{64} << 30;

struct RunResults {
  RunTotals totals;
  std::vector<RoundRow> rounds;
};

// Why a run that did not end normally failed, as the store keeps it: it could
// not start (`start_error` not empty), passed its time limit, was killed by a
// signal or exited with another status than 0.  Empty for a run that exited
// with 0, whose result files then tell whether it succeeded.
std::string FailedRunReason(const std::string& start_error, bool timed_out,
                            double wall_seconds, std::optional<int> signal,
                            std::optional<int> exit_status);

// Reads the results of the run of `configuration` with `seed` from `dir`.
// Returns nullopt with the reason (ISO-8859-1, one line, naming the file) in
// *reason when they are not whole or not that run's (see above).  With
// `replay_first_round`, the first round is also made again and compared.
std::optional<RunResults> ReadRunResults(const std::filesystem::path& dir,
                                         const Configuration& configuration, int32_t seed,
                                         std::string* reason,
                                         bool replay_first_round = false);

#endif  // CAMPAGNA_RESULTS_H_
