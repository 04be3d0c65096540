/*
 * Turns the contents of a Store into text on a stream: a soundness check, an aligned status table
 * and CSV of runs or rounds. The writers gather what they need per configuration in maps keyed by
 * its id, then join runs and rounds to it by that id as the store visits them. A store error is
 * returned at once, so the stream may by then hold part of the output; WriteExportFile keeps such
 * a part from reaching the target file. None of the writers calls RequireSound, which is left to
 * their caller.
 */
#include "campagna/reports.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "base/atomicfile.h"
#include "campagna/compare.h"
#include "campagna/formats.h"
#include "campagna/precision.h"
#include "campagna/schemes.h"
#include "simulator/errore.h"

namespace {

// A table printed in aligned columns: the first left-aligned, the others
// right-aligned, two blanks between.
class Table {
 public:
  // The header is row 0 and widens its columns like any other row.
  explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  // Two passes, as a cell can be padded only once the widest of its column is known. Widths are
  // counted in bytes, which match printed columns for ASCII text.
  void Write(std::FILE* out) const {
    std::vector<size_t> widths;
    for (const auto& row : rows_) {
      // Rows may differ in length: widths only ever grows, and a column first seen in a later row
      // starts at 0.
      widths.resize(std::max(widths.size(), row.size()), 0);
      for (size_t i = 0; i < row.size(); ++i)
        widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto& row : rows_) {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) {
        const std::string pad(widths[i] - row[i].size(), ' ');
        if (i > 0) line += "  ";
        // The first cell is padded only when another follows, so a row of one cell has no trailing
        // blanks. The others are padded in front: "2" under "requested" gets eight blanks.
        line += i == 0 ? row[i] + (i + 1 < row.size() ? pad : "") : pad + row[i];
      }
      std::fprintf(out, "%s\n", line.c_str());
    }
  }

 private:
  std::vector<std::vector<std::string>> rows_;
};

std::string Number(int64_t value) { return std::to_string(value); }

// An absent value becomes an empty field, which keeps it apart from a count of 0.
std::string Optional(const std::optional<int64_t>& value) {
  return value ? std::to_string(*value) : std::string();
}

std::string OptionalSmall(const std::optional<int>& value) {
  return value ? std::to_string(*value) : std::string();
}

// The configuration columns of both exports.
constexpr char kConfigurationColumns[] =
    "configuration,options,n,rh,rl,t,f,p,a,xmin,xmax";

// The fields must keep the order of kConfigurationColumns, since both exports print that header
// above them.
std::string ConfigurationFields(const StoredConfiguration& c) {
  const Configuration& s = c.settings;
  return Format("%lld,%s,%d,%d,%d,%d,%d,%d,%s,%d,%d", static_cast<long long>(c.id),
                CsvField(c.options).c_str(), s.n, s.rh, s.rl, s.t, s.f, s.p,
                SchemesWord(s.a), s.xmin, s.xmax);
}

// The export's columns of each scheme's counts: "hsd,hsd_balanced,..." with
// `suffix` after each name.
std::string ExportColumns(const char* suffix) {
  std::string columns;
  for (const std::string& column : SchemeColumns("", suffix)) {
    // Commas go between the names only; the callers' format strings supply those around the list.
    if (!columns.empty()) columns += ',';
    columns += column;
  }
  return columns;
}

}  // namespace

// One inconsistency is enough to refuse the database, so the search is limited to one.
Status RequireSound(Store& store) {
  std::vector<std::string> found;
  if (Status s = store.Inconsistencies(false, 1, &found); !s.ok()) return s;
  if (!found.empty()) {
    return Status::Failure(Format(
        "the database %s is not sound (edited by hand?): %s; campagna check %s lists "
        "what is wrong",
        store.path().c_str(), found[0].c_str(), store.path().c_str()));
  }
  return Status();
}

