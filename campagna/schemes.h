// The re-keying schemes of a run as campagna reads, stores, checks and
// reports them: one table, in the order of the totals of totale.dat, that
// says for each scheme its name, its result files and its database columns.
// Everything campagna keeps per scheme (the counts of a round and the totals
// of a run in the store, the totals compared and plotted) is indexed in the
// order of this table.  The names and files are the simulator's own
// (HsdScheme, ClassicLkhScheme; a test holds them equal).
//
// The ratio and the difference that a campaign is run for compare two
// schemes: the first of the table over (less) the second, HSD/LKH and
// HSD - LKH (kComparedSchemes).
#ifndef CAMPAGNA_SCHEMES_H_
#define CAMPAGNA_SCHEMES_H_

#include <cstddef>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "campagna/sweep.h"

// The per-round files of a run that are the simulator's driver's own, not a
// scheme's: the users revoked so far and the users drawn in each round.
inline constexpr const char* kDriverFiles[] = {"nrevocati.dat", "revocati.dat"};

// The result files of each scheme, in the order in which the simulator lists
// them (Scheme::files()).
inline constexpr const char* kHsdFiles[] = {"hsd.dat",  "nsubset.dat", "ins.dat",
                                            "canc.dat", "subset.dat",  "bil_hsd.dat"};
inline constexpr const char* kLkhFiles[] = {"lkh.dat", "bil_lkh.dat"};

struct RunScheme {
  const char* name;      // "HSD": its lines of totale.dat, its plot lines
  const char* column;    // "hsd": the stem of its database and export columns
  const char* file;      // its count of messages per round, or "-"
  const char* bil_file;  // the same count with balancing
  // Every result file it writes, the two above included: the files of a run
  // directory, and the columns it adds to riassunto.dat when it runs.
  std::span<const char* const> files;
  Schemes alone;  // the -a setting that runs it alone
  // Its updates also write the cover files (nsubset.dat, ins.dat, canc.dat:
  // one line per update), the figures of a round's cover.
  bool cover;

  // Whether a run with -a `schemes` runs it.
  bool RunsIn(Schemes schemes) const { return schemes == Schemes::kBoth || schemes == alone; }
  // Whether `result` is one of its files written once per update (those of
  // its files that are not a count per round).
  bool PerUpdate(const std::string& result) const {
    if (result == file || result == bil_file) return false;
    for (const char* f : files) {
      if (result == f) return true;
    }
    return false;
  }
};

inline constexpr RunScheme kRunSchemes[] = {
    {"HSD", "hsd", "hsd.dat", "bil_hsd.dat", kHsdFiles, Schemes::kHsd, true},
    {"LKH", "lkh", "lkh.dat", "bil_lkh.dat", kLkhFiles, Schemes::kLkh, false},
};

// The number of schemes: what campagna keeps per scheme is an array of this
// size, indexed in the order of kRunSchemes.
inline constexpr size_t kSchemeCount = std::size(kRunSchemes);

// The two columns of each scheme in the store and in the exports, in the
// order of kRunSchemes: its stem ("hsd") and its stem with "_balanced", each
// between `prefix` and `suffix` ("r." and "_total": "r.hsd_total",
// "r.hsd_balanced_total").
inline std::vector<std::string> SchemeColumns(const std::string& prefix = "",
                                              const std::string& suffix = "") {
  std::vector<std::string> columns;
  for (const RunScheme& scheme : kRunSchemes) {
    columns.push_back(prefix + scheme.column + suffix);
    columns.push_back(prefix + scheme.column + "_balanced" + suffix);
  }
  return columns;
}

// The scheme whose updates write the cover files (HSD), as an index into
// kRunSchemes: the files name no scheme, so only one may write them.
constexpr size_t CoverScheme() {
  for (size_t k = 0; k < kSchemeCount; ++k) {
    if (kRunSchemes[k].cover) return k;
  }
  return kSchemeCount;
}
static_assert(CoverScheme() < kSchemeCount);

// The two schemes that the ratio and the difference compare, as indices into
// kRunSchemes: the ratio is first/second, the difference first - second.
struct SchemePair {
  size_t first;
  size_t second;
};
inline constexpr SchemePair kComparedSchemes = {0, 1};
static_assert(kComparedSchemes.first < kSchemeCount &&
              kComparedSchemes.second < kSchemeCount);

// The names of the ratio and of the difference, "HSD/LKH" and "HSD - LKH",
// from the schemes' names (`column`: from their column stems, "hsd/lkh" and
// "hsd-lkh").
inline std::string RatioName(bool column = false) {
  const RunScheme& a = kRunSchemes[kComparedSchemes.first];
  const RunScheme& b = kRunSchemes[kComparedSchemes.second];
  return column ? std::string(a.column) + "/" + b.column
                : std::string(a.name) + "/" + b.name;
}
inline std::string DifferenceName(bool column = false) {
  const RunScheme& a = kRunSchemes[kComparedSchemes.first];
  const RunScheme& b = kRunSchemes[kComparedSchemes.second];
  return column ? std::string(a.column) + "-" + b.column
                : std::string(a.name) + " - " + b.name;
}

#endif  // CAMPAGNA_SCHEMES_H_
