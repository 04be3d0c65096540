// The re-keying schemes of a run as campagna reads, stores, checks and
// reports them: one table, in the order of the totals of totale.dat, that
// says for each scheme its name, its result files, its database columns and
// the fields of a round and of the totals that hold its counts.  The names
// and files are the simulator's own (HsdScheme, ClassicLkhScheme; a test
// holds them equal).
#ifndef CAMPAGNA_SCHEMES_H_
#define CAMPAGNA_SCHEMES_H_

#include <cstdint>
#include <optional>

#include "campagna/store.h"
#include "campagna/sweep.h"

struct RunScheme {
  const char* name;      // "HSD": its lines of totale.dat, its plot lines
  const char* column;    // "hsd": the stem of its database and export columns
  const char* file;      // its count of messages per round, or "-"
  const char* bil_file;  // the same count with balancing
  Schemes alone;         // the -a setting that runs it alone
  // Its updates also write the cover files (nsubset.dat, ins.dat, canc.dat:
  // one line per update).
  bool cover;
  std::optional<int64_t> RunTotals::*total;
  std::optional<int64_t> RunTotals::*balanced_total;
  std::optional<int64_t> RoundRow::*count;
  std::optional<int64_t> RoundRow::*balanced;

  // Whether a run with -a `schemes` runs it.
  bool RunsIn(Schemes schemes) const { return schemes == Schemes::kBoth || schemes == alone; }
};

inline constexpr RunScheme kRunSchemes[] = {
    {"HSD", "hsd", "hsd.dat", "bil_hsd.dat", Schemes::kHsd, true, &RunTotals::hsd,
     &RunTotals::hsd_balanced, &RoundRow::hsd, &RoundRow::hsd_balanced},
    {"LKH", "lkh", "lkh.dat", "bil_lkh.dat", Schemes::kLkh, false, &RunTotals::lkh,
     &RunTotals::lkh_balanced, &RoundRow::lkh, &RoundRow::lkh_balanced},
};

#endif  // CAMPAGNA_SCHEMES_H_
