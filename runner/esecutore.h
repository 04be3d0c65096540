// The batch runner: starts the simulator a given number of times with the
// same options in the working directory, keeps each run's summary as
// riassunto.k, and after every run rewrites the per-round integer means, over
// the runs done so far, of the HSD and LKH message counts and of the cover
// sizes (mediahsd.dat, medialkh.dat, mediasub.dat, datimedia.dat), with
// their spread over the runs (statistiche.dat).  When the options hold a
// seed, -s N, run k draws from the seed N+k, so that a batch is reproducible
// from its command line and any of its runs can be redone alone.
//
// The runner and the simulator share nothing but the working directory: the
// simulator leaves its per-round result files there (one line per round, a
// count or "-" when a scheme was not due) and the runner reads them back.
//
// The averaging pieces (adding a run's lines to the sums, writing the mean
// files) are free functions over streams, so that other tools (media) can
// form the same means from runs made elsewhere, and so that the reading of result
// files can be driven with arbitrary bytes.
#ifndef RUNNER_ESECUTORE_H_
#define RUNNER_ESECUTORE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/schemes.h"
#include "runner/statistiche.h"

// Exit statuses of the runner.
inline constexpr int kRunnerExitOk = 0;         // complete batch, or nothing to do
inline constexpr int kRunnerExitFailedRun = 1;  // a run of the simulator failed, or
                                                // the means could not be written
inline constexpr int kRunnerExitUsage = 255;    // usage message or allocation failure

// Per-line sums over the runs of a batch of one averaged file.
//
// Invariants: entry m of `sums` is the sum, over the runs added so far, of
// the number on line m (from 0) of that run's file; lines holding no number
// add nothing.  The table grows to the last line that held a number; entries
// past its end count as 0.  A sum that would leave the int64_t range
// sticks at the nearest limit (only malformed files come near it).
//
// `squares` holds, entry by entry, the sums of the squares of the same
// numbers (a line holding no number adds nothing there either), which with
// the sums give the spread of the per-run values around their mean.  It
// grows like the sums; entries past its end count as 0.
struct FileSums {
  std::vector<int64_t> sums;
  std::vector<SquareSum> squares;

  friend bool operator==(const FileSums&, const FileSums&) = default;
};

// The sums of a batch: tables[i] those of kAveragedFiles[i]
// (runner/schemes.h), each scheme's count file (entry m: round m), then
// nsubset.dat (entry m: the cover's update m).
struct BatchSums {
  std::array<FileSums, kNumAveraged> tables;
};

// Reads a decimal number at the start of `text` as the scanf conversion
// "%ld" does: leading white space skipped, an optional sign, then digits up to
// the first non-digit; whatever follows is ignored.  Returns nullopt when no
// digit follows.  A value outside [lo, hi] is taken as the nearest bound.
// REQUIRES: lo <= hi.
std::optional<int64_t> ScanLong(std::string_view text, int64_t lo = INT64_MIN,
                                int64_t hi = INT64_MAX);

// Number of entries each table starts with for a batch of runs with `n`
// users and the batch sizes `batches` of the schemes: the largest n/batch,
// plus 1, which holds every round of a run with the default target.  Batch
// sizes of 0 or less count as 1 (as do no batches at all); the result is
// never negative.
int64_t TableSize(int32_t n, const std::vector<int32_t>& batches);

// Adds `value` to entry `m` of `sums`, growing the table with zero entries
// as needed.
void AddToSum(std::vector<int64_t>& sums, size_t m, int64_t value);

// Adds line m (from 0) of one run's file, `line` without its newline: the
// number at its start (see ScanLong) goes to entry m of `sums` and, when
// `squares` is given, its square to entry m of *squares; a line with no
// number ("-") adds nothing.
void AddLine(std::string_view line, size_t m, std::vector<int64_t>& sums,
             std::vector<SquareSum>* squares = nullptr);

// Adds the lines of one run's file, read from `in` to its end, line m as
// AddLine adds it.  A last line without its newline counts.
void AddLines(std::istream& in, std::vector<int64_t>& sums,
              std::vector<SquareSum>* squares = nullptr);

// Adds the working directory's averaged files (kAveragedFiles: hsd.dat,
// lkh.dat, nsubset.dat), each to its own table.  A file that does not open
// is skipped.
void AddRunFiles(BatchSums& sums);

// Writes one mean file's rows to `out`: for each line m of `nrevocati`, read
// from its current position to its end, "%ld %ld\n" with the number on that
// line (0 when it holds none) and entry m of `sums` divided by `runs`,
// truncated toward zero.
// REQUIRES: runs >= 1.
void WriteMeans(std::istream& nrevocati, const std::vector<int64_t>& sums, int64_t runs,
                std::FILE* out);

