// A re-keying scheme as the round loop sees it: what it builds at start-up,
// when its batch is due, its update for a batch with the two message counts
// it yields, the session key it leaves, who must hold that key, what a join
// does to it, and the result files and totals it owns.  The driver (main.h)
// runs every round the same steps over the schemes of a run, in their order:
//
//   BeginStep; if not Due: "-" lines;
//   otherwise BeginUpdate, Update, the count with balancing appended to the
//   bil file, FinishUpdate, ReportCount and the count appended to the count
//   file, SessionKey, the check that exactly the enabled users of users()
//   hold it (KeyHeld), EndCheck, the revoked users' key lists freed
//   (PulisciRevocati), the count added to the scheme's total.
//
// HSD (hsd.h) and Classic LKH (classiclkh.h) are the schemes of progetto; a
// new scheme is a new implementation of this interface.
#ifndef SIMULATOR_SCHEME_H_
#define SIMULATOR_SCHEME_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "simulator/ambiente.h"
#include "simulator/lkhutil.h"
#include "simulator/tipi.h"

// The state of a run that the driver holds for the whole run and lends to
// its schemes.  The driver draws the revocations and admits joined users;
// the schemes move their own batch marks in the revoked list.
struct RunContext {
  const enviroment* ambiente = nullptr;
  sdtree* alberosd = nullptr;
  l_revocati* lista_revocati = nullptr;
  std::FILE* out = nullptr;  // the run's standard output
  // HSD batches completed so far: the step number that the failure
  // messages of every scheme show.
  int64_t niterazioni = 0;

  bool verbose() const { return ambiente->verbose != 0; }
  // Whether a batch of `batch` revocations is due for a scheme whose batch
  // mark is `mark`: the revocations since reach it, or this round is the
  // last one.
  bool BatchDue(int32_t mark, int32_t batch) const {
    return lista_revocati->tot_revocati - mark >= batch ||
           alberosd->tot_revocati == ambiente->finale;
  }
  // Prints `text` to `out` with -v only (the step trace).
  void Trace(const char* text) const;
  // "Entro in <step>\n" or "Esco da <step>\n", with -v only.
  void TraceIn(const char* step) const;
  void TraceOut(const char* step) const;
};

class Scheme {
 public:
  virtual ~Scheme() = default;

  // ---- What it owns -----------------------------------------------------------

  // Its name in totale.dat and in the failure message of its key check.
  virtual const char* name() const = 0;
  // Whether it re-keys in a run with these settings.  A scheme that does not
  // is still built, opens its count file and takes joined users, and its
  // totals are written; its step never runs and its files are no columns of
  // the summary.
  virtual bool Runs(const enviroment& ambiente) const = 0;
  // The file of one line per round that it keeps open through the run (a
  // count, or "-"), and the file of its counts with balancing.
  virtual const char* count_file() const = 0;
  virtual const char* bil_file() const = 0;
  // Every result file it writes, the two above included: removed at
  // start-up, and the columns it adds to the summary when it runs.
  virtual std::vector<std::string> files() const = 0;
  // The users whose key lists it delivers into: numerofoglie of them.
  virtual UserArray& users(RunContext& run) = 0;
  // Its batch: the most revoked users whose key lists a step frees.
  virtual int32_t batch(const enviroment& ambiente) const = 0;

  // ---- Start-up ---------------------------------------------------------------

  // Takes the memory it keeps for the run.  Throws std::bad_alloc.
  virtual void Allocate(RunContext& /*run*/) {}
  // Builds its key structure over the initial users.  False when it cannot,
  // after printing the cause to run.out where it has one.
  virtual bool Init(RunContext& run) = 0;

  // ---- One step ---------------------------------------------------------------

  // What the step prints before its batch is looked at.
  virtual void BeginStep(RunContext& /*run*/) {}
  // Whether its batch is due in this round.
  virtual bool Due(const RunContext& run) const = 0;
  // What a due step prints before its update (the update may run on another
  // thread meanwhile, see UpdatesBeside).
  virtual void BeginUpdate(RunContext& /*run*/) {}
  // Updates its key structure for the batch, re-keys and delivers the new
  // keys into users(); sets *counts to the messages without and with
  // balancing.  False with the run's fatal message in *cause when it fails
  // (after printing to `out` what it printed on the way).
  virtual bool Update(RunContext& run, std::FILE* out, RekeyCounts* counts,
                      std::string* cause) = 0;
  // Whether Update can run on a second thread while another scheme's step
  // runs: it touches only the scheme's own state and its own batch mark,
  // prints only to `out` and writes no file.
  virtual bool UpdatesBeside() const { return false; }
  // The fatal message of an update whose count with balancing cannot be
  // saved (after that failure's own message).
  virtual std::string UpdateFailed(const RunContext& run) const = 0;
  // Completes the update once that count is saved.  False with the fatal
  // message in *cause when it cannot.
  virtual bool FinishUpdate(RunContext& /*run*/, std::string* /*cause*/) { return true; }
  // Prints the count without balancing as the progress line and the trace
  // want it.
  virtual void ReportCount(RunContext& run, int64_t count) = 0;
  // The step that reads the session key and the one that checks it, as the
  // trace names them; null: none is traced.
  virtual const char* key_step() const { return nullptr; }
  virtual const char* check_step() const = 0;
  // The key that every enabled user must hold after the update.
  virtual chiave SessionKey() const = 0;
  // Whether exactly the enabled users of users() hold `key`; otherwise
  // prints the first user at fault to `out`.  By default that is
  // FirstAtFault and ReportFault.
  virtual bool KeyHeld(RunContext& run, const chiave& key, std::FILE* out);
  // Prints to `out` why user u, the first at fault, fails the check.
  virtual void ReportFault(RunContext& run, int32_t u, std::FILE* out) = 0;
  // What the step prints once the key is checked.
  virtual void EndCheck(RunContext& /*run*/, int64_t /*count*/) {}

  // ---- Joins ------------------------------------------------------------------

  // Users prossimo..prossimo+n-1 have joined the SD tree; they leave the
  // head of the revoked list, so a scheme's batch mark goes down by n.
  // False with the fatal message in *cause when the scheme cannot take them.
  virtual bool Join(RunContext& /*run*/, int32_t /*prossimo*/, int32_t /*n*/,
                    std::string* /*cause*/) {
    return true;
  }
};

#endif  // SIMULATOR_SCHEME_H_
