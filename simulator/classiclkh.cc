/*
 * Keeps a key tree whose leaves are the users and re-keys it in batches. Initialisation inserts
 * the starting members and flags the remaining user numbers revoked. A round then takes the next
 * batch from the shared revoked list, flags and deletes those users, moves primo_lkh past them and
 * hands the tree to the common re-keying engine. Joins do the reverse: they enable a user, empty
 * its key list and insert its leaf. The list and the tree use node ids while the user array uses
 * user numbers, so the code converts between them throughout. The scheme class at the end drives
 * these functions on its own tree and users.
 */
#include "simulator/classiclkh.h"

#include <algorithm>

#include "simulator/ambiente.h"
#include "simulator/errore.h"
#include "simulator/lkhutil.h"

int InitClassicLkh(lkh* centralelkh, int32_t primoutente, int32_t nutenti,
                   int32_t maxfigli, int32_t sbil, UserArray& utenticlkh,
                   std::FILE* out) {
  centralelkh->d = maxfigli;
  centralelkh->c = sbil;
  centralelkh->subsets.reset();
  centralelkh->root = MakeRoot(maxfigli, kClassicLkhRootKey);
  if (!centralelkh->root) return 0;
  albero* root = centralelkh->root.get();
  // The tree of the initial members, as inserting them one by one, clearing
  // every mark after each, would leave it: the first re-keying concerns only
  // later changes.
  int32_t failed = 0;
  if (!InsertUsers(root, primoutente, nutenti, maxfigli, &failed)) {
    std::fprintf(out, "Errore nell'inserimento di %ld\n", static_cast<long>(failed));
    return -1;
  }
  // primoutente serves both as the first leaf's node id and as the last user number. With 8 leaves
  // and 5 members it is 7: the tree got ids 7 to 11, and users 5, 6 and 7 are flagged here.
  for (int32_t u = nutenti; u <= primoutente; ++u) {
    utenticlkh[u].revocato = 1;
    utenticlkh.Clear(u);
  }
  return 1;
}

int64_t ClassicLkh(lkh& centrale, l_revocati* revocati, const enviroment& ambiente,
                   UserArray& utenti, int32_t nutenti, std::FILE* out) {
  const std::optional<RekeyCounts> counts =
      UpdateClassicLkh(centrale, revocati, ambiente, utenti, nutenti, out);
  // The file line is written only after a successful update; a failed save also gives -1, though
  // the tree and primo_lkh have already moved on.
  if (!counts || !SaveBalancedCount("bil_lkh.dat", counts->with_balancing, out))
    return -1;
  return counts->without_balancing;
}

std::optional<RekeyCounts> UpdateClassicLkh(lkh& centrale, l_revocati* revocati,
                                            const enviroment& ambiente, UserArray& utenti,
                                            int32_t nutenti, std::FILE* out) {
  albero* root = centrale.root.get();
  // The batch may be short: with 10 entries in the list, primo_lkh at 8 and a lotto_lkh of 4, n is
  // 2.
  const int32_t n = Min(revocati->tot_revocati - revocati->primo_lkh, ambiente.lotto_lkh);
  for (int32_t k = revocati->primo_lkh; k < revocati->primo_lkh + n; ++k) {
    const int32_t v = revocati->revocati[k];
    RevocaClassicLkh(utenti, nutenti, v);
    if (!Delete(root, Sij{v, v})) {
      std::fprintf(out,
                   "ERRORE su ClassicLeave cercavo il nodo %ld alla revoca %ld-esima\n",
                   static_cast<long>(v), static_cast<long>(k));
      return std::nullopt;
    }
  }
  // Advanced only once the whole batch is deleted; after a failed deletion it still points at the
  // batch's first entry.
  revocati->primo_lkh += n;
  return RekeyAndCount(root, utenti, nutenti, centrale.c, centrale.d,
                       "ERRORE su ClassicRekeying\n", out);
}

void RevocaClassicLkh(UserArray& utenti, int32_t nutenti, int32_t da_rev) {
  // Turns a node id into a user number: with 8 leaves, node 9 is user 2.
  utenti[da_rev - nutenti + 1].revocato = 1;
}

int VerificaClassicLkh(const chiave& sess, const UserArray& utenti, int32_t nutenti,
                       std::FILE* out) {
  const int32_t fault = utenti.FirstAtFault(utenti.Holds(sess), 0, nutenti);
  return fault < 0 ? 1 : ReportClassicLkhFault(utenti, fault, out);
}

int ReportClassicLkhFault(const UserArray& utenti, int32_t u, std::FILE* out) {
  // The caller already knows u is at fault, so the flag alone tells which way: a revoked user must
  // be holding the key, an enabled one must be lacking it.
  if (utenti[u].revocato != 0) {
    std::fprintf(out, "\nL'utente %d ha la chiave ma e' revocato\n", u);
  } else {
    std::fprintf(out, "\nL'utente %d non ha la chiave ma e' legittimo\n", u);
  }
  return 0;
}