// Inconsistencies are a result, not an error: the Status is still OK and *sound is false. When the
// query itself fails, *sound is not set.
Status WriteCheck(Store& store, std::FILE* out, bool* sound) {
  constexpr size_t kMost = 100;
  std::vector<std::string> found;
  if (Status s = store.Inconsistencies(true, kMost, &found); !s.ok()) return s;
  for (const std::string& line : found) std::fprintf(out, "%s\n", line.c_str());
  if (found.empty()) {
    std::fprintf(
        out,
        "%s is sound: SQLite's integrity check, foreign keys, every total the sum "
        "of its rounds, every run's configuration present\n",
        store.path().c_str());
  } else if (found.size() == kMost) {
    std::fprintf(out, "(only the first %zu are listed)\n", kMost);
  }
  *sound = found.empty();
  return Status();
}

namespace {

// A precision as status shows it: three significant digits, as summary's
// table does, "-" when there is none (below two runs).
std::string PrecisionText(double precision) {
  // Infinity also comes from a spread around a mean of 0, so "-" can appear with two runs or more.
  return std::isfinite(precision) ? Format("%.3g", precision) : "-";
}

}  // namespace

// Combines two queries: CollectRuns gives the totals from which the precision is worked out,
// Counts the numbers and the order of the rows. The table is printed only after both have
// succeeded.
Status WriteStatus(Store& store, double precision, std::FILE* out) {
  std::vector<std::string> header = {"configuration", "requested", "ok",
                                     "failed",        "missing",   "precision"};
  if (precision > 0) header.push_back("met");
  Table table(std::move(header));
  std::unordered_map<int64_t, ConfigurationPrecision> reached;
  std::vector<ConfigurationRuns> configurations;
  if (Status s = CollectRuns(store, &configurations); !s.ok()) return s;
  for (const ConfigurationRuns& c : configurations) {
    reached[c.configuration.id] = PrecisionOf(c, precision);
  }
  ConfigurationCounts all;
  int64_t met = 0;
  double worst = 0;  // the campaign's precision: its least precise configuration's
  std::vector<ConfigurationCounts> counts;
  if (Status s = store.Counts(&counts); !s.ok()) return s;
  std::unordered_map<int64_t, std::string> options;
  for (const ConfigurationCounts& c : counts) {
    // Each id from Counts must also have come from CollectRuns, or at() throws; configurations
    // without runs are no exception.
    const ConfigurationPrecision& p = reached.at(c.id);
    std::vector<std::string> row = {c.options,         Number(c.requested),
                                    Number(c.ok),      Number(c.failed),
                                    Number(c.missing), PrecisionText(p.reached)};
    if (precision > 0) row.push_back(p.met ? "yes" : "no");
    table.Add(std::move(row));
    all.requested += c.requested;
    all.ok += c.ok;
    all.failed += c.failed;
    all.missing += c.missing;
    // Adds 1 for a configuration that met the precision, 0 otherwise.
    met += p.met;
    // Infinity wins the maximum, so a single configuration below two runs turns the total into
    // "-": 0.892, infinity and infinity give infinity.
    worst = std::max(worst, p.reached);
    options[c.id] = c.options;
  }
  std::vector<std::string> total = {
      Format("total (%zu %s)", counts.size(),
             counts.size() == 1 ? "configuration" : "configurations"),
      Number(all.requested),
      Number(all.ok),
      Number(all.failed),
      Number(all.missing),
      PrecisionText(worst)};
  // The total row holds a number under "met", where the other rows say yes or no.
  if (precision > 0) total.push_back(Number(met));
  table.Add(std::move(total));
  table.Write(out);
  std::vector<std::string> digests;
  if (Status s = store.Digests(&digests); !s.ok()) return s;
  for (const std::string& digest : digests) {
    std::fprintf(out, "simulator: SHA-256 %s\n", digest.c_str());
  }
  if (all.failed == 0) return Status();
  std::fputs("failed runs:\n", out);
  // Runs carry only the configuration's id; its options come from the map filled while the table
  // was built.
  return store.ForEachRun([&](const StoredRun& run) {
    if (!run.ok) {
      std::fprintf(out, "  %s -s %ld: %s\n", options[run.configuration].c_str(),
                   static_cast<long>(run.seed), run.reason.c_str());
    }
    return Status();
  });
}

