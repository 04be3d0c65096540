#include "simulator/communication.h"

#include <cassert>
#include <new>

namespace {

// Puts a copy of `k` at the head of the key list of the user of leaf `nodo`.
// Returns false when memory ran out.
bool GiveToLeafUser(const chiave& k, int32_t nodo, std::vector<nodosd>& utenti,
                    int32_t nutenti) {
  const int32_t utente = nodo - (nutenti - 1);
  assert(utente >= 0 && utente < nutenti && static_cast<size_t>(utente) < utenti.size());
  try {
    utenti[utente].shortkeys.push_front(k);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool IsSdLeaf(int32_t nodo, int32_t nutenti) { return nodo >= nutenti - 1; }

}  // namespace

int Broadcast(const chiave& nuova, const listasij& destinatari,
              std::vector<nodosd>& utenti, int32_t nutenti) {
  for (const sij& p : destinatari) {
    bool ok;
    if (p.i == p.j || IsSdLeaf(p.i, nutenti)) {
      // (v, v) is a Classic LKH user; a cover subset rooted at a leaf is that
      // leaf's user alone.
      ok = GiveToLeafUser(nuova, p.i, utenti, nutenti);
    } else {
      ok = Decifra(nuova, 2 * p.i + 1, p.j, utenti, nutenti) == 1 &&
           Decifra(nuova, 2 * p.i + 2, p.j, utenti, nutenti) == 1;
    }
    if (!ok) return 0;
  }
  return 1;
}

int Decifra(const chiave& nuova, int32_t i, int32_t j, std::vector<nodosd>& utenti,
            int32_t nutenti) {
  if (i == j) return 1;  // the excluded subtree gets nothing
  if (IsSdLeaf(i, nutenti)) return GiveToLeafUser(nuova, i, utenti, nutenti) ? 1 : 0;
  if (Decifra(nuova, 2 * i + 1, j, utenti, nutenti) != 1) return 0;
  return Decifra(nuova, 2 * i + 2, j, utenti, nutenti);
}

void EliminaChiave(const chiave& vecchia, std::vector<nodosd>& utenti, int32_t nutenti,
                   int32_t utenteiniziale) {
  assert(utenteiniziale >= 0 &&
         static_cast<size_t>(utenteiniziale) + nutenti <= utenti.size());
  for (int32_t u = utenteiniziale; u < utenteiniziale + nutenti; ++u) {
    utenti[u].shortkeys.remove_first(vecchia);
  }
}
