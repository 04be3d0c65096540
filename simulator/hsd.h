// The HSD scheme: at each due batch the subset-difference cover of the users
// still enabled is computed and checked, and a logical key hierarchy over the
// cover's subsets (lkh.h) follows it; the session key is the hierarchy's
// root key, which every enabled user of the SD tree must hold.  Its files:
// hsd.dat (one line per round), and nsubset.dat, subset.dat, ins.dat,
// canc.dat and bil_hsd.dat (one line per update).
#ifndef SIMULATOR_HSD_H_
#define SIMULATOR_HSD_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "simulator/creasij.h"
#include "simulator/lkh.h"
#include "simulator/scheme.h"
#include "simulator/tipi.h"

// 1 when every enabled user of `albero` holds `sess` in its key list and no
// revoked user does (excluded leaves count as revoked); otherwise prints the
// first offending user to `out` and returns 0.
int verifica(const chiave& sess, const sdtree& albero, std::FILE* out);
// Prints what verifica prints for user u, the first offending one (as
// UserArray::FirstAtFault finds it); returns 0.
int ReportHsdFault(const sdtree& albero, int32_t u, std::FILE* out);

class HsdScheme : public Scheme {
 public:
  const char* name() const override { return "HSD"; }
  // Unless the run is of Classic LKH alone.
  bool Runs(const enviroment& ambiente) const override { return ambiente.algoritmi != 2; }
  const char* count_file() const override { return "hsd.dat"; }
  const char* bil_file() const override { return "bil_hsd.dat"; }
  std::vector<std::string> files() const override;
  // The SD tree's own users: the cover is made of them.
  UserArray& users(RunContext& run) override { return run.alberosd->albero; }
  int32_t batch(const enviroment& ambiente) const override { return ambiente.lotto_hsd; }

  bool Init(RunContext& run) override;

  // The progress line's first field: the revocations drawn so far.
  void BeginStep(RunContext& run) override;
  // When the revocations since the last batch reach lotto_hsd, and in the
  // last round.
  bool Due(const RunContext& run) const override;
  // Advances the batch mark by lotto_hsd, computes the cover and checks it
  // (the users it covers, and its growth since the last batch unless joins
  // are on) and updates the key tree to it (UpdateLkh).
  bool Update(RunContext& run, std::FILE* out, RekeyCounts* counts,
              std::string* cause) override;
  std::string UpdateFailed(const RunContext& run) const override;
  // Keeps the cover as the one the next update starts from.
  bool FinishUpdate(RunContext& run, std::string* cause) override;
  void ReportCount(RunContext& run, int64_t count) override;
  const char* key_step() const override { return "sessionkey"; }
  const char* check_step() const override { return "verifica di HSD"; }
  chiave SessionKey() const override;
  // verifica.
  bool KeyHeld(RunContext& run, const chiave& key, std::FILE* out) override;
  void ReportFault(RunContext& run, int32_t u, std::FILE* out) override;
  // The progress line's second field, and the batch counted in niterazioni.
  void EndCheck(RunContext& run, int64_t count) override;

  // Its batch mark follows the list; the next cover takes the new users.
  bool Join(RunContext& run, int32_t prossimo, int32_t n, std::string* cause) override;

 private:
  // The cover dump of a cover that fails its check.
  std::string CoverDump(const RunContext& run) const;

  lkh cstree_;
  copertura cover_;
  // The entries of the revoked list that `cover_` was built for, -1 when it
  // is of no use to the next cover (none yet, or users joined since): a
  // batch of few new users then extends it instead of building it afresh.
  int32_t cover_entries_ = -1;
  CoverChange change_;  // of the last cover extended
  // Revocations drawn when the last batch was processed: the users a cover
  // can have gained since.
  int32_t drawn_at_last_ = 0;
};

#endif  // SIMULATOR_HSD_H_