Status WriteExport(Store& store, bool rounds, std::FILE* out, int64_t* failed_runs) {
  std::unordered_map<int64_t, std::string> fields;
  std::vector<StoredConfiguration> configurations;
  if (Status s = store.Configurations(&configurations); !s.ok()) return s;
  for (const StoredConfiguration& c : configurations) {
    fields[c.id] = ConfigurationFields(c);
  }
  // A reference to the caller's counter, so that the visitors below add to it directly.
  int64_t& failed = *failed_runs;
  failed = 0;
  if (rounds) {
    std::fprintf(out, "%s,seed,round,revoked,%s,cover,inserted,deleted\n",
                 kConfigurationColumns, ExportColumns("").c_str());
    Status visited = store.ForEachRound([&](int64_t configuration, int32_t seed,
                                            int64_t round, const RoundRow& r) {
      std::string counts;
      for (const SchemeCounts& scheme : r.schemes) {
        // Each count brings its own trailing comma, because the format has none before the cover.
        // Counts 10, 1 and 30, 2 give "10,1,30,2,", and the cover follows directly.
        counts += Optional(scheme.count) + "," + Optional(scheme.balanced) + ",";
      }
      std::fprintf(out, "%s,%ld,%lld,%lld,%s%s,%s,%s\n", fields[configuration].c_str(),
                   static_cast<long>(seed), static_cast<long long>(round),
                   static_cast<long long>(r.revoked), counts.c_str(),
                   Optional(r.cover).c_str(), Optional(r.inserted).c_str(),
                   Optional(r.deleted).c_str());
    });
    if (!visited.ok()) return visited;
    // Failed runs have no rounds and so never reach the visitor above; a second pass over the runs
    // counts them.
    return store.ForEachRun([&](const StoredRun& run) {
      failed += !run.ok;
      return Status();
    });
  }
  std::fprintf(out, "%s,seed,status,exit_status,signal,wall_seconds,%s\n",
               kConfigurationColumns, ExportColumns("_total").c_str());
  return store.ForEachRun([&](const StoredRun& run) {
    failed += !run.ok;
    std::string totals;
    // Appends only: g++ 12 in Release takes "," + a temporary for an overlap.
    for (const SchemeCounts& scheme : run.totals.schemes) {
      // Here the comma leads, because the format has none after wall_seconds. A failed run under
      // two schemes adds ",,,," and keeps the number of columns.
      totals += ',';
      totals += Optional(scheme.count);
      totals += ',';
      totals += Optional(scheme.balanced);
    }
    std::fprintf(out, "%s,%ld,%s,%s,%s,%.3f%s\n", fields[run.configuration].c_str(),
                 static_cast<long>(run.seed), run.ok ? "ok" : "failed",
                 OptionalSmall(run.exit_status).c_str(),
                 OptionalSmall(run.signal).c_str(), run.wall_seconds, totals.c_str());
    return Status();
  });
}

Status WriteExportFile(Store& store, bool rounds, const std::string& path,
                       int64_t* failed) {
  AtomicFile out(path);
  if (!out.is_open()) {
    return Status::Failure(
        Format("cannot write the file %s: %s", path.c_str(), std::strerror(errno)));
  }
  // A failure on the way leaves the file as it was: the temporary goes with
  // `out`.
  if (Status s = WriteExport(store, rounds, out.file(), failed); !s.ok()) return s;
  // The commit comes last, once all rows are written; errno is read straight after it, before
  // another call can change it.
  if (!out.Commit()) {
    return Status::Failure(
        Format("cannot write the file %s: %s", path.c_str(), std::strerror(errno)));
  }
  return Status();
}
