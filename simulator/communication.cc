#include "simulator/communication.h"

#include <cassert>
#include <new>

#include "simulator/creasij.h"

namespace {

bool IsSdLeaf(int64_t nodo, int32_t nutenti) { return nodo >= nutenti - 1; }

// Whether node `j` is `x` or lies below it.
bool InSubtree(int64_t j, int64_t x, int32_t nutenti) {
  if (j < x || j > 2 * int64_t{nutenti} - 2) return false;
  const int up = NodeDepth(j) - NodeDepth(x);
  return ((j + 1) >> up) == x + 1;
}

// Gathers the users below node x except those below node j: the leaves of x
// before j's, then those after it.  When j is not x nor below it, that is
// every user below x.
void GatherBelow(UserArray::Delivery& delivery, int32_t x, int32_t j, int32_t nutenti) {
  const LeafRange all = LeavesBelow(x, nutenti);
  LeafRange skipped{all.last + 1, all.last};  // nothing
  if (InSubtree(j, x, nutenti)) skipped = LeavesBelow(j, nutenti);
  const int64_t first_leaf = nutenti - 1;
  if (all.first < skipped.first) {
    delivery.AddRange(static_cast<int32_t>(all.first - first_leaf),
                      static_cast<int32_t>(skipped.first - 1 - first_leaf));
  }
  if (skipped.last < all.last) {
    delivery.AddRange(static_cast<int32_t>(skipped.last + 1 - first_leaf),
                      static_cast<int32_t>(all.last - first_leaf));
  }
}

}  // namespace

int Broadcast(const chiave& nuova, std::span<const sij> destinatari, UserArray& utenti,
              int32_t nutenti) {
  assert(static_cast<size_t>(nutenti) <= utenti.size());
  try {
    UserArray::Delivery delivery(utenti, nuova);
    for (const sij& p : destinatari) {
      if (p.i == p.j || IsSdLeaf(p.i, nutenti)) {
        // (v, v) is a Classic LKH user; a cover subset rooted at a leaf is
        // that leaf's user alone.
        delivery.Add(p.i - (nutenti - 1));
      } else {
        GatherBelow(delivery, 2 * p.i + 1, p.j, nutenti);
        GatherBelow(delivery, 2 * p.i + 2, p.j, nutenti);
      }
    }
    delivery.Serve();
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
}

int Decifra(const chiave& nuova, int32_t i, int32_t j, UserArray& utenti,
            int32_t nutenti) {
  try {
    UserArray::Delivery delivery(utenti, nuova);
    GatherBelow(delivery, i, j, nutenti);
    delivery.Serve();
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
}

void EliminaChiave(const chiave& vecchia, UserArray& utenti, int32_t nutenti,
                   int32_t utenteiniziale) {
  assert(utenteiniziale >= 0 &&
         static_cast<size_t>(utenteiniziale) + nutenti <= utenti.size());
  utenti.Withdraw(vecchia, utenteiniziale, nutenti);
}
