// What a campaign's database tells: how far each configuration has come
// (status), its runs and rounds as tidy CSV (export), and whether it is
// sound (check); the summary and compare tables are compare.h's, the
// figures plot.h's.  Failed runs have no results: every report leaves them
// out and counts them.
#ifndef CAMPAGNA_REPORTS_H_
#define CAMPAGNA_REPORTS_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "campagna/status.h"
#include "campagna/store.h"

// Fails (status 1), naming the first inconsistency, when the database is
// not sound (Store::Inconsistencies without SQLite's integrity check): every
// report calls it first, so that a database edited by hand gives a message,
// never wrong figures or a crash.
Status RequireSound(Store& store);

// campagna check: every inconsistency of the database, one a line, with
// SQLite's integrity check; or one line saying it is sound.  *sound tells
// whether it is.
Status WriteCheck(Store& store, std::FILE* out, bool* sound);

// Per configuration the runs asked for, successful, failed and missing and
// the precision their successful runs reached (as summary reports it: the
// largest 95% half-width relative to its mean among the totals and the
// HSD/LKH ratio; "-" below two runs), with `precision` above 0 whether they
// met it; then the digest of the simulator, then each failed run with its
// reason.
Status WriteStatus(Store& store, double precision, std::FILE* out);

// The runs as CSV with a header, one row per run (failed ones too, without
// totals); with `rounds`, one row per round of each successful run.
// *failed receives the number of failed runs, which have no rounds.
Status WriteExport(Store& store, bool rounds, std::FILE* out, int64_t* failed);

// WriteExport into the file `path`, whole or not at all: the rows go to a new
// file beside it, renamed over it once complete.
Status WriteExportFile(Store& store, bool rounds, const std::string& path,
                       int64_t* failed);

#endif  // CAMPAGNA_REPORTS_H_
