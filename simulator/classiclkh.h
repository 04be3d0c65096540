// The Classic LKH scheme: a logical key hierarchy whose leaves are the users
// themselves, each carrying the pair (v, v) with v the user's leaf in the SD
// tree.  Built once from the initial members; each due round deletes the
// users revoked since the last one, counts, rebalances and re-keys through the
// same engine as HSD and logs the count with balancing in bil_lkh.dat; users
// admitted later join as new leaves.
#ifndef SIMULATOR_CLASSICLKH_H_
#define SIMULATOR_CLASSICLKH_H_

#include <cstdint>
#include <cstdio>
#include <vector>

#include <string>

#include "simulator/lkh.h"
#include "simulator/lkhutil.h"
#include "simulator/scheme.h"
#include "simulator/tipi.h"

// The inline entries of a Classic LKH user's record: a user of a tree of
// millions holds the keys of the nodes re-keyed on its path, deeper than the
// subset tree of a cover, seven to ten of them as a rule.
inline constexpr int kClassicLkhInlineKeys = 10;

// Builds the tree of the initial members, node ids primoutente ..
// primoutente+nutenti-1, with no marks and no key delivered, and flags the
// users not yet admitted (user numbers nutenti..primoutente) revoked.  Returns
// 1; 0 when memory for the root ran out (nothing kept); -1 after printing
// "Errore nell'inserimento di %ld\n" to `out` when an insertion failed.
// REQUIRES: utenticlkh has primoutente+1 entries (the number of leaves).
int InitClassicLkh(lkh* centralelkh, int32_t primoutente, int32_t nutenti,
                   int32_t maxfigli, int32_t sbil, UserArray& utenticlkh, std::FILE* out);

// One round: deletes up to lotto_lkh pending revoked users (from primo_lkh
// on, in list order) from the tree, advances primo_lkh, counts without
// balancing, rebalances, re-keys and appends the count with balancing to
// bil_lkh.dat.  Returns the count without balancing, or -1 after printing the
// cause to `out` (none when balancing ran out of memory).
int64_t ClassicLkh(lkh& centrale, l_revocati* revocati, const enviroment& ambiente,
                   UserArray& utenti, int32_t nutenti, std::FILE* out);

// ClassicLkh without its last step, the bil_lkh.dat line: the work that
// changes only the tree, its users and primo_lkh, so that it can run beside
// the other scheme's.  Nullopt after printing the cause to `out` (none when
// balancing ran out of memory).
std::optional<RekeyCounts> UpdateClassicLkh(lkh& centrale, l_revocati* revocati,
                                            const enviroment& ambiente, UserArray& utenti,
                                            int32_t nutenti, std::FILE* out);

// Flags revoked the user whose node id is da_rev (nutenti leaves).
void RevocaClassicLkh(UserArray& utenti, int32_t nutenti, int32_t da_rev);

// 1 when every enabled user holds `sess` and no revoked one does; otherwise
// prints the first offending user to `out` and returns 0.
int VerificaClassicLkh(const chiave& sess, const UserArray& utenti, int32_t nutenti,
                       std::FILE* out);
// Prints what VerificaClassicLkh prints for user u, the first offending one
// (as UserArray::FirstAtFault finds it); returns 0.
int ReportClassicLkhFault(const UserArray& utenti, int32_t u, std::FILE* out);

// Admits users prossimo..prossimo+abilitati-1: enables them with empty key
// lists and inserts their leaves, whose marked paths the next round re-keys.
// Returns 1, or -1 after printing "Errore nell'inserimento di %ld\n" to `out`
// (users admitted before stay in the tree).
int AbilitaClassicLkh(lkh& centralelkh, UserArray& utenti, int32_t nutenti,
                      int32_t prossimo, int32_t abilitati, std::FILE* out);

// Enables user number da_abilitare with an empty key list.
void AbilitaUtenteClassicLkh(UserArray& utenticlkh, int32_t nutenti,
                             int32_t da_abilitare);

// Clears the re-keying marks of `radice` and everything below it.
void Ripristina(albero* radice);

// The Classic LKH scheme of a run: the functions above over its own tree and
// its own array of users.  Its files: lkh.dat (one line per round) and
// bil_lkh.dat.
class ClassicLkhScheme : public Scheme {
 public:
  const char* name() const override { return "LKH"; }
  // Unless the run is of HSD alone.
  bool Runs(const enviroment& ambiente) const override { return ambiente.algoritmi != 1; }
  const char* count_file() const override { return "lkh.dat"; }
  const char* bil_file() const override { return "bil_lkh.dat"; }
  std::vector<std::string> files() const override { return {"lkh.dat", "bil_lkh.dat"}; }
  UserArray& users(RunContext& /*run*/) override { return utenticlkh_; }
  int32_t batch(const enviroment& ambiente) const override { return ambiente.lotto_lkh; }

  // One user record per leaf of the SD tree.
  void Allocate(RunContext& run) override;
  // InitClassicLkh over the real users, with the HSD tree's fan-out and
  // imbalance.
  bool Init(RunContext& run) override;

  // In a run of Classic LKH alone, the progress line's first field: the
  // point the batch in progress reaches.
  void BeginStep(RunContext& run) override;
  // When the revocations since the last batch reach lotto_lkh, and in the
  // last round.
  bool Due(const RunContext& run) const override;
  void BeginUpdate(RunContext& run) override;
  // UpdateClassicLkh.
  bool Update(RunContext& run, std::FILE* out, RekeyCounts* counts,
              std::string* cause) override;
  bool UpdatesBeside() const override { return true; }
  std::string UpdateFailed(const RunContext& run) const override;
  // The progress line's last field.
  void ReportCount(RunContext& run, int64_t count) override;
  const char* check_step() const override { return "VerificaClassicLkh"; }
  chiave SessionKey() const override;
  // VerificaClassicLkh.
  bool KeyHeld(RunContext& run, const chiave& key, std::FILE* out) override;
  void ReportFault(RunContext& run, int32_t u, std::FILE* out) override;

  // AbilitaClassicLkh; its batch mark follows the list.
  bool Join(RunContext& run, int32_t prossimo, int32_t n, std::string* cause) override;

 private:
  lkh classiclkh_;
  UserArray utenticlkh_;
};

#endif  // SIMULATOR_CLASSICLKH_H_
