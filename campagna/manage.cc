#include "campagna/manage.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "campagna/error.h"
#include "campagna/reports.h"
#include "campagna/store.h"
#include "campagna/sweep.h"
#include "simulator/errore.h"

int ForgetConfigurations(const std::string& database,
                         const std::vector<std::string>& options, std::FILE* out,
                         std::FILE* err) {
  std::string error;
  const std::optional<std::vector<Configuration>> configurations =
      ExpandSweep(options, &error);
  if (!configurations) throw CampaignError(error, kCampagnaExitUsage);
  std::unique_ptr<Store> store;
  ThrowIfFailed(Store::Open(database, OpenMode::kExisting, &store));
  std::vector<int64_t> ids;
  for (const Configuration& c : *configurations) {
    std::optional<int64_t> id;
    ThrowIfFailed(store->FindConfiguration(c.Options(), &id));
    if (id) ids.push_back(*id);
  }
  if (ids.empty()) {
    std::fprintf(err, "campagna: no configuration of %s matches those options\n",
                 database.c_str());
    return kCampagnaExitFailure;
  }
  int64_t runs = 0;
  ThrowIfFailed(store->Forget(ids, &runs));
  std::fprintf(out, "campagna: forgot %zu %s and %lld %s\n", ids.size(),
               ids.size() == 1 ? "configuration" : "configurations",
               static_cast<long long>(runs), runs == 1 ? "run" : "runs");
  return kCampagnaExitOk;
}

namespace {

// A source's run as a record to store, with its rounds and output.
RunRecord RecordOf(Store& source, const StoredRun& run, int64_t configuration) {
  RunRecord record;
  record.configuration = configuration;
  record.seed = run.seed;
  record.ok = run.ok;
  record.exit_status = run.exit_status;
  record.signal = run.signal;
  record.reason = run.reason;
  ThrowIfFailed(source.RunOutput(run.configuration, run.seed, &record.output));
  record.wall_seconds = run.wall_seconds;
  record.digest = run.digest;
  record.finished = run.finished;
  record.totals = run.totals;
  if (run.ok) ThrowIfFailed(source.Rounds(run.configuration, run.seed, &record.rounds));
  return record;
}

// The ids in `destination` of the configurations of `source` (recorded there
// when `record`, else those already there), by the source's ids.
std::map<int64_t, int64_t> MatchConfigurations(Store& source, Store& destination,
                                               bool record) {
  std::map<int64_t, int64_t> ids;
  std::vector<StoredConfiguration> configurations;
  ThrowIfFailed(source.Configurations(&configurations));
  for (const StoredConfiguration& c : configurations) {
    if (record) {
      std::vector<int64_t> recorded;
      ThrowIfFailed(destination.Record({c.settings}, 1, 0, &recorded));
      ids[c.id] = recorded.front();
      continue;
    }
    std::optional<int64_t> id;
    ThrowIfFailed(destination.FindConfiguration(c.options, &id));
    if (id) ids[c.id] = *id;
  }
  return ids;
}

// Refuses, naming the cause, a source whose runs differ from those stored
// in `destination` for the same configuration and seed.
void CheckSameResults(Store& source, Store& destination) {
  std::map<int64_t, std::string> options;
  std::vector<StoredConfiguration> configurations;
  ThrowIfFailed(source.Configurations(&configurations));
  for (const StoredConfiguration& c : configurations) options[c.id] = c.options;
  const std::map<int64_t, int64_t> ids = MatchConfigurations(source, destination, false);
  ThrowIfFailed(source.ForEachRun([&](const StoredRun& run) {
    const auto id = ids.find(run.configuration);
    if (id == ids.end() || !run.ok) return Status();
    std::map<int32_t, bool> stored;
    ThrowIfFailed(destination.StoredSeeds(id->second, &stored));
    const auto there = stored.find(run.seed);
    if (there == stored.end() || !there->second) return Status();
    std::vector<RoundRow> theirs, ours;
    ThrowIfFailed(destination.Rounds(id->second, run.seed, &theirs));
    ThrowIfFailed(source.Rounds(run.configuration, run.seed, &ours));
    if (theirs != ours) {
      throw CampaignError(Format(
          "the run of %s with seed %ld is stored in %s and in %s with different results",
          options[run.configuration].c_str(), static_cast<long>(run.seed),
          source.path().c_str(), destination.path().c_str()));
    }
    return Status();
  }));
}

}  // namespace

int MergeDatabases(const std::string& destination,
                   const std::vector<std::string>& sources, std::FILE* out) {
  // Everything is checked before anything is written (a missing destination
  // is made only then): one simulator build among all the databases, the
  // same results wherever two hold a run.
  std::error_code ec;
  std::unique_ptr<Store> into;
  if (std::filesystem::exists(destination, ec)) {
    ThrowIfFailed(Store::Open(destination, OpenMode::kExisting, &into));
  }
  std::string digest;
  std::string digest_of;
  auto one_build = [&](Store& store) {
    std::vector<std::string> digests;
    ThrowIfFailed(store.Digests(&digests));
    for (const std::string& d : digests) {
      if (digest.empty()) {
        digest = d;
        digest_of = store.path();
      } else if (d != digest) {
        throw CampaignError(
            Format("%s holds runs of the simulator with SHA-256 %s and %s of %s: the "
                   "results of two "
                   "simulator builds are not merged",
                   store.path().c_str(), d.c_str(), digest_of.c_str(), digest.c_str()));
      }
    }
  };
  if (into) one_build(*into);
  std::vector<std::unique_ptr<Store>> from;
  for (const std::string& path : sources) {
    ThrowIfFailed(Store::Open(path, OpenMode::kReadOnly, &from.emplace_back()));
    ThrowIfFailed(RequireSound(*from.back()));
    one_build(*from.back());
    if (into) CheckSameResults(*from.back(), *into);
    for (size_t earlier = 0; earlier + 1 < from.size(); ++earlier) {
      CheckSameResults(*from.back(), *from[earlier]);
    }
  }
  if (!into) ThrowIfFailed(Store::Open(destination, OpenMode::kCreate, &into));
  for (auto& source : from) {
    const std::map<int64_t, int64_t> ids = MatchConfigurations(*source, *into, true);
    for (const auto& [source_id, id] : ids) {
      std::vector<int32_t> seeds;
      ThrowIfFailed(source->RequestedSeeds(source_id, &seeds));
      ThrowIfFailed(into->Request(id, seeds));
    }
    int64_t added = 0;
    int64_t present = 0;
    ThrowIfFailed(source->ForEachRun([&](const StoredRun& run) {
      const RunRecord record = RecordOf(*source, run, ids.at(run.configuration));
      PutOutcome outcome;
      ThrowIfFailed(into->Put(record, run.ok, &outcome));
      ++(outcome == PutOutcome::kAlreadyStored ? present : added);
      return Status();
    }));
    std::fprintf(out,
                 "campagna: merged %s: %zu configurations, %lld runs added, %lld already "
                 "there\n",
                 source->path().c_str(), ids.size(), static_cast<long long>(added),
                 static_cast<long long>(present));
  }
  return kCampagnaExitOk;
}
