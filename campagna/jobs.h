// A campaign's runs made elsewhere: on the nodes of a Slurm cluster, on
// hosts reached by GNU parallel, or on the local cores by any tool that runs
// command lines.  No process writes the database while the runs go on; each
// run writes its own directory, and the directories are stored afterwards.
//
//   jobs    records the configurations and the runs asked for, as `run` does,
//           and writes one command line per run still missing;
//   one     (what each line runs) makes one run of the simulator in a
//           directory of its own and leaves there its result files, the tail
//           of its output and a metadata file written last;
//   ingest  checks finished run directories as a local run is checked and
//           stores them;
//   slurm   writes the lines to a jobs file and a batch script whose job
//           array runs one line per task.
//
// A line is plain words separated by blanks: splitting it on blanks gives
// the program and its arguments, so it runs the same under a shell, under
// GNU parallel and under the batch script's word splitting.  Paths that
// splitting or a shell would change are refused before anything is written.
//
// The run directory of run k of configuration c is RESULTS/c<id>-s<seed>: a
// line run again overwrites only its own directory.  The metadata file is
// removed first and written last, atomically, so a directory whose run was
// interrupted never looks finished.
#ifndef CAMPAGNA_JOBS_H_
#define CAMPAGNA_JOBS_H_

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "campagna/campaign.h"
#include "campagna/rundir.h"

struct JobSettings {
  CampaignSettings campaign;  // database, options, runs, seed, simulator, retry
  std::string results;        // where the run directories go; empty: DB.runs
  // The program at the head of each line; empty: this campagna's absolute
  // path.  Written as given, for lines run where campagna is elsewhere.
  std::string campagna;
};

// A word that a line may carry: not empty, not starting with '-' or '~', and
// made of letters, digits and _ . / + , = : @ - only.  Anything else (a
// blank, a quote, a dollar, a glob, a percent that Slurm would expand in a
// log name) is refused with a message naming `what` in *error.
bool IsSafeWord(const std::string& word, const std::string& what, std::string* error);

// The lines of the runs still missing, after recording the campaign in the
// database as `run` does (same checks, same digest rule), leaving out those
// whose directory holds a finished run not yet ingested (counted in
// *finished), in *lines.  *results receives the folder of the run
// directories.  Fails with status 2 for a usage error or a path a line
// cannot carry, 1 otherwise.
Status PlanJobs(const JobSettings& settings, std::string* results, int64_t* finished,
                std::vector<std::string>* lines);

// campagna jobs: the lines to `out`, one per missing run; when none is
// missing, says so on `err`.
Status WriteJobs(const JobSettings& settings, std::FILE* out, std::FILE* err);

struct SlurmSettings {
  JobSettings jobs;
  int64_t limit = 0;   // tasks running at once (--array=...%K); 0: no bound
  std::string extra;   // sbatch options of the user's, one #SBATCH line
  std::string script;  // the batch script; empty: DB.sbatch
};

// campagna slurm: writes the jobs file and the batch script (see campagna(1)
// for their places), and tells on `out` what it wrote.  With no run missing
// it writes neither, and says so.
Status WriteSlurm(const SlurmSettings& settings, std::FILE* out, std::FILE* err);

struct OneRunSettings {
  std::string dir;                   // the run directory
  int64_t seed = 0;                  // required
  std::string simulator;             // empty: the progetto next to this program
  std::vector<std::string> options;  // one configuration, no lists
};

// campagna one: makes the run in `settings.dir`.  *exit_status is 0 when the
// simulator ended with status 0, 1 when it failed (the metadata records it
// as failed), 128 + the signal when SIGINT, SIGTERM or SIGHUP stopped it (the
// simulator is killed and no metadata is written).  Fails on a usage error
// (status 2) and when nothing could be run or written (1).
Status RunOne(const OneRunSettings& settings, std::FILE* err, int* exit_status);

struct IngestCounts {
  int64_t stored = 0;   // new runs, failed ones included
  int64_t failed = 0;   // of those, failed runs
  int64_t present = 0;  // already in the database
  int64_t refused = 0;
};

// campagna ingest: stores the run directories `dirs` (or the run
// directories inside a folder given instead) in the database, each checked
// as a local run and stored in one transaction, or refused with a message
// on `err` naming it and the cause.  With `clean`, each directory stored now
// is removed once its transaction is committed (by the rule of rundir.h:
// only run files, never through a link); those already present or refused
// stay.  Tells the counts on `out`, and puts them in *counts.  Fails when the
// database cannot be used (a directory refused is no failure).
Status Ingest(const std::string& database, const std::vector<std::string>& dirs,
              bool clean, std::FILE* out, std::FILE* err, IngestCounts* counts);

#endif  // CAMPAGNA_JOBS_H_
