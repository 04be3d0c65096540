#include "simulator/creasij.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <new>

#include "simulator/errore.h"
#include "simulator/steiner.h"

namespace {

// Whether node `id` belongs to the Steiner tree.  Child ids are formed in 64
// bits: below a leaf of a tree of 2^30 leaves they pass 2^31.
bool Listed(const std::vector<int32_t>& arr, int64_t id) {
  return std::binary_search(arr.begin(), arr.end(), id);
}

// The leaf at the end of the path of the Steiner tree that starts at `x`.
// REQUIRES: the Steiner subtree of x holds exactly one leaf.
int32_t PathLeaf(const std::vector<int32_t>& arr, int32_t x) {
  for (;;) {
    const int64_t left = 2 * int64_t{x} + 1;
    if (Listed(arr, left)) {
      x = static_cast<int32_t>(left);
    } else if (Listed(arr, left + 1)) {
      x = static_cast<int32_t>(left + 1);
    } else {
      return x;
    }
  }
}

void Append(copertura& cover, int32_t i, int32_t j) {
  try {
    cover.elementi.push_back(sij{i, j});
  } catch (const std::bad_alloc&) {
    throw FatalError("errore nella realloc, funzione creasij\n");
  }
}

void PrintFound(const std::vector<int32_t>& coperti, std::FILE* out) {
  std::fputs("\tGli abilitati sono:\n\t", out);
  for (int32_t x : coperti) std::fprintf(out, "%ld\t", static_cast<long>(x));
  std::fputs("\n", out);
}

}  // namespace

int32_t calcolasij(const sdtree& alberosd, copertura& cover,
                   const l_revocati& lista_revocati) {
  std::vector<int32_t> arr = stainer_tree(alberosd.numerofoglie, lista_revocati.revocati,
                                          lista_revocati.tot_revocati);
  if (arr.empty()) throw FatalError("STEINER E' VUOTO\n");
  cover.elementi.clear();
  if (arr.size() == 1) {
    // Only the root is marked: a one-user tree whose user is revoked.
    try {
      cover.elementi.push_back(sij{0, arr[0]});
    } catch (const std::bad_alloc&) {
      throw FatalError("Errore nell'allocazione della capoerura\n");
    }
    return cover.dimensione();
  }
  return creasij(arr, cover);
}

int32_t creasij(std::vector<int32_t>& arr, copertura& cover) {
  while (arr.size() >= 2) {
    int32_t v = 0;
    if (trova2albero(0, arr, v) == 1) {
      // One path from the root is left; its last id is the leaf.
      Append(cover, 0, arr.back());
      break;
    }
    int32_t i = 0;
    int32_t j = 0;
    fogliediv(v, arr, i, j);
    // A child that is itself the leaf below it holds only revoked users.
    if (i != 2 * v + 1) Append(cover, 2 * v + 1, i);
    if (j != 2 * v + 2) Append(cover, 2 * v + 2, j);
    eliminanodi(arr, v);
  }
  return cover.dimensione();
}

int32_t trova2albero(int32_t nodo, const std::vector<int32_t>& arr, int32_t& v) {
  assert(Listed(arr, nodo));
  const int64_t left = 2 * int64_t{nodo} + 1;
  const bool has_left = Listed(arr, left);
  const bool has_right = Listed(arr, left + 1);
  if (!has_left && !has_right) return 1;
  if (!has_right) return trova2albero(static_cast<int32_t>(left), arr, v);
  if (!has_left) return trova2albero(static_cast<int32_t>(left + 1), arr, v);
  // Two branches: the leftmost cherry lies in the left one if that one
  // branches again, else in the right one, else this node is the cherry.
  if (trova2albero(static_cast<int32_t>(left), arr, v) > 1) return 2;
  if (trova2albero(static_cast<int32_t>(left + 1), arr, v) > 1) return 2;
  v = nodo;
  return 2;
}

void fogliediv(int32_t nodo, const std::vector<int32_t>& arr, int32_t& i, int32_t& j) {
  assert(Listed(arr, 2 * int64_t{nodo} + 1) && Listed(arr, 2 * int64_t{nodo} + 2));
  i = PathLeaf(arr, 2 * nodo + 1);
  j = PathLeaf(arr, 2 * nodo + 2);
}

void marcanodi(std::vector<int32_t>& arr, int32_t nodo) {
  assert(nodo >= 0);
  const int depth = NodeDepth(nodo);
  for (int32_t& x : arr) {
    if (x < 0) continue;
    // x lies below nodo when climbing the depth difference from x reaches it;
    // in the numbering id+1 climbs one level per bit shifted out.
    const int up = NodeDepth(x) - depth;
    if (up >= 0 && ((int64_t{x} + 1) >> up) == int64_t{nodo} + 1) x = -1;
  }
}

