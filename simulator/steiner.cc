#include "simulator/steiner.h"

// ---- Steiner tree ----------------------------------------------------------

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <memory>
#include <new>

#include "simulator/errore.h"

std::vector<int32_t> stainer_tree(int32_t numero, const std::vector<int32_t>& revocati,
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
