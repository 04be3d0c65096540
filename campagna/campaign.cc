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
#include "campagna/error.h"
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
  explicit ScratchArea(const std::string& database) : root_(database + ".scratch") {
    for (int attempt = 0;; ++attempt) {
      CheckOurs();
      // A folder that holds campagna's lock is campagna's (a killed
      // campaign left it); an empty one of the user's is used, and left.
      struct stat lock_stat;
      owned_ = lstat((root_ / kLockName).c_str(), &lock_stat) == 0;
      if (mkdir(root_.c_str(), 0755) == 0) {
        owned_ = true;
      } else if (errno != EEXIST) {
        throw CampaignError(Format("cannot make the scratch directory %s: %s",
                                   root_.c_str(), std::strerror(errno)));
      }
      const fs::path lock = root_ / kLockName;
      lock_ = open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (lock_ < 0) {
        // A campaign that just ended may have removed the folder.
        if (errno == ENOENT && attempt < 10) continue;
        throw CampaignError(
            Format("cannot create the file %s: %s", lock.c_str(), std::strerror(errno)));
      }
      if (flock(lock_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(lock_);
        lock_ = -1;
        if (error == EWOULDBLOCK) {
          throw CampaignError(
              Format("another campagna is already making runs for the database %s (its "
                     "scratch directory is %s)",
                     database.c_str(), root_.c_str()));
        }
        throw CampaignError(
            Format("cannot lock the file %s: %s", lock.c_str(), std::strerror(error)));
      }
      // The lock counts only if the file is still the one at that name: a
      // campaign that ended removes it after releasing nothing to anyone.
      struct stat held, named;
      if (fstat(lock_, &held) == 0 && lstat(lock.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        break;
      }
      close(lock_);
      lock_ = -1;
      if (attempt >= 10) {
        throw CampaignError(Format("cannot lock the file %s", lock.c_str()));
      }
    }
    // Locked, and checked to hold only what campagna makes: what a killed
    // campaign left goes.
    std::string error;
    for (const fs::path& dir : RunDirectories()) {
      if (!RemoveRunFiles(dir.string(), true, &error)) {
        throw CampaignError(
            Format("cannot remove %s, left by a campaign that was killed: %s",
                   dir.c_str(), error.c_str()));
      }
    }
  }

  ~ScratchArea() {
    std::string error;
    for (const fs::path& dir : RunDirectories())
      RemoveRunFiles(dir.string(), true, &error);
    unlink((root_ / kLockName).c_str());
    close(lock_);
    if (owned_) rmdir(root_.c_str());  // only when nothing else is left in it
  }
  ScratchArea(const ScratchArea&) = delete;
  ScratchArea& operator=(const ScratchArea&) = delete;

  // A new empty directory for a run.
  fs::path MakeRunDirectory(int64_t configuration, int32_t seed) {
    std::string pattern =
        (root_ / Format("c%lld-s%ld-XXXXXX", static_cast<long long>(configuration),
                        static_cast<long>(seed)))
            .string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw CampaignError(Format("cannot make the scratch directory %s: %s",
                                 pattern.c_str(), std::strerror(errno)));
    }
    return pattern;
  }

  // Removes a run directory made by MakeRunDirectory, with the run's files;
  // anything else found in it stays, with the directory.
  static void Remove(const fs::path& dir) {
    std::string error;
    RemoveRunFiles(dir.string(), true, &error);
  }

 private:
  // Refuses, touching nothing, a scratch area that campagna did not make.
  void CheckOurs() const {
    struct stat st;
    if (lstat(root_.c_str(), &st) != 0) {
      if (errno == ENOENT) return;
      throw CampaignError(Format("cannot use the scratch directory %s: %s", root_.c_str(),
                                 std::strerror(errno)));
    }
    std::string cause;
    if (S_ISLNK(st.st_mode)) {
      cause = "it is a symbolic link";
    } else if (!S_ISDIR(st.st_mode)) {
      cause = "it is not a directory";
    } else {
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
    }
    if (!cause.empty()) {
      throw CampaignError(Format(
          "%s is not a scratch directory of campagna (%s): campagna run keeps its runs "
          "there and removes only what it made itself; move it away, or give the "
          "database another name",
          root_.c_str(), cause.c_str()));
    }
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

  fs::path root_;
  int lock_ = -1;
  bool owned_ = false;  // the folder was made by campagna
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

int RunProcesses(size_t count, int64_t jobs, Progress* progress,
                 const std::function<Launch(size_t)>& prepare,
                 const std::function<bool(size_t, FinishedRun&)>& finish) {
  Executor executor;
  Interruption interruption;
  const auto start = std::chrono::steady_clock::now();
  int64_t done = 0;
  int64_t failed = 0;
  auto finished = [&](size_t index, FinishedRun& run) {
    ++done;
    if (!finish(index, run)) ++failed;
  };
  int received = 0;
  size_t next = 0;
  std::string error;
  std::vector<ProcessEnd> ended;
  progress->Update(0, 0, 0);
  while (next < count || executor.running() > 0) {
    while (static_cast<int64_t>(executor.running()) < jobs && next < count &&
           (received = interruption.Received()) == 0) {
      if (!executor.Start(static_cast<int64_t>(next), prepare(next), &error)) {
        FinishedRun run;
        run.start_error = error;
        finished(next, run);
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
      finished(static_cast<size_t>(end.tag), run);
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
  return received;
}

PutOutcome StoreFinishedRun(Store& store, const FinishedRun& run, const fs::path& dir,
                            bool replace_failed, RunRecord* stored) {
  RunRecord record;
  record.configuration = run.configuration;
  record.seed = run.seed;
  record.exit_status = run.exit_status;
  record.signal = run.signal;
  record.wall_seconds = run.wall_seconds;
  record.digest = run.digest;
  if (!run.start_error.empty()) {
    record.reason = "cannot start the simulator: " + run.start_error;
  } else if (run.timed_out) {
    record.reason = Format("timeout: killed after %.0f s", run.wall_seconds);
  } else if (run.signal) {
    record.reason = "the simulator was killed by signal " + SignalName(*run.signal);
  } else if (run.exit_status != 0) {
    record.reason =
        Format("the simulator ended with status %d", run.exit_status.value_or(-1));
  } else if (std::optional<RunResults> results =
                 ReadRunResults(dir, run.settings, run.seed, &record.reason)) {
    record.ok = true;
    record.totals = results->totals;
    record.rounds = std::move(results->rounds);
  }
  if (!record.ok) record.output = run.output;
  PutOutcome outcome;
  ThrowIfFailed(store.Put(record, replace_failed, &outcome));
  if (stored != nullptr) *stored = std::move(record);
  return outcome;
}

int64_t MaxRuns(const CampaignSettings& settings) {
  return settings.max_runs > 0 ? settings.max_runs
                               : std::max(kDefaultMaxRuns, settings.runs);
}

std::vector<Configuration> CheckCampaign(const CampaignSettings& settings) {
  if (settings.runs < 1) {
    throw CampaignError("--runs wants at least 1 run per configuration",
                        kCampagnaExitUsage);
  }
  if (settings.jobs < 0) {
    throw CampaignError("-j wants at least 1 run at a time", kCampagnaExitUsage);
  }
  if (settings.seed < INT32_MIN || settings.seed > INT32_MAX ||
      settings.seed + settings.runs - 1 > INT32_MAX) {
    throw CampaignError(
        Format("the seeds %lld to %lld are past the 32 bits that the simulator "
               "takes (-2147483648 to 2147483647)",
               static_cast<long long>(settings.seed),
               static_cast<long long>(settings.seed + settings.runs - 1)),
        kCampagnaExitUsage);
  }
  if (settings.precision < 0 || !std::isfinite(settings.precision)) {
    throw CampaignError("--precision takes a positive fraction of the mean, such as 0.05",
                        kCampagnaExitUsage);
  }
  if (settings.max_runs != 0 && settings.max_runs < settings.runs) {
    throw CampaignError("--max-runs must be at least --runs", kCampagnaExitUsage);
  }
  if (settings.precision > 0 && settings.seed + MaxRuns(settings) - 1 > INT32_MAX) {
    throw CampaignError(
        Format("the seeds up to %lld (--max-runs) are past the simulator's 32 bits",
               static_cast<long long>(settings.seed + MaxRuns(settings) - 1)),
        kCampagnaExitUsage);
  }
  std::string error;
  std::optional<std::vector<Configuration>> configurations =
      ExpandSweep(settings.options, &error);
  if (!configurations) throw CampaignError(error, kCampagnaExitUsage);
  return std::move(*configurations);
}

void CheckSameSimulator(Store& store, const std::string& simulator,
                        const std::string& digest) {
  std::optional<std::string> other;
  ThrowIfFailed(store.OtherDigest(digest, &other));
  if (other) {
    throw CampaignError(
        Format("the database %s holds runs of the simulator with SHA-256 %s, and %s has "
               "SHA-256 %s: the results of two versions of the simulator do not mix (use "
               "another database, or that runs' simulator with --progetto)",
               store.path().c_str(), other->c_str(), simulator.c_str(), digest.c_str()));
  }
}

namespace {

// The runs of `ids` not stored yet (and the failed ones when
// `retry_failed`), seeds first_seed to first_seed + runs[c] - 1 of each: run
// k of every configuration before run k+1 of any, so that an interrupted
// campaign leaves every configuration with about as many runs.
std::vector<PlannedRun> Missing(Store& store, const std::vector<int64_t>& ids,
                                int32_t first_seed, const std::vector<int32_t>& runs,
                                bool retry_failed) {
  std::vector<std::map<int32_t, bool>> stored;
  for (int64_t id : ids) ThrowIfFailed(store.StoredSeeds(id, &stored.emplace_back()));
  std::vector<PlannedRun> plan;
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
  return plan;
}

}  // namespace

std::vector<PlannedRun> PlanRuns(Store& store,
                                 const std::vector<Configuration>& configurations,
                                 int32_t first_seed, int32_t runs, bool retry_failed,
                                 std::vector<int64_t>* ids) {
  ThrowIfFailed(store.Record(configurations, first_seed, runs, ids));
  return Missing(store, *ids, first_seed, std::vector<int32_t>(ids->size(), runs),
                 retry_failed);
}

namespace {

// Counts the runs of the configurations `ids`, seeds first_seed to
// first_seed + runs - 1, stored as successful (*ok) or failed (*failures),
// or not stored (*missing).
void CountStored(Store& store, const std::vector<int64_t>& ids, int32_t first_seed,
                 int32_t runs, int64_t* ok, int64_t* failures, int64_t* missing) {
  for (int64_t id : ids) {
    std::map<int32_t, bool> seeds;
    ThrowIfFailed(store.StoredSeeds(id, &seeds));
    for (int32_t k = 0; k < runs; ++k) {
      const auto it = seeds.find(first_seed + k);
      if (it == seeds.end()) {
        ++*missing;
      } else {
        ++*(it->second ? ok : failures);
      }
    }
  }
}

// How many configurations met the precision asked for, and how many stopped
// at the most runs allowed without it.
void WritePrecisionAccount(Store& store, const std::vector<int64_t>& ids,
                           int32_t first_seed, const std::vector<int32_t>& counts,
                           double precision, int32_t max_runs, std::FILE* out) {
  std::vector<ConfigurationRuns> all;
  ThrowIfFailed(CollectRuns(store, &all));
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
}

}  // namespace

std::vector<PlannedRun> PlanRunsEach(Store& store,
                                     const std::vector<Configuration>& configurations,
                                     int32_t first_seed, const std::vector<int32_t>& runs,
                                     bool retry_failed, std::vector<int64_t>* ids) {
  ids->clear();
  for (size_t c = 0; c < configurations.size(); ++c) {
    std::vector<int64_t> id;
    ThrowIfFailed(store.Record({configurations[c]}, first_seed, runs[c], &id));
    ids->push_back(id.front());
  }
  return Missing(store, *ids, first_seed, runs, retry_failed);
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

// Makes the runs of `plan` and stores each as it ends.  Returns the signal
// that stopped them, or 0.
int RunBatch(CampaignRun& campaign, const std::vector<PlannedRun>& plan,
             ProgressMode progress_mode, std::FILE* err) {
  const CampaignSettings& settings = campaign.settings;
  Launch launch = SimulatorLaunch(campaign.simulator, campaign.copy, settings.timeout,
                                  campaign.jobs, plan.size());
  Progress progress(err, progress_mode, static_cast<int64_t>(plan.size()));
  std::vector<fs::path> directories(plan.size());
  return RunProcesses(
      plan.size(), campaign.jobs, &progress,
      [&](size_t index) {
        const PlannedRun& planned = plan[index];
        directories[index] =
            campaign.scratch.MakeRunDirectory(planned.configuration, planned.seed);
        SetRun(&launch, campaign.configurations[planned.index], planned.seed,
               directories[index]);
        return launch;
      },
      [&](size_t index, FinishedRun& run) {
        const PlannedRun& planned = plan[index];
        run.configuration = planned.configuration;
        run.settings = campaign.configurations[planned.index];
        run.seed = planned.seed;
        run.digest = campaign.copy.digest();
        RunRecord record;
        StoreFinishedRun(campaign.store, run, directories[index], settings.retry_failed,
                         &record);
        ScratchArea::Remove(directories[index]);
        ++campaign.done;
        return record.ok;
      });
}

// The account of the whole campaign of this command, stored before or now:
// one line on `out`, and on `err` what to do about failed runs.  Returns the
// exit status.
int WriteAccount(const CampaignRun& campaign, const std::vector<int64_t>& ids,
                 const std::vector<int32_t>& counts, int received, double seconds,
                 std::FILE* out, std::FILE* err) {
  const CampaignSettings& settings = campaign.settings;
  const auto first_seed = static_cast<int32_t>(settings.seed);
  int64_t asked = 0;
  int64_t ok = 0;
  int64_t failures = 0;
  int64_t missing = 0;
  for (size_t c = 0; c < ids.size(); ++c) {
    asked += counts[c];
    CountStored(campaign.store, {ids[c]}, first_seed, counts[c], &ok, &failures,
                &missing);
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
    WritePrecisionAccount(campaign.store, ids, first_seed, counts, settings.precision,
                          static_cast<int32_t>(MaxRuns(settings)), out);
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
  if (received != 0) return 128 + received;
  return failures > 0 || missing > 0 ? kCampagnaExitFailure : kCampagnaExitOk;
}

}  // namespace

int RunCampaign(const CampaignSettings& settings, std::FILE* out, std::FILE* err,
                ProgressMode progress_mode) {
  const std::vector<Configuration> configurations = CheckCampaign(settings);
  std::string error;
  const std::string simulator =
      settings.simulator.empty() ? DefaultSimulator() : settings.simulator;
  // Every run executes this copy, whatever becomes of the file meanwhile.
  const std::unique_ptr<SimulatorCopy> copy = SimulatorCopy::Make(simulator, &error);
  if (!copy) throw CampaignError(error);

  // The scratch area is checked before the database is touched.
  ScratchArea scratch(settings.database);
  std::unique_ptr<Store> store;
  ThrowIfFailed(Store::Open(settings.database, OpenMode::kCreate, &store));
  CheckSameSimulator(*store, simulator, copy->digest());
  const auto first_seed = static_cast<int32_t>(settings.seed);
  const auto runs = static_cast<int32_t>(settings.runs);
  const auto max_runs = static_cast<int32_t>(MaxRuns(settings));
  std::vector<int64_t> ids;
  std::vector<PlannedRun> plan =
      PlanRuns(*store, configurations, first_seed, runs, settings.retry_failed, &ids);
  std::vector<int32_t> counts(ids.size(), runs);
  if (settings.precision > 0) {
    ThrowIfFailed(NextRunCounts(*store, ids, first_seed, runs, settings.precision,
                                max_runs, &counts));
    plan = PlanRunsEach(*store, configurations, first_seed, counts, settings.retry_failed,
                        &ids);
  }

  CampaignRun campaign{settings, configurations, simulator, *copy, scratch, *store};
  campaign.jobs = settings.jobs == 0 ? AvailableProcessors() : settings.jobs;
  const auto start = std::chrono::steady_clock::now();
  int received = 0;
  // With --precision, batch after batch until no configuration asks for more.
  while (!plan.empty()) {
    received = RunBatch(campaign, plan, progress_mode, err);
    if (received != 0 || settings.precision <= 0) break;
    ThrowIfFailed(NextRunCounts(*store, ids, first_seed, runs, settings.precision,
                                max_runs, &counts));
    // Failed runs are made again only in the batch that asked for them.
    plan = PlanRunsEach(*store, configurations, first_seed, counts, false, &ids);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WriteAccount(campaign, ids, counts, received, seconds, out, err);
}
