// Making a campaign's runs: expand the sweep, record the configurations and
// the runs asked for, run the simulator for those not yet stored, N at a
// time, and store each run that ends, whole or as failed.
//
// A run is configuration plus seed: run k (from 0) of every configuration
// uses seed S+k, so every configuration sees the same seeds and any run can
// be redone alone (`progetto OPTIONS -s SEED`).  The same command after an
// interruption makes only the runs still missing; a larger run count adds
// runs; failed runs are made again only when asked.
//
// Each run works in a scratch directory of its own under DB.scratch/ beside
// the database; the directory is removed once the run is stored.  A lock
// file there keeps two campaigns from running on one database at once; what
// an earlier campaign killed without warning left there is removed.
//
// A database holds the results of one simulator build: runs are refused when
// it holds successful runs of a simulator with another SHA-256 digest.
#ifndef CAMPAGNA_CAMPAIGN_H_
#define CAMPAGNA_CAMPAIGN_H_

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "campagna/executor.h"
#include "campagna/progress.h"
#include "campagna/store.h"
#include "campagna/sweep.h"

struct CampaignSettings {
  std::string database;
  std::vector<std::string> options;  // the simulator's options, lists allowed
  int64_t jobs = 0;                  // runs at a time; 0: one per processor
  int64_t runs = 10;                 // runs per configuration
  int64_t seed = 1;                  // seed of run 0
  std::string simulator;             // empty: the progetto next to this program
  bool retry_failed = false;         // make failed runs again
  int64_t timeout = 0;               // seconds a run may last; 0: no limit
  // Runs added a batch at a time until each configuration's intervals are at
  // most `precision` times their means (see precision.h); 0: `runs` runs.
  double precision = 0;
  int64_t max_runs = 0;  // with precision: the most runs; 0: kDefaultMaxRuns
};

// The most runs a configuration gets under --precision: --max-runs, or
// kDefaultMaxRuns (never fewer than --runs).
int64_t MaxRuns(const CampaignSettings& settings);

// The largest -j and --timeout (a year, in seconds) accepted.
inline constexpr int64_t kMaxJobs = 4096;
inline constexpr int64_t kMaxTimeoutSeconds = 86400 * 365;

// The environment variable that bounds the simulator's threads; set to 1 in
// the runs' environment when more than one run goes at a time.
inline constexpr char kThreadsVariable[] = "REKEY_THREADS";

// Runs the campaign of `settings`.  Messages go to `err`, the progress too
// (see Progress for `progress_mode`), and a one-line account of the
// campaign to `out` at the end.  *exit_status is 0 when every run asked for
// is stored and successful, 1 when some are stored as failed, and 128 + the
// signal when SIGINT, SIGTERM or SIGHUP stopped it: no further run is
// started, the runs in flight are killed and nothing of them is stored.
// Fails, with the database unchanged, on a usage error (status 2: the
// options, seeds out of the 32-bit range, counts below 1) and when the
// simulator is missing or not executable, the database cannot be used, or it
// holds results of another simulator build (status 1).
Status RunCampaign(const CampaignSettings& settings, std::FILE* out, std::FILE* err,
                   ProgressMode progress_mode, int* exit_status);

// The pieces of a campaign, for the ways of running it.

// The configurations of the sweep of `settings`, after checking its run
// count, job count and seeds.  Fails with the usage status.
Status CheckCampaign(const CampaignSettings& settings,
                     std::vector<Configuration>* configurations);

// Refuses (status 1, naming both digests) runs of the simulator at
// `simulator` whose SHA-256 is `digest` when `store` holds successful runs
// of another build.
Status CheckSameSimulator(Store& store, const std::string& simulator,
                          const std::string& digest);

// A run to make.
struct PlannedRun {
  int64_t configuration = 0;  // its id in the database
  size_t index = 0;           // its place among the sweep's configurations
  int32_t seed = 0;
};

// PlanRuns with a run count of its own for each configuration.
Status PlanRunsEach(Store& store, const std::vector<Configuration>& configurations,
                    int32_t first_seed, const std::vector<int32_t>& runs,
                    bool retry_failed, std::vector<int64_t>* ids,
                    std::vector<PlannedRun>* plan);

// Records `configurations` and the runs asked for (seeds first_seed to
// first_seed + runs - 1 of each) in `store`, with their ids in *ids, and
// puts in *plan the runs not stored yet, and the failed ones when
// `retry_failed`: run k of every configuration before run k+1 of any.
Status PlanRuns(Store& store, const std::vector<Configuration>& configurations,
                int32_t first_seed, int32_t runs, bool retry_failed,
                std::vector<int64_t>* ids, std::vector<PlannedRun>* plan);

// What is known of a run that ended, besides the files in its directory.
struct FinishedRun {
  int64_t configuration = 0;  // its id in the database
  Configuration settings;
  int32_t seed = 0;
  std::optional<int> exit_status;  // nullopt when a signal ended it or it never started
  std::optional<int> signal;
  std::string start_error;  // why it could not be started, if so
  bool timed_out = false;   // killed at its time limit
  std::string output;       // the tail of its output
  double wall_seconds = 0;
  std::string digest;  // of the simulator that made it
};

class Progress;
class SimulatorCopy;

// The launch of the runs of a command: the copy of the simulator (named by
// `simulator`), killed after `timeout` seconds (0: never), with
// REKEY_THREADS=1 when more than one of `runs` goes at a time (`jobs`) and
// the user has not set it.
Launch SimulatorLaunch(const std::string& simulator, const SimulatorCopy& copy,
                       int64_t timeout, int64_t jobs, size_t runs);

// Sets `launch` to make the run of `configuration` with `seed` in `dir`.
void SetRun(Launch* launch, const Configuration& configuration, int32_t seed,
            const std::filesystem::path& dir);

// Runs `count` processes, at most `jobs` at a time, in order of index:
// `prepare(i, launch)` sets the launch of process i (called just before it
// starts), `finish(i, run, ok)` is told how it ended (run.start_error when it
// could not start; the other fields of `run` are the caller's to fill) and
// sets *ok to whether it succeeded, for `progress`.  SIGINT, SIGTERM and
// SIGHUP stop it: no further process starts, those in flight are killed and
// not reported.  *signal receives that signal, or 0 when every process was
// made.  The first failure of `prepare` or `finish` ends it too, the
// processes in flight killed, and is returned.
Status RunProcesses(size_t count, int64_t jobs, Progress* progress,
                    const std::function<Status(size_t, Launch*)>& prepare,
                    const std::function<Status(size_t, FinishedRun&, bool*)>& finish,
                    int* signal);

// Stores a run that ended, in one transaction.  A run that exited with status
// 0 has its result files in `dir` read and checked (ReadRunResults) and is
// stored with its totals and rounds, or as failed, with the reason, when they
// are not whole; a run that could not start, exited otherwise or was killed
// is stored as failed with its status and output.  A run of that
// configuration and seed already stored is kept unless it failed and
// `replace_failed`.  *outcome tells which; when `stored` is given, it
// receives the record.
Status StoreFinishedRun(Store& store, const FinishedRun& run,
                        const std::filesystem::path& dir, bool replace_failed,
                        PutOutcome* outcome, RunRecord* stored = nullptr);

#endif  // CAMPAGNA_CAMPAIGN_H_
