#include "simulator/steiner.h"

// ---- Steiner tree ----------------------------------------------------------

#include <algorithm>
#include <cassert>
#include <new>

#include "simulator/errore.h"

std::vector<int32_t> stainer_tree(int32_t numero, const std::vector<int32_t>& revocati,
                                  int32_t tot_rev) {
  assert(numero >= 1 && (numero & (numero - 1)) == 0);
  assert(tot_rev >= 0 && static_cast<size_t>(tot_rev) <= revocati.size());
  // 2*numero - 1 node ids; formed in 64 bits since 2*numero overflows for 2^30.
  const int64_t nodes = 2 * int64_t{numero} - 1;
  try {
    // One mark per node id.  Walking up from each revoked leaf marks its path;
    // a walk stops at the first node already marked, since the rest of its
    // path to the root was marked by an earlier walk.
    std::vector<bool> marked(static_cast<size_t>(nodes), false);
    std::vector<int32_t> list;
    for (int32_t k = 0; k < tot_rev; ++k) {
      for (int32_t w = revocati[k]; w >= 0 && !marked[w]; w = w > 0 ? (w - 1) / 2 : -1) {
        assert(w < nodes);
        marked[w] = true;
        list.push_back(w);
      }
    }
    std::sort(list.begin(), list.end());
    return list;
  } catch (const std::bad_alloc&) {
    throw FatalError("Errore nella calloc in stainer_tree\n");
  }
}

// Stand-in until the users' functions of this module land; it replaces the
// contents of `l_abilitati`.
int32_t abilitati(std::vector<int32_t>& l_abilitati, const std::vector<nodosd>& albero,
                  int32_t numero) {
  l_abilitati.clear();
  for (int32_t u = 0; u < numero; ++u) {
    if (albero[u].revocato == 0) l_abilitati.push_back(u);
  }
  return static_cast<int32_t>(l_abilitati.size());
}
