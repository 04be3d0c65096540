/*
 * Runs the HSD side of a simulation step: a batch turns the revocation list into a cover of
 * subsets, and the cover drives the rekeying of cstree_. Update refreshes and checks cover_ before
 * handing it to UpdateLkh, and FinishUpdate passes the same cover to KeepCover. The key read from
 * cstree_ by SessionKey can then be tested against the leaves through KeyHeld. cover_ and
 * cover_entries_ live from one batch to the next, so a later batch can extend the cover instead of
 * recomputing it.
 */
#include "simulator/hsd.h"

#include <algorithm>

#include "simulator/creasij.h"
#include "simulator/errore.h"

// Returns 1 when FirstAtFault gives a negative index, meaning no leaf is at fault. Otherwise it
// reports the first such leaf and returns the 0 that ReportHsdFault always gives.
int verifica(const chiave& sess, const sdtree& albero, std::FILE* out) {
  const int32_t fault =
      albero.albero.FirstAtFault(albero.albero.Holds(sess), 0, albero.numerofoglie);
  return fault < 0 ? 1 : ReportHsdFault(albero, fault, out);
}

int ReportHsdFault(const sdtree& albero, int32_t u, std::FILE* out) {
  if (albero.albero[u].revocato == 1) {
    std::fprintf(out, "\nL'utente %d ha la chiave ma e' revocato\n", u);
    return 0;
  }
  std::fprintf(out, "\nL'utente %d non ha la chiave ma e' legittimo (revocato vale %d)\n",
               u, 0);
  // The last leaf has no successor, so the bound keeps u + 1 within the leaves.
  if (u + 1 < albero.numerofoglie) {
    std::fprintf(out, "\nPer l'utente successivo %d revocato vale %d\n", u + 1,
                 albero.albero[u + 1].revocato);
  }
  return 0;
}

std::vector<std::string> HsdScheme::files() const {
  return {"hsd.dat", "nsubset.dat", "ins.dat", "canc.dat", "subset.dat", "bil_hsd.dat"};
}

bool HsdScheme::Init(RunContext& run) {
  return initlkh(&cstree_, run.ambiente->numerofigli, run.ambiente->sbilanciamento) == 1;
}

void HsdScheme::BeginStep(RunContext& run) {
  if (!run.verbose()) {
    // Opens a tab-separated row that EndCheck continues with the message count: 12 listed
    // revocations with 2 esclusi print 10.
    std::fprintf(run.out, "%ld\t",
                 static_cast<long>(run.lista_revocati->tot_revocati) -
                     run.alberosd->esclusi);
  }
}

bool HsdScheme::Due(const RunContext& run) const {
  return run.BatchDue(run.lista_revocati->primo_hsd, run.ambiente->lotto_hsd);
}

bool HsdScheme::Update(RunContext& run, std::FILE* out, RekeyCounts* counts,
                       std::string* cause) {
  const enviroment& ambiente = *run.ambiente;
  sdtree& alberosd = *run.alberosd;
  // Moves the threshold that Due tests on by one batch; Join lowers the same field by n.
  run.lista_revocati->primo_hsd += ambiente.lotto_hsd;
  run.TraceIn("calcolasij");
  const l_revocati& lista = *run.lista_revocati;
  // Only list entries added since the last cover are passed on: with cover_entries_ at 5 and
  // tot_revocati at 8, entries 5, 6 and 7. A negative cover_entries_, or one beyond the list,
  // means the old cover cannot be extended, and calcolasij builds it from the whole list.
  const bool extended =
      cover_entries_ >= 0 && cover_entries_ <= lista.tot_revocati &&
      ExtendCover(alberosd,
                  std::span<const int32_t>(lista.revocati.data() + cover_entries_,
                                           static_cast<size_t>(lista.tot_revocati -
                                                               cover_entries_)),
                  cover_, change_);
  if (!extended) calcolasij(alberosd, cover_, lista);
  cover_entries_ = lista.tot_revocati;
  run.TraceOut("calcolasij");
  run.TraceIn("controlla_copertura");
  if (controlla_copertura(cover_, *run.lista_revocati, alberosd, out) != 0) {
    *cause = CoverDump(run);
    return false;
  }
  run.TraceOut("controlla_copertura");
  run.TraceIn("Lkh");
  // The cover grows by at most two subsets per user revoked since the last
  // batch.  A batch can follow more new revocations than lotto_hsd when the
  // round quota does not divide it.
  const int32_t drawn = alberosd.tot_revocati - drawn_at_last_;
  drawn_at_last_ = alberosd.tot_revocati;
  // The growth check needs an earlier batch to compare with, so iteration 0 skips it, as does a
  // nonzero max. With lotto_hsd 4 and 6 users drawn, the limit is based on 6.
  if (run.niterazioni != 0 && ambiente.max == 0 &&
      NumeroSubset(cstree_.nsubsets, cover_.dimensione(),
                   std::max(ambiente.lotto_hsd, drawn)) == 0) {
    *cause = "Errore nel numero dei subset!\n";
    return false;
  }
  // change_ describes this cover only if ExtendCover succeeded; after a full recomputation a null
  // pointer is passed instead.
  const std::optional<RekeyCounts> update =
      UpdateLkh(&cstree_, cover_.elementi, alberosd.albero, alberosd.numerofoglie, out,
                extended ? &change_ : nullptr);
  if (!update) {
    *cause = UpdateFailed(run);
    return false;
  }
  *counts = *update;
  return true;
}

