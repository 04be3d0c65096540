#include "campagna/manage.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "campagna/reports.h"
#include "campagna/status.h"
#include "campagna/store.h"
#include "campagna/sweep.h"
#include "simulator/errore.h"

Status ForgetConfigurations(const std::string& database,
                            const std::vector<std::string>& options, std::FILE* out,
                            std::FILE* err, int* exit_status) {
  std::string error;
  const std::optional<std::vector<Configuration>> configurations =
      ExpandSweep(options, &error);
  if (!configurations) return Status::Usage(error);
  std::unique_ptr<Store> store;
  if (Status s = Store::Open(database, OpenMode::kExisting, &store); !s.ok()) return s;
  std::vector<int64_t> ids;
  for (const Configuration& c : *configurations) {
    std::optional<int64_t> id;
    if (Status s = store->FindConfiguration(c.Options(), &id); !s.ok()) return s;
    if (id) ids.push_back(*id);
  }
  if (ids.empty()) {
    std::fprintf(err, "campagna: no configuration of %s matches those options\n",
                 database.c_str());
    *exit_status = kCampagnaExitFailure;
    return Status();
  }
  int64_t runs = 0;
  if (Status s = store->Forget(ids, &runs); !s.ok()) return s;
  std::fprintf(out, "campagna: forgot %zu %s and %lld %s\n", ids.size(),
               ids.size() == 1 ? "configuration" : "configurations",
               static_cast<long long>(runs), runs == 1 ? "run" : "runs");
  *exit_status = kCampagnaExitOk;
  return Status();
}

namespace {

// A source's run as a record to store, with its rounds and output, in
// *record.
Status RecordOf(Store& source, const StoredRun& run, int64_t configuration,
                RunRecord* record) {
  record->configuration = configuration;
  record->seed = run.seed;
  record->ok = run.ok;
  record->exit_status = run.exit_status;
  record->signal = run.signal;
  record->reason = run.reason;
  if (Status s = source.RunOutput(run.configuration, run.seed, &record->output);
      !s.ok()) {
    return s;
  }
  record->wall_seconds = run.wall_seconds;
  record->digest = run.digest;
  record->finished = run.finished;
  record->totals = run.totals;
  record->rounds.clear();
  if (!run.ok) return Status();
  return source.Rounds(run.configuration, run.seed, &record->rounds);
}

// The ids in `destination` of the configurations of `source` (recorded there
// when `record`, else those already there), by the source's ids, in *ids.
Status MatchConfigurations(Store& source, Store& destination, bool record,
                           std::map<int64_t, int64_t>* ids) {
  ids->clear();
  std::vector<StoredConfiguration> configurations;
  if (Status s = source.Configurations(&configurations); !s.ok()) return s;
  for (const StoredConfiguration& c : configurations) {
    if (record) {
      std::vector<int64_t> recorded;
      if (Status s = destination.Record({c.settings}, 1, 0, &recorded); !s.ok()) return s;
      (*ids)[c.id] = recorded.front();
      continue;
    }
    std::optional<int64_t> id;
    if (Status s = destination.FindConfiguration(c.options, &id); !s.ok()) return s;
    if (id) (*ids)[c.id] = *id;
  }
  return Status();
}

// Whether the successful `run` of `source` is stored in `destination` (as
// the configuration `id`) with other rounds: *differs.
Status DiffersIn(Store& source, const StoredRun& run, Store& destination, int64_t id,
                 bool* differs) {
  *differs = false;
  std::map<int32_t, bool> stored;
  if (Status s = destination.StoredSeeds(id, &stored); !s.ok()) return s;
  const auto there = stored.find(run.seed);
  if (there == stored.end() || !there->second) return Status();
  std::vector<RoundRow> theirs, ours;
  if (Status s = destination.Rounds(id, run.seed, &theirs); !s.ok()) return s;
  if (Status s = source.Rounds(run.configuration, run.seed, &ours); !s.ok()) return s;
  *differs = theirs != ours;
  return Status();
}

// Refuses, naming the cause, a source whose runs differ from those stored
// in `destination` for the same configuration and seed.
Status CheckSameResults(Store& source, Store& destination) {
  std::map<int64_t, std::string> options;
  std::vector<StoredConfiguration> configurations;
  if (Status s = source.Configurations(&configurations); !s.ok()) return s;
  for (const StoredConfiguration& c : configurations) options[c.id] = c.options;
  std::map<int64_t, int64_t> ids;
  if (Status s = MatchConfigurations(source, destination, false, &ids); !s.ok()) return s;
  return source.ForEachRun([&](const StoredRun& run) {
    const auto id = ids.find(run.configuration);
    if (id == ids.end() || !run.ok) return Status();
    bool differs = false;
    if (Status s = DiffersIn(source, run, destination, id->second, &differs); !s.ok()) {
      return s;
    }
    if (!differs) return Status();
    return Status::Failure(Format(
        "the run of %s with seed %ld is stored in %s and in %s with different results",
        options[run.configuration].c_str(), static_cast<long>(run.seed),
        source.path().c_str(), destination.path().c_str()));
  });
}

// The one simulator build whose runs the databases hold: the digest, and
// the database where it was first seen.
struct OneBuild {
  std::string digest;
  std::string digest_of;

