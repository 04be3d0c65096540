#include "simulator/steiner.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "simulator/ambiente.h"
#include "simulator/errore.h"
#include "simulator/resultfile.h"

void initsd(sdtree& alberosd, l_revocati& lista_revocati) {
  lista_revocati.tot_revocati = 0;
  lista_revocati.primo_hsd = 0;
  lista_revocati.primo_lkh = 0;
  alberosd.albero.Reset(static_cast<size_t>(alberosd.numerofoglie));
  for (int32_t u = alberosd.prossimo; u < alberosd.numerofoglie; ++u) {
    alberosd.albero[u].revocato = 1;
    lista_revocati.revocati[lista_revocati.tot_revocati++] =
        u + alberosd.numerofoglie - 1;
  }
  // The due tests of the schemes count only the revocations drawn.
  lista_revocati.primo_hsd = lista_revocati.tot_revocati;
  lista_revocati.primo_lkh = lista_revocati.tot_revocati;
  RebuildEnabledUsers(alberosd);
}

void RebuildEnabledUsers(sdtree& alberosd) {
  alberosd.enabled_users.Rebuild(alberosd.numerofoglie, [&alberosd](int32_t u) {
    return alberosd.albero[u].revocato;
  });
}

int32_t revoca(const enviroment& ambiente, l_revocati& lista_revocati,
               RandomSource& source) {
  sdtree& alberosd = *ambiente.alberosd;
  std::string line;
  const int32_t quota = std::min(ambiente.lotto_hsd, ambiente.lotto_lkh);
  for (int32_t drawn = 0; drawn < quota && alberosd.tot_revocati < ambiente.finale;
       ++drawn) {
    // With joins on, every leaf can be revoked before the excluded ones are
    // admitted: the round then draws no further and a later join goes on.
    if (lista_revocati.tot_revocati >= alberosd.numerofoglie) break;
    int32_t id = fornisci_utente_revocato(alberosd, source);
    line += std::to_string(id);
    line += ' ';
    alberosd.albero[id - alberosd.numerofoglie + 1].revocato = 1;
    alberosd.enabled_users.Set(id - alberosd.numerofoglie + 1, false);
    ++alberosd.tot_revocati;
    lista_revocati.revocati[lista_revocati.tot_revocati++] = id;
  }
  line += '\n';
  AppendOrFail("revocati.dat", line);
  return lista_revocati.tot_revocati;
}

int32_t fornisci_utente_revocato(const sdtree& alberosd, RandomSource& source) {
  const EnabledUsers& enabled = alberosd.enabled_users;
  assert(enabled.size() == alberosd.numerofoglie && enabled.count() > 0);
  const uint32_t a = DrawAbs(source);
  const int32_t chosen =
      enabled.Select(static_cast<int32_t>(a % static_cast<uint32_t>(enabled.count())));
  assert(alberosd.albero[chosen].revocato == 0);
  return alberosd.numerofoglie + chosen - 1;
}

int32_t inserisci(UserArray& albero, int32_t min, int32_t max, int32_t ultimo,
                  int32_t numeroutenti, RandomSource& source) {
  uint32_t a = DrawAbs(source);  // drawn even when the range holds one value
  // Settings with max below min draw from [max, min].
  int64_t lo = std::min(min, max), hi = std::max(min, max);
  int64_t n = lo == hi ? lo : lo + static_cast<int64_t>(a % (hi - lo + 1));
  if (ultimo + n > numeroutenti) n = numeroutenti - ultimo;
  for (int64_t u = ultimo; u < ultimo + n; ++u) albero[u].revocato = 0;
  return static_cast<int32_t>(n);
}

int32_t abilitati(std::vector<int32_t>& l_abilitati, const UserArray& albero,
                  int32_t numero) {
  l_abilitati.clear();
  for (int32_t u = 0; u < numero; ++u) {
    if (albero[u].revocato == 0) l_abilitati.push_back(u);
  }
  return static_cast<int32_t>(l_abilitati.size());
}

// ---- Steiner tree ----------------------------------------------------------

std::vector<int32_t> stainer_tree(int32_t numero, std::span<const int32_t> revocati,
                                  int32_t tot_rev) {
  assert(numero >= 1 && (numero & (numero - 1)) == 0);
  assert(tot_rev >= 0 && static_cast<size_t>(tot_rev) <= revocati.size());
  const char* const kNoMemory = "Errore nella calloc in stainer_tree\n";
  // One mark bit per node id 0..2*numero-2, formed in 64 bits since 2*numero
  // overflows for 2^30 leaves.  calloc hands out large tables as untouched
  // zero pages, so a large tree with few revoked leaves costs little.
  const int64_t nodes = 2 * int64_t{numero} - 1;
  const size_t words = static_cast<size_t>((nodes + 63) / 64);
  std::unique_ptr<uint64_t, decltype(&std::free)> marks(
      static_cast<uint64_t*>(std::calloc(words, sizeof(uint64_t))), &std::free);
  if (marks == nullptr) throw FatalError(kNoMemory);
  try {
    // Walking up from each revoked leaf marks its path to the root; a walk
    // stops at the first node already marked, whose own path to the root an
    // earlier walk has marked.
    std::vector<int32_t> list;
    for (int32_t k = 0; k < tot_rev; ++k) {
      for (int32_t w = revocati[k]; w >= 0; w = w > 0 ? (w - 1) / 2 : -1) {
        assert(w < nodes);
        uint64_t& word = marks.get()[w / 64];
        const uint64_t bit = uint64_t{1} << (w % 64);
        if (word & bit) break;
        word |= bit;
        list.push_back(w);
      }
    }
    std::sort(list.begin(), list.end());
    return list;
  } catch (const std::bad_alloc&) {
    throw FatalError(kNoMemory);
  }
}