// kStatisticsHeader, made at compile time from the table of averaged files.
namespace statistics_header {

constexpr char kStart[] = "# nrevocati esecuzioni";
constexpr const char* kFigures[] = {" media_", " dev_", " ic95_"};

constexpr size_t Length(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

// Its bytes with the closing NUL.
constexpr size_t Size() {
  size_t n = Length(kStart) + 2;
  for (const AveragedFile& file : kAveragedFiles) {
    for (const char* figure : kFigures) n += Length(figure) + Length(file.stem);
  }
  return n;
}

struct Text {
  char text[Size()];
};

constexpr Text Make() {
  Text header{};
  size_t n = 0;
  auto put = [&](const char* part) {
    for (size_t i = 0; part[i] != '\0'; ++i) header.text[n++] = part[i];
  };
  put(kStart);
  for (const AveragedFile& file : kAveragedFiles) {
    for (const char* figure : kFigures) {
      put(figure);
      put(file.stem);
    }
  }
  put("\n");
  return header;
}

inline constexpr Text kText = Make();

}  // namespace statistics_header

// The header line of statistiche.dat, which names its columns: for each
// averaged file (kAveragedFiles) in order its mean, deviation and 95%
// half-width, "# nrevocati esecuzioni media_hsd dev_hsd ic95_hsd media_lkh
// dev_lkh ic95_lkh media_sub dev_sub ic95_sub\n".
inline constexpr const auto& kStatisticsHeader = statistics_header::kText.text;

// Decimals of the real numbers of statistiche.dat.
inline constexpr int kStatisticsDecimals = 6;

// Writes the spread of a batch's per-run values to `out`: kStatisticsHeader,
// then for each line m of `nrevocati`, read from its current position to its
// end, the number on that line (0 when it holds none), `runs`, and for each
// table in the order of kAveragedFiles the mean, the sample standard
// deviation and the half-width of the 95% confidence interval of the runs'
// values on line m, separated by blanks.  A run whose file has no number on
// line m counts 0 there, so the mean is entry m of the sums divided by
// `runs`, and truncating it toward zero gives the integer mean of the mean
// files.  The mean is printed with kStatisticsDecimals decimals, truncated
// (never rounded up to the next integer); the deviation (n - 1 in the
// denominator) and the half-width t(0.975, runs - 1) * deviation / sqrt(runs)
// are rounded to as many decimals; both are 0 for a single run.
// REQUIRES: runs >= 1.
void WriteStatistics(std::istream& nrevocati, const BatchSums& sums, int64_t runs,
                     std::FILE* out);

// Rewrites the mean files of kAveragedFiles (mediahsd.dat, medialkh.dat and
// mediasub.dat) in the working directory, each from its table and from
// `nrevocati` read again from its start, then statistiche.dat (see
// WriteStatistics) and datimedia.dat with `runs`.  Each file is replaced
// whole or not at all (AtomicFile): all of them are written out in full
// beside their final names first, then renamed over them in this order,
// datimedia.dat last, so that it never counts more runs than the means hold.
// A write that fails (a full disk) therefore leaves all of them as they
// were; a rename that fails (the name taken by a directory) leaves the files
// before it replaced and the others as they were.  Returns the name of the
// file that could not be written or renamed (the first), or nullopt when all
// were replaced.
// REQUIRES: runs >= 1.
std::optional<std::string> WriteMeanFiles(std::istream& nrevocati, const BatchSums& sums,
                                          int64_t runs);

// The simulator options of run k (from 0) of a batch started with `options`:
// every argument exactly as received, except that the argument after each
// one that is exactly "-s", when it reads as a number N (see ScanLong),
// becomes N+k in decimal.  The runs of a batch thus draw from the seeds N,
// N+1, N+2, ..., and run k can be redone alone, anywhere, with -s N+k.  An
// "-s" whose next argument does not read (or that is the last argument) is
// passed on unchanged, for the simulator to report.  Returns nullopt when
// some N+k falls outside the 32-bit range the simulator accepts for a seed.
// REQUIRES: k >= 0.
std::optional<std::vector<std::string>> OptionsForRun(
    const std::vector<std::string>& options, int64_t k);

// Starts one run of the simulator with `options` as its arguments (after its
// own name) and waits for it.  Returns true when the run ended with status 0;
// false when it could not be started, ended with another status, or was
// ended by a signal.
using SimulatorLauncher = std::function<bool(const std::vector<std::string>& options)>;

// Starts the program at `program` (a path, used as given: no search, no
// shell) with `options`, and waits for it.  It runs as a shell's command
// would (base/subprocess, inherit_streams and own_group false): with the
// runner's standard streams and environment, in the runner's process group
// (a terminal's Ctrl-C stops both), keeping the signals the runner ignores
// (SIGHUP under nohup); and it dies with the runner, even one killed by
// SIGKILL, so that no run goes on writing into the batch's directory.
// Result as for SimulatorLauncher.
bool SpawnAndWait(const std::string& program, const std::vector<std::string>& options);

// The whole runner on a command line: `argv[0]` numeroesecuzioni [simulator
// options...].  Run k gets the options OptionsForRun gives; a batch some of
// whose seeds would leave the 32-bit range is refused before any run, with
// the usage status.  Writes its messages to `out` (flushed before every run, so
// that they precede the simulator's own output) and its result files to the
// working directory; starts each run through `launch`.  A run that fails, or
// mean files that cannot be written after a run (see WriteMeanFiles), end
// the batch with kRunnerExitFailedRun: the summaries of the runs before it
// (and, with the means, that of the run itself) are kept.  Returns the exit
// status (kRunnerExit...).
int RunBatch(int argc, char** argv, std::FILE* out, const SimulatorLauncher& launch);

#endif  // RUNNER_ESECUTORE_H_