int32_t eliminanodi(std::vector<int32_t>& arr, int32_t nodo) {
  assert(nodo >= 0 && nodo <= (int32_t{1} << 30) - 2);
  marcanodi(arr, 2 * nodo + 1);
  marcanodi(arr, 2 * nodo + 2);
  arr.erase(std::remove(arr.begin(), arr.end(), -1), arr.end());
  return static_cast<int32_t>(arr.size());
}

int NodeDepth(int64_t node) {
  assert(node >= 0);
  return std::bit_width(static_cast<uint64_t>(node) + 1) - 1;
}

LeafRange LeavesBelow(int64_t node, int32_t numerofoglie) {
  assert(numerofoglie >= 1 && std::has_single_bit(static_cast<uint32_t>(numerofoglie)));
  const int h = std::countr_zero(static_cast<uint32_t>(numerofoglie));
  const int d = NodeDepth(node);
  assert(d <= h);
  const int shift = h - d;
  return LeafRange{((node + 1) << shift) - 1, ((node + 2) << shift) - 2};
}

int controlla_copertura(const copertura& cop, const l_revocati& list_revocati,
                        const sdtree& alberosd, std::FILE* out) {
  const int32_t n = alberosd.numerofoglie;
  // The revoked list also holds the excluded leaves, so this is exactly the
  // number of users the cover must hold.
  const int32_t numeroabilitati = n - list_revocati.tot_revocati;
  assert(numeroabilitati >= 0);

  std::vector<int32_t> coperti;  // the users the subsets hold, in cover order
  try {
    coperti.assign(numeroabilitati, 0);
  } catch (const std::bad_alloc&) {
    throw FatalError(
        Format("\tErrore nell'allocazione in controlla copertura di %ld elementi\n",
               static_cast<long>(numeroabilitati)));
  }
  int32_t ultimo = 0;  // entries of coperti filled
  for (const sij& s : cop.elementi) {
    const LeafRange in = LeavesBelow(s.i, n);
    const LeafRange out_range = LeavesBelow(s.j, n);
    // The leaves of i left of j's range, then those right of it; when the two
    // ranges are disjoint one of the pieces is the whole of i's range.
    const int64_t pieces[2][2] = {{in.first, std::min(in.last, out_range.first - 1)},
                                  {std::max(in.first, out_range.last + 1), in.last}};
    for (const auto& piece : pieces) {
      for (int64_t x = piece[0]; x <= piece[1]; ++x) {
        if (ultimo == numeroabilitati) {
          std::fputs(
              "\tLa copertura trovata \xE8"
              " troppo grande\n",
              out);
          std::fprintf(out, "\tnumeroabilitati vale: %ld, ultimo: %ld\n",
                       static_cast<long>(numeroabilitati),
                       static_cast<long>(numeroabilitati) + 1);
          PrintFound(coperti, out);
          return 1;
        }
        coperti[ultimo++] = static_cast<int32_t>(x);
      }
    }
  }
  if (ultimo != numeroabilitati) {
    std::fprintf(out, "\tLe coperture non coincidono: ultimo=%ld\t,n abilitati=%ld\n",
                 static_cast<long>(ultimo), static_cast<long>(numeroabilitati));
    PrintFound(coperti, out);
    return 1;
  }
  std::sort(coperti.begin(), coperti.end(),
            [](int32_t a, int32_t b) { return comparatore(a, b) < 0; });

  std::vector<int32_t> l_abilitati;  // user numbers of the enabled users
  int32_t trovati = 0;
  try {
    l_abilitati.assign(n, 0);
    trovati = abilitati(l_abilitati, alberosd.albero, n);
  } catch (const std::bad_alloc&) {
    throw FatalError(
        Format("\tErrore nell'allocazione in controlla copertura di %ld elementi per "
               "l_abilitati\n",
               static_cast<long>(numeroabilitati)));
  }
  // A count that disagrees means the revoked marks and the revoked list
  // disagree; no cover can then be right.
  if (trovati != numeroabilitati) return 1;
  for (int32_t k = 0; k < numeroabilitati; ++k) {
    if (int64_t{coperti[k]} != int64_t{l_abilitati[k]} + n - 1) return 1;
  }
  return 0;
}

int NumeroSubset(int64_t vecchionum, int64_t nuovonum, int64_t utenti_da_rev) {
  return nuovonum <= vecchionum + 2 * utenti_da_rev ? 1 : 0;
}

int comparatore(int32_t a, int32_t b) { return (a > b) - (a < b); }