std::string HsdScheme::UpdateFailed(const RunContext& run) const {
  return Format("Errore nell'aggiornamento dell'albero HSD al passo %lld\n",
                static_cast<long long>(run.niterazioni));
}

// Works on the cover_ left by Update, so it must run before another batch replaces it. A failure
// gives the same message as a failed UpdateLkh.
bool HsdScheme::FinishUpdate(RunContext& run, std::string* cause) {
  if (KeepCover(&cstree_, cover_.elementi)) return true;
  *cause = UpdateFailed(run);
  return false;
}

// Closes the Lkh trace that Update opens and leaves open on success.
void HsdScheme::ReportCount(RunContext& run, int64_t /*count*/) {
  run.TraceOut("Lkh");
}

chiave HsdScheme::SessionKey() const {
  chiave sessione;
  Sessionkey(cstree_, &sessione);
  return sessione;
}

bool HsdScheme::KeyHeld(RunContext& run, const chiave& key, std::FILE* out) {
  return verifica(key, *run.alberosd, out) != 0;
}

void HsdScheme::ReportFault(RunContext& run, int32_t u, std::FILE* out) {
  ReportHsdFault(*run.alberosd, u, out);
}

void HsdScheme::EndCheck(RunContext& run, int64_t count) {
  const long revoked = run.lista_revocati->tot_revocati;
  if (!run.verbose()) std::fprintf(run.out, "%lld\t", static_cast<long long>(count));
  if (run.verbose()) std::fprintf(run.out, "Sono stati revocati %ld utenti\n", revoked);
  // Update reads this counter: once it leaves 0, the subset growth check can apply.
  ++run.niterazioni;
  if (run.verbose()) {
    // The escape writes e-grave as one ISO-8859-1 byte. The colon also ends the escape, which
    // would absorb a following hex digit.
    std::fprintf(run.out, "il numero utenti \xE8:%ld,i messaggi sono:%lld\n",
                 static_cast<long>(run.alberosd->numerofoglie) - revoked,
                 static_cast<long long>(count));
  }
}

bool HsdScheme::Join(RunContext& run, int32_t /*prossimo*/, int32_t n,
                     std::string* /*cause*/) {
  run.lista_revocati->primo_hsd -= n;
  // Marks the stored cover as not extendable, so the next Update recomputes it in full.
  cover_entries_ = -1;
  return true;
}

std::string HsdScheme::CoverDump(const RunContext& run) const {
  const sdtree& alberosd = *run.alberosd;
  const l_revocati& lista = *run.lista_revocati;
  std::string dump =
      Format("ERRORE NEL CALCOLO DELLA COPERTURA!!!\nHo %ld insiemi di copertura.\n",
             static_cast<long>(cover_.dimensione()));
  for (const sij& s : cover_.elementi) {
    dump += Format("%ld;%ld\t", static_cast<long>(s.i), static_cast<long>(s.j));
  }
  dump += "\nl_revocati:\n";
  for (int32_t k = 0; k < lista.tot_revocati; ++k) {
    dump += Format("%ld ", static_cast<long>(lista.revocati[k]));
  }
  dump += "\nI revocati sono:\n";
  for (int32_t u = 0; u < alberosd.numerofoglie; ++u) {
    if (alberosd.albero[u].revocato == 1) {
      // Prints the leaf's position in a heap-ordered binary tree rather than its user number: leaf
      // 2 of 8 appears as 9.
      dump += Format("%ld ", static_cast<long>(u) + alberosd.numerofoglie - 1);
    }
  }
  dump += "\n";
  dump += Format("Ho %ld revocati.\n", static_cast<long>(lista.tot_revocati));
  dump += "Albero sd:\n";
  dump += Format("\tNumero foglie: %ld\n", static_cast<long>(alberosd.numerofoglie));
  dump += Format("\tProssimo: %ld\n", static_cast<long>(alberosd.prossimo));
  dump += Format("\tEsclusi: %ld\n", static_cast<long>(alberosd.esclusi));
  dump += Format("\tTot Revocato: %ld\n", static_cast<long>(alberosd.tot_revocati));
  return dump;
}