int AbilitaClassicLkh(lkh& centralelkh, UserArray& utenti, int32_t nutenti,
                      int32_t prossimo, int32_t abilitati, std::FILE* out) {
  for (int32_t i = prossimo; i < prossimo + abilitati; ++i) {
    AbilitaUtenteClassicLkh(utenti, nutenti, i);
    // The inverse of the conversion in RevocaClassicLkh: with 8 leaves, user 2 gets node id 9.
    const int32_t v = nutenti + i - 1;
    if (!Inserisci(centralelkh.root.get(), Sij{v, v}, centralelkh.d)) {
      std::fprintf(out, "Errore nell'inserimento di %ld\n", static_cast<long>(v));
      return -1;
    }
  }
  return 1;
}

void AbilitaUtenteClassicLkh(UserArray& utenticlkh, int32_t /*nutenti*/,
                             int32_t da_abilitare) {
  utenticlkh[da_abilitare].revocato = 0;
  utenticlkh.Clear(da_abilitare);
}

void Ripristina(albero* radice) { ClearMarks(radice); }

void ClassicLkhScheme::Allocate(RunContext& run) {
  utenticlkh_.Reset(static_cast<size_t>(run.alberosd->numerofoglie), kClassicLkhInlineKeys);
}

bool ClassicLkhScheme::Init(RunContext& run) {
  const enviroment& ambiente = *run.ambiente;
  // Both failure results, 0 for the root and -1 for an insertion, become false here.
  return InitClassicLkh(&classiclkh_, run.alberosd->numerofoglie - 1,
                        ambiente.numero_utenti, ambiente.numerofigli,
                        ambiente.sbilanciamento, utenticlkh_, run.out) == 1;
}

void ClassicLkhScheme::BeginStep(RunContext& run) {
  if (run.ambiente->algoritmi != 2) return;
  const l_revocati& lista = *run.lista_revocati;
  // The sum is widened to 64 bits because a large lotto_lkh could overflow 32. With 16 leaves, 4
  // excluded, primo_lkh 4 and batches of 5, it prints min(9, 16) - 4 = 5.
  std::fprintf(run.out, "%ld\t",
               static_cast<long>(
                   std::min<int64_t>(int64_t{lista.primo_lkh} + run.ambiente->lotto_lkh,
                                     run.alberosd->numerofoglie) -
                   run.alberosd->esclusi));
}

bool ClassicLkhScheme::Due(const RunContext& run) const {
  return run.BatchDue(run.lista_revocati->primo_lkh, run.ambiente->lotto_lkh);
}

void ClassicLkhScheme::BeginUpdate(RunContext& run) {
  // The revocation of each user happens inside ClassicLkh.
  run.TraceIn("RevocaClassicLkh");
  run.TraceOut("RevocaClassicLkh");
  // This trace step stays open across Update and is closed by ReportCount.
  run.TraceIn("ClassicLkh");
}

bool ClassicLkhScheme::Update(RunContext& run, std::FILE* out, RekeyCounts* counts,
                              std::string* cause) {
  // Messages go to the `out` passed in, not to run.out, since this step may run beside the other
  // scheme's. `counts` is written only on success.
  const std::optional<RekeyCounts> update =
      UpdateClassicLkh(classiclkh_, run.lista_revocati, *run.ambiente, utenticlkh_,
                       run.alberosd->numerofoglie, out);
  if (!update) {
    *cause = UpdateFailed(run);
    return false;
  }
  *counts = *update;
  return true;
}

std::string ClassicLkhScheme::UpdateFailed(const RunContext& run) const {
  return Format("Errore nell'aggiornamento dell'albero LKH con %ld revocati\n",
                static_cast<long>(run.lista_revocati->tot_revocati));
}

void ClassicLkhScheme::ReportCount(RunContext& run, int64_t count) {
  run.Trace("Messaggi totali LKH: ");
  std::fprintf(run.out, "%lld", static_cast<long long>(count));
  run.TraceOut("ClassicLkh");
}

chiave ClassicLkhScheme::SessionKey() const {
  chiave sessione;
  Sessionkey(classiclkh_, &sessione);
  return sessione;
}

bool ClassicLkhScheme::KeyHeld(RunContext& run, const chiave& key, std::FILE* out) {
  return VerificaClassicLkh(key, utenticlkh_, run.alberosd->numerofoglie, out) != 0;
}

void ClassicLkhScheme::ReportFault(RunContext& /*run*/, int32_t u, std::FILE* out) {
  ReportClassicLkhFault(utenticlkh_, u, out);
}

bool ClassicLkhScheme::Join(RunContext& run, int32_t prossimo, int32_t n,
                            std::string* cause) {
  if (AbilitaClassicLkh(classiclkh_, utenticlkh_, run.alberosd->numerofoglie, prossimo,
                        n, run.out) == -1) {
    *cause = "Errore nell'inserimento di utenti nell'alg. LKH\n";
    return false;
  }
  // primo_lkh is an index into the revoked list, so it drops by the n users who are no longer
  // revoked. A failed join leaves it unchanged.
  run.lista_revocati->primo_lkh -= n;
  return true;
}
