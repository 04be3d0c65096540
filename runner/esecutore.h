// The batch runner: starts the simulator a given number of times with the
// same options in the working directory, keeps each run's summary as
// riassunto.k, and after every run rewrites the per-round integer means, over
// the runs done so far, of the HSD and LKH message counts and of the cover
// sizes (mediahsd.dat, medialkh.dat, mediasub.dat, datimedia.dat).
//
// The runner and the simulator share nothing but the working directory: the
// simulator leaves its per-round result files there (one line per round, a
// count or "-" when a scheme was not due) and the runner reads them back.
//
// The averaging pieces (adding a run's lines to the sums, writing the mean
// files) are free functions over streams, so that other tools can form the
// same means from runs made elsewhere, and so that the reading of result
// files can be driven with arbitrary bytes.
#ifndef RUNNER_ESECUTORE_H_
#define RUNNER_ESECUTORE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Exit statuses of the runner.
inline constexpr int kRunnerExitOk = 0;         // complete batch, or nothing to do
inline constexpr int kRunnerExitFailedRun = 1;  // a run of the simulator failed
inline constexpr int kRunnerExitUsage = 255;    // usage message or allocation failure

// Per-line sums over the runs of a batch, one table per averaged file.
//
// Invariants: entry m of a table is the sum, over the runs added so far, of
// the number on line m (from 0) of that run's file; lines holding no number
// add nothing.  A table grows to the last line that held a number; entries
// past its end count as 0.  A sum that would leave the int64_t range
// sticks at the nearest limit (only malformed files come near it).
struct BatchSums {
  std::vector<int64_t> hsd;     // hsd.dat: entry m is round m
  std::vector<int64_t> lkh;     // lkh.dat: entry m is round m
  std::vector<int64_t> subset;  // nsubset.dat: entry m is HSD re-keying m
};

// Reads a decimal number at the start of `text` as the scanf conversion
// "%ld" does: leading white space skipped, an optional sign, then digits up to
// the first non-digit; whatever follows is ignored.  Returns nullopt when no
// digit follows.  A value outside [lo, hi] is taken as the nearest bound.
// REQUIRES: lo <= hi.
std::optional<int64_t> ScanLong(std::string_view text, int64_t lo = INT64_MIN,
                                int64_t hi = INT64_MAX);

// Number of entries each table starts with for a batch of runs with `n`
// users and batch sizes `rh` (HSD) and `rl` (LKH): max(n/rh, n/rl) + 1, which
// holds every round of a run with the default target.  Batch sizes of 0 or
// less count as 1; the result is never negative.
int64_t TableSize(int32_t n, int32_t rh, int32_t rl);

// Adds `value` to entry `m` of `sums`, growing the table with zero entries
// as needed.
void AddToSum(std::vector<int64_t>& sums, size_t m, int64_t value);

// Adds the lines of one run's file, read from `in` to its end, to `sums`:
// line m adds the number at its start (see ScanLong) to entry m; a line with
// no number ("-") adds nothing.  A last line without its newline counts.
void AddLines(std::istream& in, std::vector<int64_t>& sums);

// Adds the working directory's hsd.dat, lkh.dat and nsubset.dat, each to its
// own table.  A file that does not open is skipped.
void AddRunFiles(BatchSums& sums);

// Writes one mean file's rows to `out`: for each line m of `nrevocati`, read
// from its current position to its end, "%ld %ld\n" with the number on that
// line (0 when it holds none) and entry m of `sums` divided by `runs`,
// truncated toward zero.
// REQUIRES: runs >= 1.
void WriteMeans(std::istream& nrevocati, const std::vector<int64_t>& sums, int64_t runs,
                std::FILE* out);

// Rewrites mediahsd.dat, medialkh.dat and mediasub.dat in the working
// directory, each from its table and from `nrevocati` read again from its
// start, then datimedia.dat with `runs`.  A file that cannot be created is
// skipped.
// REQUIRES: runs >= 1.
void WriteMeanFiles(std::istream& nrevocati, const BatchSums& sums, int64_t runs);

// Starts one run of the simulator with `options` as its arguments (after its
// own name) and waits for it.  Returns true when the run ended with status 0;
// false when it could not be started, ended with another status, or was
// ended by a signal.
using SimulatorLauncher = std::function<bool(const std::vector<std::string>& options)>;

// Starts the program at `program` (a path, used as given: no search, no
// shell) with `options`, and waits for it; it inherits the runner's standard
// streams and environment.  Result as for SimulatorLauncher.
bool SpawnAndWait(const std::string& program, const std::vector<std::string>& options);

// The whole runner on a command line: `argv[0]` numeroesecuzioni [simulator
// options...].  Writes its messages to `out` (flushed before every run, so
// that they precede the simulator's own output) and its result files to the
// working directory; starts each run through `launch`.  Returns the exit
// status (kRunnerExit...).
int RunBatch(int argc, char** argv, std::FILE* out, const SimulatorLauncher& launch);

#endif  // RUNNER_ESECUTORE_H_
