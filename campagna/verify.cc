#include "campagna/verify.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/processors.h"
#include "campagna/binary.h"
#include "campagna/campaign.h"
#include "campagna/progress.h"
#include "campagna/results.h"
#include "campagna/rundir.h"
#include "campagna/schemes.h"
#include "campagna/store.h"
#include "simulator/errore.h"

namespace {

namespace fs = std::filesystem;

// The most differences told for one run.
constexpr size_t kMostDifferences = 5;

// verify's scratch directory: made under $TMPDIR, holding only the run
// directories it makes; removed, with the run files in them, when done.
class VerifyScratch {
 public:
  VerifyScratch() = default;
  // Makes the directory; until then the scratch is nowhere.
  Status Make() {
    std::string error;
    root_ = MakeTemporaryDirectory("campagna-verify", &error);
    if (root_.empty()) {
      return Status::Failure("cannot make a scratch directory " + error);
    }
    return Status();
  }
  ~VerifyScratch() {
    if (root_.empty()) return;
    std::string error;
    for (const fs::path& dir : made_) RemoveRunFiles(dir.string(), true, &error);
    rmdir(root_.c_str());  // only when nothing else is left in it
  }
  VerifyScratch(const VerifyScratch&) = delete;
  VerifyScratch& operator=(const VerifyScratch&) = delete;

  // A new empty directory for a run, in *dir.
  Status MakeRunDirectory(int64_t configuration, int32_t seed, fs::path* dir) {
    std::string pattern =
        (root_ / Format("c%lld-s%ld-XXXXXX", static_cast<long long>(configuration),
                        static_cast<long>(seed)))
            .string();
    if (mkdtemp(pattern.data()) == nullptr) {
      return Status::Failure(Format("cannot make a scratch directory %s: %s",
                                    pattern.c_str(), std::strerror(errno)));
    }
    made_.push_back(pattern);
    *dir = pattern;
    return Status();
  }

  // Removes a run directory made above, with the run's files.
  void Remove(const fs::path& dir) {
    std::string error;
    if (RemoveRunFiles(dir.string(), true, &error)) {
      // The entry is dropped only after a successful removal; otherwise it stays in made_ and the
      // destructor tries again. Pass a path that is not itself an element of made_, since
      // std::remove shifts the elements while still comparing against dir.
      made_.erase(std::remove(made_.begin(), made_.end(), dir), made_.end());
    }
  }