  // Refuses `store` when it holds runs of another build.
  Status Check(Store& store) {
    std::vector<std::string> digests;
    if (Status s = store.Digests(&digests); !s.ok()) return s;
    for (const std::string& d : digests) {
      if (digest.empty()) {
        digest = d;
        digest_of = store.path();
      } else if (d != digest) {
        return Status::Failure(
            Format("%s holds runs of the simulator with SHA-256 %s and %s of %s: the "
                   "results of two simulator builds are not merged",
                   store.path().c_str(), d.c_str(), digest_of.c_str(), digest.c_str()));
      }
    }
    return Status();
  }
};

// Opens the databases `sources` and checks them against `into` (when there
// is one) and one another (see MergeDatabases).
Status OpenSources(const std::vector<std::string>& sources, Store* into,
                   std::vector<std::unique_ptr<Store>>* from) {
  OneBuild build;
  if (into != nullptr) {
    if (Status s = build.Check(*into); !s.ok()) return s;
  }
  for (const std::string& path : sources) {
    if (Status s = Store::Open(path, OpenMode::kReadOnly, &from->emplace_back());
        !s.ok()) {
      return s;
    }
    Store& source = *from->back();
    if (Status s = RequireSound(source); !s.ok()) return s;
    if (Status s = build.Check(source); !s.ok()) return s;
    if (into != nullptr) {
      if (Status s = CheckSameResults(source, *into); !s.ok()) return s;
    }
    for (size_t earlier = 0; earlier + 1 < from->size(); ++earlier) {
      if (Status s = CheckSameResults(source, *(*from)[earlier]); !s.ok()) return s;
    }
  }
  return Status();
}

// Adds everything of `source` to `into`, and tells the counts on `out`.
Status MergeOne(Store& source, Store& into, std::FILE* out) {
  std::map<int64_t, int64_t> ids;
  if (Status s = MatchConfigurations(source, into, true, &ids); !s.ok()) return s;
  for (const auto& [source_id, id] : ids) {
    std::vector<int32_t> seeds;
    if (Status s = source.RequestedSeeds(source_id, &seeds); !s.ok()) return s;
    if (Status s = into.Request(id, seeds); !s.ok()) return s;
  }
  int64_t added = 0;
  int64_t present = 0;
  if (Status s = source.ForEachRun([&](const StoredRun& run) {
        RunRecord record;
        if (Status r = RecordOf(source, run, ids.at(run.configuration), &record);
            !r.ok()) {
          return r;
        }
        PutOutcome outcome;
        if (Status p = into.Put(record, run.ok, &outcome); !p.ok()) return p;
        ++(outcome == PutOutcome::kAlreadyStored ? present : added);
        return Status();
      });
      !s.ok()) {
    return s;
  }
  std::fprintf(out,
               "campagna: merged %s: %zu configurations, %lld runs added, %lld already "
               "there\n",
               source.path().c_str(), ids.size(), static_cast<long long>(added),
               static_cast<long long>(present));
  return Status();
}

}  // namespace

Status MergeDatabases(const std::string& destination,
                      const std::vector<std::string>& sources, std::FILE* out) {
  // Everything is checked before anything is written (a missing destination
  // is made only then): one simulator build among all the databases, the
  // same results wherever two hold a run.
  std::error_code ec;
  std::unique_ptr<Store> into;
  if (std::filesystem::exists(destination, ec)) {
    if (Status s = Store::Open(destination, OpenMode::kExisting, &into); !s.ok())
      return s;
  }
  std::vector<std::unique_ptr<Store>> from;
  if (Status s = OpenSources(sources, into.get(), &from); !s.ok()) return s;
  if (!into) {
    if (Status s = Store::Open(destination, OpenMode::kCreate, &into); !s.ok()) return s;
  }
  for (auto& source : from) {
    if (Status s = MergeOne(*source, *into, out); !s.ok()) return s;
  }
  return Status();
}
