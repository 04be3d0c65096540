#include "simulator/lkh.h"

#include <charconv>
#include <new>
#include <string>

#include "simulator/errore.h"
#include "simulator/lkhutil.h"
#include "simulator/resultfile.h"

int initlkh(lkh* centralelkh, int32_t maxfigli, int32_t sbilanciamento) {
  centralelkh->d = maxfigli;
  centralelkh->c = sbilanciamento;
  centralelkh->subsets.reset();
  centralelkh->nsubsets = 0;
  centralelkh->root = MakeRoot(maxfigli, kHsdRootKey);
  return centralelkh->root ? 1 : 0;
}

namespace {

// The cover as one subset.dat line: "(i,j) " per subset, then a newline.
std::string CoverLine(const std::vector<Sij>& cover) {
  // Each item takes at most 2 * 11 digits and signs and 4 more bytes.
  std::string line(cover.size() * 26 + 1, '\0');
  char* at = line.data();
  char* const end = line.data() + line.size();
  for (const Sij& s : cover) {
    *at++ = '(';
    at = std::to_chars(at, end, s.i).ptr;
    *at++ = ',';
    at = std::to_chars(at, end, s.j).ptr;
    *at++ = ')';
    *at++ = ' ';
  }
  *at++ = '\n';
  line.resize(static_cast<size_t>(at - line.data()));
  return line;
}

}  // namespace

int64_t Lkh(lkh* centrale, const std::vector<Sij>& attuali, UserArray& utentisd,
            int32_t nutentisd, std::FILE* out) {
  const std::optional<RekeyCounts> counts =
      UpdateLkh(centrale, attuali, utentisd, nutentisd, out);
  if (!counts || !SaveBalancedCount("bil_hsd.dat", counts->with_balancing, out) ||
      !KeepCover(centrale, attuali)) {
    return -1;
  }
  return counts->without_balancing;
}

std::optional<RekeyCounts> UpdateLkh(lkh* centrale, const std::vector<Sij>& attuali,
                                     UserArray& utentisd, int32_t nutentisd,
                                     std::FILE* out) {
  const int32_t nsubsets = static_cast<int32_t>(attuali.size());
  AppendOrFail("nsubset.dat", Format("%ld\n", static_cast<long>(nsubsets)));
  AppendOrFail("subset.dat", CoverLine(attuali));

  // Subsets that came into the cover, in new-cover order, and subsets that
  // left it, in stored order.
  std::optional<std::vector<Sij>> da_inserire, da_cancellare;
  const int32_t nins = Differenza(
      &attuali, centrale->subsets ? &*centrale->subsets : nullptr, &da_inserire);
  if (nins < 0) return std::nullopt;
  const int32_t ncan = Differenza(centrale->subsets ? &*centrale->subsets : nullptr,
                                  &attuali, &da_cancellare);
  if (ncan < 0) return std::nullopt;
  AppendOrFail("ins.dat", Format("%ld\n", static_cast<long>(nins)));
  AppendOrFail("canc.dat", Format("%ld\n", static_cast<long>(ncan)));

  // A subset that left and one that came pair up by position: the leaf keeps
  // its place and only changes identity.  The rest are deleted or inserted.
  albero* root = centrale->root.get();
  const int32_t paired = Min(nins, ncan);
  for (int32_t k = 0; k < paired; ++k) {
    if (!Substitute(root, (*da_cancellare)[k], (*da_inserire)[k])) return std::nullopt;
  }
  for (int32_t k = paired; k < ncan; ++k) {
    if (!Delete(root, (*da_cancellare)[k])) return std::nullopt;
  }
  for (int32_t k = paired; k < nins; ++k) {
    if (!Inserisci(root, (*da_inserire)[k], centrale->d)) return std::nullopt;
  }
  return RekeyAndCount(root, utentisd, nutentisd, centrale->c, centrale->d,
                       "Errore su Rekeying!\n", out);
}

bool KeepCover(lkh* centrale, const std::vector<Sij>& attuali) {
  try {
    centrale->subsets = attuali;
  } catch (const std::bad_alloc&) {
    return false;
  }
  centrale->nsubsets = static_cast<int32_t>(attuali.size());
  return true;
}

void Sessionkey(const lkh& centrale, chiave* disessione) {
  *disessione = centrale.root->key();
}