 private:
  fs::path root_;
  std::vector<fs::path> made_;
};

// Keeps an absent value distinct from zero in the messages: an empty optional prints as NULL, a
// stored 0 as "0".
std::string Shown(const std::optional<int64_t>& value) {
  return value ? std::to_string(*value) : std::string("NULL");
}

// A figure of a run or of a round under its column name in the store.
using Figures = std::vector<std::pair<std::string, std::optional<int64_t>>>;

// Each scheme's two totals, in the order of the store's columns
// (hsd_total, hsd_balanced_total, ...).
Figures FiguresOf(const RunTotals& totals) {
  const std::vector<std::string> columns = SchemeColumns("", "_total");
  Figures figures;
  for (size_t k = 0; k < kSchemeCount; ++k) {
    figures.emplace_back(columns[2 * k], totals.schemes[k].count);
    figures.emplace_back(columns[2 * k + 1], totals.schemes[k].balanced);
  }
  return figures;
}

// A round's figures but the revoked count, in the order of the store's
// columns: each scheme's two counts (hsd, hsd_balanced, ...), then the
// cover's.
Figures FiguresOf(const RoundRow& round) {
  const std::vector<std::string> columns = SchemeColumns();
  Figures figures;
  for (size_t k = 0; k < kSchemeCount; ++k) {
    figures.emplace_back(columns[2 * k], round.schemes[k].count);
    figures.emplace_back(columns[2 * k + 1], round.schemes[k].balanced);
  }
  figures.emplace_back("cover", round.cover);
  figures.emplace_back("inserted", round.inserted);
  figures.emplace_back("deleted", round.deleted);
  return figures;
}

// The differences between what is stored of a run and what was made again.
std::vector<std::string> Differences(const StoredRun& stored,
                                     const std::vector<RoundRow>& rounds,
                                     const RunResults& made) {
  std::vector<std::string> found;
  const Figures stored_totals = FiguresOf(stored.totals);
  const Figures made_totals = FiguresOf(made.totals);
  for (size_t i = 0; i < stored_totals.size(); ++i) {
    const auto& [name, value] = stored_totals[i];
    if (value != made_totals[i].second) {
      found.push_back(Format("%s stored %s, made again %s", name.c_str(),
                             Shown(value).c_str(), Shown(made_totals[i].second).c_str()));
    }
  }
  if (rounds.size() != made.rounds.size()) {
    found.push_back(
        Format("%zu rounds stored, %zu made again", rounds.size(), made.rounds.size()));
  }
  for (size_t m = 0; m < std::min(rounds.size(), made.rounds.size()); ++m) {
    if (rounds[m].revoked != made.rounds[m].revoked) {
      found.push_back(Format("round %zu: revoked stored %lld, made again %lld", m,
                             static_cast<long long>(rounds[m].revoked),
                             static_cast<long long>(made.rounds[m].revoked)));
    }
    const Figures before = FiguresOf(rounds[m]);
    const Figures after = FiguresOf(made.rounds[m]);
    for (size_t i = 0; i < before.size(); ++i) {
      const auto& [name, value] = before[i];
      if (value != after[i].second) {
        found.push_back(Format("round %zu: %s stored %s, made again %s", m, name.c_str(),
                               Shown(value).c_str(), Shown(after[i].second).c_str()));
      }
    }
  }
  return found;
}

// The simulator that verify runs: the one named by `settings` (or the one
// next to campagna) in its private copy, which must be the build that made
// some of the runs of `store`, in *copy.  Fails otherwise.
Status VerifyingSimulator(const VerifySettings& settings, Store& store,
                          std::string* simulator, std::unique_ptr<SimulatorCopy>* copy) {
  std::vector<std::string> digests;
  if (Status s = store.Digests(&digests); !s.ok()) return s;
  if (digests.empty()) {
    return Status::Failure(
        Format("the database %s has no successful run to verify", store.path().c_str()));
  }
  std::string error;
  *simulator = settings.simulator.empty() ? DefaultSimulator() : settings.simulator;
  *copy = SimulatorCopy::Make(*simulator, &error);
  if (!*copy) return Status::Failure(error);
  if (std::find(digests.begin(), digests.end(), (*copy)->digest()) == digests.end()) {
    return Status::Failure(Format(
        "the runs of %s were made by the simulator with SHA-256 %s, and %s has SHA-256 "
        "%s: verify makes them again with the simulator that made them (--progetto)",
        store.path().c_str(), digests[0].c_str(), simulator->c_str(),
        (*copy)->digest().c_str()));
  }
  return Status();
}

// The runs to make again: the successful runs of the build with `digest`
// (a sample of `sample` of them when 0 < sample < all), in order of
// configuration and seed.  Those without a configuration are told on `out`
// and counted in *unmade.
Status RunsToVerify(Store& store, const std::string& digest, int64_t sample,
                    const std::map<int64_t, StoredConfiguration>& configurations,
                    std::FILE* out, int64_t* unmade, std::vector<StoredRun>* chosen) {
  std::vector<StoredRun>& runs = *chosen;
  runs.clear();
  Status visited = store.ForEachRun([&](const StoredRun& run) {
    if (!run.ok || run.digest != digest) return Status();
    if (configurations.count(run.configuration) == 0) {
      std::fprintf(out,
                   "campagna: the run of configuration %lld with seed %ld: its "
                   "configuration is missing from the database\n",
                   static_cast<long long>(run.configuration),
                   static_cast<long>(run.seed));
      ++*unmade;
      return Status();
    }
    runs.push_back(run);
    return Status();
  });
  if (!visited.ok()) return visited;
  if (sample > 0 && static_cast<size_t>(sample) < runs.size()) {
    std::mt19937_64 random(std::random_device{}());
    std::shuffle(runs.begin(), runs.end(), random);
    runs.resize(static_cast<size_t>(sample));
    std::sort(runs.begin(), runs.end(), [](const StoredRun& a, const StoredRun& b) {
      return std::tie(a.configuration, a.seed) < std::tie(b.configuration, b.seed);
    });
  }
  return Status();
}

// What making the runs again found: for each run, whether it was made and
// its differences (or why it could not be made).
struct Remade {
  // Read together with made at the same index: made with nothing found means agreement, made with
  // entries means differences, not made with entries means the run failed, and not made with
  // nothing found means it never got a result.
  std::vector<std::vector<std::string>> found;
  std::vector<bool> made;
  int received = 0;  // the signal that stopped it, or 0
};

// Makes `runs` again with `copy` of `simulator` and compares each with what
// `store` holds, in *remade_runs.
Status Remake(const VerifySettings& settings, Store& store, const std::string& simulator,
              const SimulatorCopy& copy, const std::vector<StoredRun>& runs,
              std::map<int64_t, StoredConfiguration>& configurations, std::FILE* err,
              ProgressMode progress_mode, Remade* remade_runs) {
  const int64_t jobs = settings.jobs == 0 ? AvailableProcessors() : settings.jobs;
  Launch launch = SimulatorLaunch(simulator, copy, settings.timeout, jobs, runs.size());
  VerifyScratch scratch;
  if (Status s = scratch.Make(); !s.ok()) return s;
  std::vector<fs::path> directories(runs.size());
  Remade& remade = *remade_runs;
  remade.found.resize(runs.size());
  remade.made.assign(runs.size(), false);
  Progress progress(err, progress_mode, static_cast<int64_t>(runs.size()));
  return RunProcesses(
      runs.size(), jobs, &progress,
      [&](size_t index, Launch* next) {
        const StoredRun& run = runs[index];
        if (Status s = scratch.MakeRunDirectory(run.configuration, run.seed,
                                                &directories[index]);
            !s.ok()) {
          return s;
        }
        SetRun(&launch, configurations[run.configuration].settings, run.seed,
               directories[index]);
        *next = launch;
        return Status();
      },
      [&](size_t index, FinishedRun& end, bool* ok) {
        const StoredRun& run = runs[index];
        std::string reason = FailedRunReason(end.start_error, end.timed_out, end.wall_seconds,
                                             end.signal, end.exit_status);
        std::optional<RunResults> results;
        if (reason.empty()) {
          results = ReadRunResults(directories[index],
                                   configurations[run.configuration].settings, run.seed,
                                   &reason);
        }
        scratch.Remove(directories[index]);
        *ok = false;
        if (!results) {
          remade.found[index].push_back("could not be made again: " + reason);
          return Status();
        }
        remade.made[index] = true;
        std::vector<RoundRow> stored;
        if (Status s = store.Rounds(run.configuration, run.seed, &stored); !s.ok())
          return s;
        remade.found[index] = Differences(run, stored, *results);
        *ok = remade.found[index].empty();
        return Status();
      },
      &remade.received);
}

// Tells on `out` the differences of each run and the account of them all;
// returns verify's exit status.
int TellVerification(const std::vector<StoredRun>& runs, const Remade& remade,
                     int64_t unmade, const std::string& digest,
                     std::map<int64_t, StoredConfiguration>& configurations,
                     std::FILE* out) {
  int64_t agree = 0;
  int64_t differ = 0;
  int64_t failed = unmade;
  int64_t done = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    const std::vector<std::string>& found = remade.found[i];
    if (!remade.made[i] && found.empty()) continue;  // not made: interrupted
    ++done;
    if (found.empty()) {
      ++agree;
      continue;
    }
    ++(remade.made[i] ? differ : failed);
    const std::string name =
        Format("%s -s %ld", configurations[runs[i].configuration].options.c_str(),
               static_cast<long>(runs[i].seed));
    for (size_t k = 0; k < std::min(found.size(), kMostDifferences); ++k) {
      std::fprintf(out, "campagna: %s: %s\n", name.c_str(), found[k].c_str());
    }
    if (found.size() > kMostDifferences) {
      std::fprintf(out, "campagna: %s: and %zu more differences\n", name.c_str(),
                   found.size() - kMostDifferences);
    }
  }
  std::fprintf(
      out,
      "campagna: %s%lld of %zu runs made again by the simulator with SHA-256 %s: "
      "%lld agree, %lld differ, %lld could not be made\n",
      remade.received != 0 ? "interrupted; " : "", static_cast<long long>(done),
      runs.size(), digest.c_str(), static_cast<long long>(agree),
      static_cast<long long>(differ), static_cast<long long>(failed));
  if (remade.received != 0) return 128 + remade.received;
  return differ > 0 || failed > 0 ? kCampagnaExitFailure : kCampagnaExitOk;
}

}  // namespace

