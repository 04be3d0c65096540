#include "campagna/campaign.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include "base/processors.h"
#include "base/signals.h"
#include "campagna/binary.h"
#include "campagna/executor.h"
#include "campagna/precision.h"
#include "campagna/progress.h"
#include "campagna/results.h"
#include "campagna/rundir.h"
#include "simulator/errore.h"

namespace {

namespace fs = std::filesystem;

// The lock file of a scratch area.
constexpr char kLockName[] = "lock";

// Whether `name` is that of a run directory of a scratch area:
// c<configuration>-s<seed>-XXXXXX, as MakeRunDirectory names them.
bool IsScratchRunName(const std::string& name) {
  size_t i = 0;
  auto digits = [&](bool sign) {
    if (sign && i < name.size() && name[i] == '-') ++i;
    const size_t start = i;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
    return i > start;
  };
  if (name.empty() || name[i++] != 'c' || !digits(false)) return false;
  if (name.compare(i, 2, "-s") != 0) return false;
  i += 2;
  if (!digits(true) || i >= name.size() || name[i++] != '-') return false;
  return name.size() - i == 6 &&
         std::all_of(name.begin() + static_cast<long>(i), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// The scratch area of a campaign: DB.scratch/ beside the database, holding
// the lock file and one directory per run in flight.  It is campagna's own:
// made by it, or found holding only what it makes (its lock, run
// directories holding only run files); anything else there (a symbolic
// link, a user's files) is refused, untouched.  While it is locked, the run
// directories in it were left by a campaign that was killed, and are
// removed.  Emptied and removed when destroyed.
class ScratchArea {
 public:
  explicit ScratchArea(const std::string& database)
      : database_(database), root_(database + ".scratch") {}

  // Makes or checks the area and locks it.  Until it succeeds, the area is
  // left as it is when destroyed.
  Status Lock() {
    for (int attempt = 0;; ++attempt) {
      bool locked = false;
      if (Status s = TryLock(attempt, &locked); !s.ok()) return s;
      if (locked) break;
    }
    // Locked, and checked to hold only what campagna makes: what a killed
    // campaign left goes.
    std::string error;
    for (const fs::path& dir : RunDirectories()) {
      if (!RemoveRunFiles(dir.string(), true, &error)) {
        return Status::Failure(
            Format("cannot remove %s, left by a campaign that was killed: %s",
                   dir.c_str(), error.c_str()));
      }
    }
    locked_ = true;
    return Status();
  }

  ~ScratchArea() {
    if (!locked_) {
      if (lock_ >= 0) close(lock_);
      return;
    }
    std::string error;
    for (const fs::path& dir : RunDirectories())
      RemoveRunFiles(dir.string(), true, &error);
    unlink((root_ / kLockName).c_str());
    close(lock_);
    if (owned_) rmdir(root_.c_str());  // only when nothing else is left in it
  }
  ScratchArea(const ScratchArea&) = delete;
  ScratchArea& operator=(const ScratchArea&) = delete;

  // A new empty directory for a run, in *dir.
  Status MakeRunDirectory(int64_t configuration, int32_t seed, fs::path* dir) {
    std::string pattern =
        (root_ / Format("c%lld-s%ld-XXXXXX", static_cast<long long>(configuration),
                        static_cast<long>(seed)))
            .string();
    if (mkdtemp(pattern.data()) == nullptr) {
      return Status::Failure(Format("cannot make the scratch directory %s: %s",
                                    pattern.c_str(), std::strerror(errno)));
    }
    *dir = pattern;
    return Status();
  }

  // Removes a run directory made by MakeRunDirectory, with the run's files;
  // anything else found in it stays, with the directory.
  static void Remove(const fs::path& dir) {
    std::string error;
    RemoveRunFiles(dir.string(), true, &error);
  }

 private:
  // One attempt at locking the area: *locked when its lock is held.
  Status TryLock(int attempt, bool* locked) {
    if (Status s = CheckOurs(); !s.ok()) return s;
    // A folder that holds campagna's lock is campagna's (a killed
    // campaign left it); an empty one of the user's is used, and left.
    struct stat lock_stat;
    owned_ = lstat((root_ / kLockName).c_str(), &lock_stat) == 0;
    if (mkdir(root_.c_str(), 0755) == 0) {
      owned_ = true;
    } else if (errno != EEXIST) {
      return Status::Failure(Format("cannot make the scratch directory %s: %s",
                                    root_.c_str(), std::strerror(errno)));
    }
    const fs::path lock = root_ / kLockName;
    lock_ = open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (lock_ < 0) {
      // A campaign that just ended may have removed the folder.
      if (errno == ENOENT && attempt < 10) return Status();
      return Status::Failure(
          Format("cannot create the file %s: %s", lock.c_str(), std::strerror(errno)));
    }
    if (flock(lock_, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      close(lock_);
      lock_ = -1;
      if (error == EWOULDBLOCK) {
        return Status::Failure(
            Format("another campagna is already making runs for the database %s (its "
                   "scratch directory is %s)",
                   database_.c_str(), root_.c_str()));
      }
      return Status::Failure(
          Format("cannot lock the file %s: %s", lock.c_str(), std::strerror(error)));
    }
    // The lock counts only if the file is still the one at that name: a
    // campaign that ended removes it after releasing nothing to anyone.
    struct stat held, named;
    if (fstat(lock_, &held) == 0 && lstat(lock.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      *locked = true;
      return Status();
    }
    close(lock_);
    lock_ = -1;
    if (attempt >= 10) {
      return Status::Failure(Format("cannot lock the file %s", lock.c_str()));
    }
    return Status();
  }

  // Refuses, touching nothing, a scratch area that campagna did not make.
  Status CheckOurs() const {
    struct stat st;
    if (lstat(root_.c_str(), &st) != 0) {
      if (errno == ENOENT) return Status();
      return Status::Failure(Format("cannot use the scratch directory %s: %s",
                                    root_.c_str(), std::strerror(errno)));
    }
    std::string cause;
    if (S_ISLNK(st.st_mode)) {
      cause = "it is a symbolic link";
    } else if (!S_ISDIR(st.st_mode)) {
      cause = "it is not a directory";
    } else {
      cause = ForeignContents();
    }
    if (!cause.empty()) {
      return Status::Failure(Format(
          "%s is not a scratch directory of campagna (%s): campagna run keeps its runs "
          "there and removes only what it made itself; move it away, or give the "
          "database another name",
          root_.c_str(), cause.c_str()));
    }
    return Status();
  }

  // What the folder holds that campagna does not make; empty when nothing.
  std::string ForeignContents() const {
    std::string cause;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(root_, ec)) {
      const std::string name = entry.path().filename().string();
      RunDirectoryContents contents;
      std::string why;
      if (name == kLockName) {
        if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) {
          cause = "its lock is not a regular file";
        }
      } else if (!IsScratchRunName(name)) {
        cause = "it holds " + name + ", which campagna does not make";
      } else if (!InspectRunDirectory(entry.path().string(), &contents, &why)) {
        cause = "its " + name + " is not only a run's: " + why;
      }
      if (!cause.empty()) break;
    }
    if (ec && cause.empty()) cause = ec.message();
    return cause;
  }

  // The run directories in the area.
  std::vector<fs::path> RunDirectories() const {
    std::vector<fs::path> dirs;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(root_, ec)) {
      if (IsScratchRunName(entry.path().filename().string()))
        dirs.push_back(entry.path());
    }
    return dirs;
  }

  std::string database_;
  fs::path root_;
  int lock_ = -1;
  bool owned_ = false;   // the folder was made by campagna
  bool locked_ = false;  // Lock succeeded
};

}  // namespace

Launch SimulatorLaunch(const std::string& simulator, const SimulatorCopy& copy,
                       int64_t timeout, int64_t jobs, size_t runs) {
  Launch launch;
  launch.argv.push_back(simulator);
  launch.program_fd = copy.fd();
  launch.time_limit = std::chrono::seconds(timeout);
  // Runs side by side already keep the cores busy: each simulator then runs
  // on one thread, unless the user chose otherwise.
  if (std::min<int64_t>(jobs, static_cast<int64_t>(runs)) > 1 &&
      std::getenv(kThreadsVariable) == nullptr) {
    launch.environment.push_back(std::string(kThreadsVariable) + "=1");
  }
  return launch;
}

void SetRun(Launch* launch, const Configuration& configuration, int32_t seed,
            const fs::path& dir) {
  launch->argv.resize(1);
  for (std::string& arg : configuration.Arguments())
    launch->argv.push_back(std::move(arg));
  launch->argv.push_back("-s");
  launch->argv.push_back(std::to_string(seed));
  launch->directory = dir.string();
}

Status RunProcesses(size_t count, int64_t jobs, Progress* progress,
                    const std::function<Status(size_t, Launch*)>& prepare,
                    const std::function<Status(size_t, FinishedRun&, bool*)>& finish,
                    int* signal) {
  Executor executor;
  Interruption interruption;
  const auto start = std::chrono::steady_clock::now();
  int64_t done = 0;
  int64_t failed = 0;
  auto finished = [&](size_t index, FinishedRun& run) {
    ++done;
    bool ok = false;
    Status status = finish(index, run, &ok);
    if (!ok) ++failed;
    return status;
  };
  int& received = *signal;
  received = 0;
  size_t next = 0;
  std::string error;
  std::vector<ProcessEnd> ended;
  progress->Update(0, 0, 0);
  while (next < count || executor.running() > 0) {
    while (static_cast<int64_t>(executor.running()) < jobs && next < count &&
           (received = interruption.Received()) == 0) {
      Launch launch;
      if (Status s = prepare(next, &launch); !s.ok()) return s;
      if (!executor.Start(static_cast<int64_t>(next), launch, &error)) {
        FinishedRun run;
        run.start_error = error;
        if (Status s = finished(next, run); !s.ok()) return s;
      }
      ++next;
    }
    if (received != 0) break;
    ended.clear();
    // Woken once a second at least, for the progress line or the log.
    const bool go_on = executor.Wait(1000, &ended, &interruption);
    for (ProcessEnd& end : ended) {
      FinishedRun run;
      run.exit_status = end.exit_status;
      run.signal = end.signal;
      run.output = std::move(end.output);
      run.wall_seconds = end.seconds;
      run.timed_out = end.timed_out;
      if (Status s = finished(static_cast<size_t>(end.tag), run); !s.ok()) return s;
    }
    progress->Update(
        done, failed,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!go_on) {
      received = interruption.Received();
      break;
    }
  }
  if (received != 0) executor.KillAll();
  progress->End(
      done, failed,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return Status();
}

Status StoreFinishedRun(Store& store, const FinishedRun& run, const fs::path& dir,
                        bool replace_failed, PutOutcome* outcome, RunRecord* stored) {
  RunRecord record;
  record.configuration = run.configuration;
  record.seed = run.seed;
  record.exit_status = run.exit_status;
  record.signal = run.signal;
  record.wall_seconds = run.wall_seconds;
  record.digest = run.digest;
  record.reason = FailedRunReason(run.start_error, run.timed_out, run.wall_seconds,
                                  run.signal, run.exit_status);
  if (record.reason.empty()) {
    if (std::optional<RunResults> results =
            ReadRunResults(dir, run.settings, run.seed, &record.reason)) {
      record.ok = true;
      record.totals = results->totals;
      record.rounds = std::move(results->rounds);
    }
  }
  if (!record.ok) record.output = run.output;
  Status put = store.Put(record, replace_failed, outcome);
  if (stored != nullptr) *stored = std::move(record);
  return put;
}

int64_t MaxRuns(const CampaignSettings& settings) {
  return settings.max_runs > 0 ? settings.max_runs
                               : std::max(kDefaultMaxRuns, settings.runs);
}

Status CheckCampaign(const CampaignSettings& settings,
                     std::vector<Configuration>* configurations) {
  if (settings.runs < 1) {
    return Status::Usage("--runs wants at least 1 run per configuration");
  }
  if (settings.jobs < 0) {
    return Status::Usage("-j wants at least 1 run at a time");
  }
  if (settings.seed < INT32_MIN || settings.seed > INT32_MAX ||
      settings.seed + settings.runs - 1 > INT32_MAX) {
    return Status::Usage(
        Format("the seeds %lld to %lld are past the 32 bits that the simulator "
               "takes (-2147483648 to 2147483647)",
               static_cast<long long>(settings.seed),
               static_cast<long long>(settings.seed + settings.runs - 1)));
  }
  if (settings.precision < 0 || !std::isfinite(settings.precision)) {
    return Status::Usage(
        "--precision takes a positive fraction of the mean, such as 0.05");
  }
  if (settings.max_runs != 0 && settings.max_runs < settings.runs) {
    return Status::Usage("--max-runs must be at least --runs");
  }
  if (settings.precision > 0 && settings.seed + MaxRuns(settings) - 1 > INT32_MAX) {
    return Status::Usage(
        Format("the seeds up to %lld (--max-runs) are past the simulator's 32 bits",
               static_cast<long long>(settings.seed + MaxRuns(settings) - 1)));
  }
  std::string error;
  std::optional<std::vector<Configuration>> expanded =
      ExpandSweep(settings.options, &error);
  if (!expanded) return Status::Usage(error);
  *configurations = std::move(*expanded);
  return Status();
}

Status CheckSameSimulator(Store& store, const std::string& simulator,
                          const std::string& digest) {
  std::optional<std::string> other;
  if (Status s = store.OtherDigest(digest, &other); !s.ok()) return s;
  if (other) {
    return Status::Failure(
        Format("the database %s holds runs of the simulator with SHA-256 %s, and %s has "
               "SHA-256 %s: the results of two versions of the simulator do not mix (use "
               "another database, or that runs' simulator with --progetto)",
               store.path().c_str(), other->c_str(), simulator.c_str(), digest.c_str()));
  }
  return Status();
}

namespace {

// The runs of `ids` not stored yet (and the failed ones when
// `retry_failed`), seeds first_seed to first_seed + runs[c] - 1 of each: run
// k of every configuration before run k+1 of any, so that an interrupted
// campaign leaves every configuration with about as many runs.
Status Missing(Store& store, const std::vector<int64_t>& ids, int32_t first_seed,
               const std::vector<int32_t>& runs, bool retry_failed,
               std::vector<PlannedRun>* missing) {
  std::vector<std::map<int32_t, bool>> stored;
  for (int64_t id : ids) {
    if (Status s = store.StoredSeeds(id, &stored.emplace_back()); !s.ok()) return s;
  }
  std::vector<PlannedRun>& plan = *missing;
  plan.clear();
  const int32_t most = runs.empty() ? 0 : *std::max_element(runs.begin(), runs.end());
  for (int32_t k = 0; k < most; ++k) {
    for (size_t c = 0; c < ids.size(); ++c) {
      const int32_t seed = first_seed + k;
      const auto it = stored[c].find(seed);
      if (k < runs[c] && (it == stored[c].end() || (!it->second && retry_failed))) {
        plan.push_back({ids[c], c, seed});
      }
    }
  }
  return Status();
}

}  // namespace

Status PlanRuns(Store& store, const std::vector<Configuration>& configurations,
                int32_t first_seed, int32_t runs, bool retry_failed,
                std::vector<int64_t>* ids, std::vector<PlannedRun>* plan) {
  if (Status s = store.Record(configurations, first_seed, runs, ids); !s.ok()) return s;
  return Missing(store, *ids, first_seed, std::vector<int32_t>(ids->size(), runs),
                 retry_failed, plan);
}

namespace {

// Counts the runs of the configurations `ids`, seeds first_seed to
// first_seed + runs - 1, stored as successful (*ok) or failed (*failures),
// or not stored (*missing).
Status CountStored(Store& store, const std::vector<int64_t>& ids, int32_t first_seed,
                   int32_t runs, int64_t* ok, int64_t* failures, int64_t* missing) {
  for (int64_t id : ids) {
    std::map<int32_t, bool> seeds;
    if (Status s = store.StoredSeeds(id, &seeds); !s.ok()) return s;
    for (int32_t k = 0; k < runs; ++k) {
      const auto it = seeds.find(first_seed + k);
      if (it == seeds.end()) {
        ++*missing;
      } else {
        ++*(it->second ? ok : failures);
      }
    }
  }
  return Status();
}

// How many configurations met the precision asked for, and how many stopped
// at the most runs allowed without it.
Status WritePrecisionAccount(Store& store, const std::vector<int64_t>& ids,
                             int32_t first_seed, const std::vector<int32_t>& counts,
                             double precision, int32_t max_runs, std::FILE* out) {
  std::vector<ConfigurationRuns> all;
  if (Status s = CollectRuns(store, &all); !s.ok()) return s;
  std::map<int64_t, const ConfigurationRuns*> by_id;
  for (const ConfigurationRuns& c : all) by_id[c.configuration.id] = &c;
  int64_t met = 0;
  int64_t at_most = 0;
  for (size_t c = 0; c < ids.size(); ++c) {
    std::vector<Totals> runs;
    for (const auto& [seed, totals] : by_id.at(ids[c])->runs) {
      if (seed >= first_seed && int64_t{seed} < int64_t{first_seed} + counts[c]) {
        runs.push_back(totals);
      }
    }
    if (MeetsPrecision(runs, precision)) {
      ++met;
    } else if (counts[c] >= max_runs) {
      ++at_most;
    }
  }
  std::fprintf(
      out,
      "campagna: precision %g met by %lld of %zu configurations; %lld stopped at "
      "--max-runs %d\n",
      precision, static_cast<long long>(met), ids.size(), static_cast<long long>(at_most),
      max_runs);
  return Status();
}

}  // namespace

Status PlanRunsEach(Store& store, const std::vector<Configuration>& configurations,
                    int32_t first_seed, const std::vector<int32_t>& runs,
                    bool retry_failed, std::vector<int64_t>* ids,
                    std::vector<PlannedRun>* plan) {
  ids->clear();
  for (size_t c = 0; c < configurations.size(); ++c) {
    std::vector<int64_t> id;
    if (Status s = store.Record({configurations[c]}, first_seed, runs[c], &id); !s.ok()) {
      return s;
    }
    ids->push_back(id.front());
  }
  return Missing(store, *ids, first_seed, runs, retry_failed, plan);
}

namespace {

// What one command of run works with: the sweep, the private copy of the
// simulator, the scratch area and the database.
struct CampaignRun {
  const CampaignSettings& settings;
  const std::vector<Configuration>& configurations;
  const std::string& simulator;
  const SimulatorCopy& copy;
  ScratchArea& scratch;
  Store& store;
  int64_t jobs = 0;
  int64_t done = 0;  // runs made
};

// Makes the runs of `plan` and stores each as it ends.  *received is the
// signal that stopped them, or 0.
Status RunBatch(CampaignRun& campaign, const std::vector<PlannedRun>& plan,
                ProgressMode progress_mode, std::FILE* err, int* received) {
  const CampaignSettings& settings = campaign.settings;
  Launch launch = SimulatorLaunch(campaign.simulator, campaign.copy, settings.timeout,
                                  campaign.jobs, plan.size());
  Progress progress(err, progress_mode, static_cast<int64_t>(plan.size()));
  std::vector<fs::path> directories(plan.size());
  return RunProcesses(
      plan.size(), campaign.jobs, &progress,
      [&](size_t index, Launch* next) {
        const PlannedRun& planned = plan[index];
        if (Status s = campaign.scratch.MakeRunDirectory(
                planned.configuration, planned.seed, &directories[index]);
            !s.ok()) {
          return s;
        }
        SetRun(&launch, campaign.configurations[planned.index], planned.seed,
               directories[index]);
        *next = launch;
        return Status();
      },
      [&](size_t index, FinishedRun& run, bool* ok) {
        const PlannedRun& planned = plan[index];
        run.configuration = planned.configuration;
        run.settings = campaign.configurations[planned.index];
        run.seed = planned.seed;
        run.digest = campaign.copy.digest();
        RunRecord record;
        PutOutcome outcome;
        if (Status s = StoreFinishedRun(campaign.store, run, directories[index],
                                        settings.retry_failed, &outcome, &record);
            !s.ok()) {
          return s;
        }
        ScratchArea::Remove(directories[index]);
        ++campaign.done;
        *ok = record.ok;
        return Status();
      },
      received);
}

// The account of the whole campaign of this command, stored before or now:
// one line on `out`, and on `err` what to do about failed runs.  Returns the
// exit status in *exit_status.
Status WriteAccount(const CampaignRun& campaign, const std::vector<int64_t>& ids,
                    const std::vector<int32_t>& counts, int received, double seconds,
                    std::FILE* out, std::FILE* err, int* exit_status) {
  const CampaignSettings& settings = campaign.settings;
  const auto first_seed = static_cast<int32_t>(settings.seed);
  int64_t asked = 0;
  int64_t ok = 0;
  int64_t failures = 0;
  int64_t missing = 0;
  for (size_t c = 0; c < ids.size(); ++c) {
    asked += counts[c];
    if (Status s = CountStored(campaign.store, {ids[c]}, first_seed, counts[c], &ok,
                               &failures, &missing);
        !s.ok()) {
      return s;
    }
  }
  const std::string shape = settings.precision > 0
                                ? Format("%zu configurations, %d-%d each", ids.size(),
                                         *std::min_element(counts.begin(), counts.end()),
                                         *std::max_element(counts.begin(), counts.end()))
                                : Format("%zu configurations x %d", ids.size(),
                                         static_cast<int>(settings.runs));
  std::fprintf(
      out,
      "campagna: %s%lld runs (%s): ok %lld, failed %lld, missing "
      "%lld; made now %lld in %s\n",
      received != 0 ? ("interrupted by " + SignalName(received) + "; ").c_str() : "",
      static_cast<long long>(asked), shape.c_str(), static_cast<long long>(ok),
      static_cast<long long>(failures), static_cast<long long>(missing),
      static_cast<long long>(campaign.done), Progress::Duration(seconds).c_str());
  if (settings.precision > 0 && received == 0) {
    if (Status s = WritePrecisionAccount(campaign.store, ids, first_seed, counts,
                                         settings.precision,
                                         static_cast<int32_t>(MaxRuns(settings)), out);
        !s.ok()) {
      return s;
    }
  }
  std::fflush(out);
  if (failures > 0 && received == 0) {
    std::fprintf(err,
                 "campagna: %lld %s: \"campagna status %s\" tells why, --retry-failed "
                 "makes %s again\n",
                 static_cast<long long>(failures),
                 failures == 1 ? "failed run" : "failed runs", settings.database.c_str(),
                 failures == 1 ? "it" : "them");
  }
  if (received != 0) {
    *exit_status = 128 + received;
  } else {
    *exit_status = failures > 0 || missing > 0 ? kCampagnaExitFailure : kCampagnaExitOk;
  }
  return Status();
}

// Records the campaign of `settings` and plans its first batch.
Status Plan(const CampaignSettings& settings,
            const std::vector<Configuration>& configurations, Store& store,
            std::vector<int64_t>* ids, std::vector<int32_t>* counts,
            std::vector<PlannedRun>* plan) {
  const auto first_seed = static_cast<int32_t>(settings.seed);
  const auto runs = static_cast<int32_t>(settings.runs);
  if (Status s = PlanRuns(store, configurations, first_seed, runs, settings.retry_failed,
                          ids, plan);
      !s.ok()) {
    return s;
  }
  counts->assign(ids->size(), runs);
  if (settings.precision <= 0) return Status();
  if (Status s = NextRunCounts(store, *ids, first_seed, runs, settings.precision,
                               static_cast<int32_t>(MaxRuns(settings)), counts);
      !s.ok()) {
    return s;
  }
  return PlanRunsEach(store, configurations, first_seed, *counts, settings.retry_failed,
                      ids, plan);
}

// Makes `plan`, and with --precision batch after batch until no
// configuration asks for more.
Status RunBatches(CampaignRun& campaign, std::vector<PlannedRun> plan,
                  ProgressMode progress_mode, std::FILE* err, std::vector<int64_t>* ids,
                  std::vector<int32_t>* counts, int* received) {
  const CampaignSettings& settings = campaign.settings;
  const auto first_seed = static_cast<int32_t>(settings.seed);
  const auto runs = static_cast<int32_t>(settings.runs);
  *received = 0;
  while (!plan.empty()) {
    if (Status s = RunBatch(campaign, plan, progress_mode, err, received); !s.ok())
      return s;
    if (*received != 0 || settings.precision <= 0) break;
    if (Status s =
            NextRunCounts(campaign.store, *ids, first_seed, runs, settings.precision,
                          static_cast<int32_t>(MaxRuns(settings)), counts);
        !s.ok()) {
      return s;
    }
    // Failed runs are made again only in the batch that asked for them.
    if (Status s = PlanRunsEach(campaign.store, campaign.configurations, first_seed,
                                *counts, false, ids, &plan);
        !s.ok()) {
      return s;
    }
  }
  return Status();
}

}  // namespace

Status RunCampaign(const CampaignSettings& settings, std::FILE* out, std::FILE* err,
                   ProgressMode progress_mode, int* exit_status) {
  std::vector<Configuration> configurations;
  if (Status s = CheckCampaign(settings, &configurations); !s.ok()) return s;
  std::string error;
  const std::string simulator =
      settings.simulator.empty() ? DefaultSimulator() : settings.simulator;
  // Every run executes this copy, whatever becomes of the file meanwhile.
  const std::unique_ptr<SimulatorCopy> copy = SimulatorCopy::Make(simulator, &error);
  if (!copy) return Status::Failure(error);

  // The scratch area is checked before the database is touched.
  ScratchArea scratch(settings.database);
  if (Status s = scratch.Lock(); !s.ok()) return s;
  std::unique_ptr<Store> store;
  if (Status s = Store::Open(settings.database, OpenMode::kCreate, &store); !s.ok())
    return s;
  if (Status s = CheckSameSimulator(*store, simulator, copy->digest()); !s.ok()) return s;
  std::vector<int64_t> ids;
  std::vector<int32_t> counts;
  std::vector<PlannedRun> plan;
  if (Status s = Plan(settings, configurations, *store, &ids, &counts, &plan); !s.ok()) {
    return s;
  }
  CampaignRun campaign{settings, configurations, simulator, *copy, scratch, *store};
  campaign.jobs = settings.jobs == 0 ? AvailableProcessors() : settings.jobs;
  const auto start = std::chrono::steady_clock::now();
  int received = 0;
  if (Status s = RunBatches(campaign, std::move(plan), progress_mode, err, &ids, &counts,
                            &received);
      !s.ok()) {
    return s;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WriteAccount(campaign, ids, counts, received, seconds, out, err, exit_status);
}
