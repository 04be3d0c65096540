// campagna verify: makes stored runs again with the simulator that made
// them and compares every stored number, round by round.  It is how a
// reader of a published campaign database checks it: the database says
// what each run of each configuration and seed gave; the simulator of the
// recorded digest, run again, must give exactly that.
//
// The runs are made in a scratch directory of verify's own, made under
// $TMPDIR (or /tmp) as campagna-verify.XXXXXX, one directory per run made in
// it; only the run files in them are removed, then the directories, so
// nothing that verify did not make is ever deleted.  The database is only
// read (it may be on read-only media).
#ifndef CAMPAGNA_VERIFY_H_
#define CAMPAGNA_VERIFY_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "campagna/progress.h"
#include "campagna/status.h"

struct VerifySettings {
  std::string database;
  int64_t sample = 0;     // runs to make again, chosen at random; 0: all
  int64_t jobs = 0;       // runs at a time; 0: one per processor
  int64_t timeout = 0;    // seconds a run may last; 0: no limit
  std::string simulator;  // empty: the progetto next to this program
};

// Makes the runs again and writes, to `out`, one line per difference
// (at most a few per run) and an account at the end.  *exit_status is 0
// when every run made again agrees, 1 when one differs or could not be made,
// 128 + the signal when SIGINT, SIGTERM or SIGHUP stopped it.  Fails (status
// 1) when the database cannot be read, has no successful run, or the
// simulator is not the one that made its runs (the message names both
// digests).
Status Verify(const VerifySettings& settings, std::FILE* out, std::FILE* err,
              ProgressMode progress_mode, int* exit_status);

#endif  // CAMPAGNA_VERIFY_H_