Status Verify(const VerifySettings& settings, std::FILE* out, std::FILE* err,
              ProgressMode progress_mode, int* exit_status) {
  std::unique_ptr<Store> store;
  if (Status s = Store::Open(settings.database, OpenMode::kReadOnly, &store); !s.ok()) {
    return s;
  }
  std::string simulator;
  std::unique_ptr<SimulatorCopy> copy;
  if (Status s = VerifyingSimulator(settings, *store, &simulator, &copy); !s.ok())
    return s;
  std::map<int64_t, StoredConfiguration> configurations;
  std::vector<StoredConfiguration> stored;
  if (Status s = store->Configurations(&stored); !s.ok()) return s;
  for (StoredConfiguration& c : stored) {
    configurations[c.id] = std::move(c);
  }
  int64_t unmade = 0;  // runs that cannot be made again: no configuration
  std::vector<StoredRun> runs;
  if (Status s = RunsToVerify(*store, copy->digest(), settings.sample, configurations,
                              out, &unmade, &runs);
      !s.ok()) {
    return s;
  }
  Remade remade;
  if (Status s = Remake(settings, *store, simulator, *copy, runs, configurations, err,
                        progress_mode, &remade);
      !s.ok()) {
    return s;
  }
  *exit_status =
      TellVerification(runs, remade, unmade, copy->digest(), configurations, out);
  return Status();
}
