#include "simulator/creasij.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <new>

#include "simulator/enabled_users.h"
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

// The lowest common ancestor of two leaves: in the numbering, id+1 of a node
// is the binary prefix of id+1 of every node below it.
int32_t LeafAncestor(int32_t a, int32_t b) {
  const uint32_t x = static_cast<uint32_t>(a) + 1;
  const uint32_t y = static_cast<uint32_t>(b) + 1;
  const int shift = std::bit_width(x ^ y);
  return static_cast<int32_t>((x >> shift) - 1);
}

// The cover of the Steiner tree of the revoked leaves [first, last)
// (ascending, distinct, at least one), in the order of the cherry
// construction: taking the leftmost cherry each time visits the branching
// nodes of the Steiner tree in post-order -- the left subtree's, the right
// subtree's, then the node itself, which is a cherry once both its subtrees
// have collapsed to a single leaf.  Appends the subsets of every branching
// node and returns the node the whole tree collapses into (its topmost
// branching node, or the only leaf).  O(r log r) for r leaves.
int32_t CollapseSteinerTree(const int32_t* first, const int32_t* last,
                            int32_t numerofoglie, copertura& cover) {
  if (last - first == 1) return *first;
  const int32_t v = LeafAncestor(*first, *(last - 1));
  const int32_t left = 2 * v + 1;
  const int64_t last_of_left = LeavesBelow(left, numerofoglie).last;
  const int32_t* middle = std::upper_bound(first, last, last_of_left);
  const int32_t i = CollapseSteinerTree(first, middle, numerofoglie, cover);
  const int32_t j = CollapseSteinerTree(middle, last, numerofoglie, cover);
  // A child that is itself the leaf below it holds only revoked users.
  if (i != left) Append(cover, left, i);
  if (j != left + 1) Append(cover, left + 1, j);
  return v;
}

// The revoked leaves, ascending and each once.  Many of them are read off a
// bit table of the leaves; few are sorted.
std::vector<int32_t> SortedLeaves(const l_revocati& lista_revocati,
                                  int32_t numerofoglie) {
  const auto first = lista_revocati.revocati.begin();
  const auto last = first + lista_revocati.tot_revocati;
  std::vector<int32_t> leaves;
  if (int64_t{lista_revocati.tot_revocati} * 16 < numerofoglie) {
    leaves.assign(first, last);
    std::sort(leaves.begin(), leaves.end());
    leaves.erase(std::unique(leaves.begin(), leaves.end()), leaves.end());
    return leaves;
  }
  const int32_t first_leaf = numerofoglie - 1;
  std::vector<uint64_t> bits((static_cast<size_t>(numerofoglie) + 63) / 64, 0);
  for (auto it = first; it != last; ++it) {
    const int32_t u = *it - first_leaf;
    bits[u / 64] |= uint64_t{1} << (u % 64);
  }
  leaves.reserve(lista_revocati.tot_revocati);
  for (size_t word = 0; word < bits.size(); ++word) {
    for (uint64_t w = bits[word]; w != 0; w &= w - 1) {
      leaves.push_back(first_leaf +
                       static_cast<int32_t>(word * 64 + std::countr_zero(w)));
    }
  }
  return leaves;
}

void PrintFound(const std::vector<int32_t>& coperti, std::FILE* out) {
  std::fputs("\tGli abilitati sono:\n\t", out);
  for (int32_t x : coperti) std::fprintf(out, "%ld\t", static_cast<long>(x));
  std::fputs("\n", out);
}

}  // namespace

int32_t calcolasij(const sdtree& alberosd, copertura& cover,
                   const l_revocati& lista_revocati) {
  // The Steiner tree is empty exactly when no leaf is revoked.
  if (lista_revocati.tot_revocati == 0) throw FatalError("STEINER E' VUOTO\n");
  cover.elementi.clear();
  if (alberosd.numerofoglie == 1) {
    // Only the root is in the Steiner tree: a one-user tree whose user is
    // revoked.
    try {
      cover.elementi.push_back(sij{0, 0});
    } catch (const std::bad_alloc&) {
      throw FatalError("Errore nell'allocazione della capoerura\n");
    }
    return cover.dimensione();
  }
  std::vector<int32_t> leaves;
  try {
    leaves = SortedLeaves(lista_revocati, alberosd.numerofoglie);
  } catch (const std::bad_alloc&) {
    throw FatalError("Errore nella calloc in stainer_tree\n");
  }
  const int32_t top = CollapseSteinerTree(leaves.data(), leaves.data() + leaves.size(),
                                          alberosd.numerofoglie, cover);
  // The root collapsed last leaves nothing to add; otherwise one path from
  // the root is left, ending at `top`.
  if (top != 0) Append(cover, 0, top);
  return cover.dimensione();
}

namespace {

// The Steiner tree of the users revoked before a batch and of the batch's
// leaves added so far, as ExtendCover adds them in ascending order: a node is
// in it when a leaf below it is revoked and not one still to add.
class GrowingTree {
 public:
  GrowingTree(const sdtree& alberosd, const std::vector<int32_t>& batch)
      : enabled_(alberosd.enabled_users),
        n_(alberosd.numerofoglie),
        h_(std::countr_zero(static_cast<uint32_t>(alberosd.numerofoglie))),
        batch_(batch) {}

  // Node ids of the batch's leaves before position `next` are in the tree.
  void set_next(size_t next) { next_ = next; }

  bool Holds(int64_t node) const {
    const int shift = h_ - NodeDepth(node);
    const int64_t first = ((node + 1) << shift) - n_;  // user numbers
    const int64_t end = first + (int64_t{1} << shift);
    const int64_t enabled = int64_t{enabled_.EnabledBefore(static_cast<int32_t>(end))} -
                            enabled_.EnabledBefore(static_cast<int32_t>(first));
    const auto rest = batch_.begin() + static_cast<std::ptrdiff_t>(next_);
    const int64_t to_add = std::lower_bound(rest, batch_.end(), end + n_ - 1) -
                           std::lower_bound(rest, batch_.end(), first + n_ - 1);
    return (end - first) - enabled - to_add > 0;
  }

  bool IsLeaf(int64_t node) const { return NodeDepth(node) == h_; }

 private:
  const EnabledUsers& enabled_;
  int64_t n_;
  int h_;
  const std::vector<int32_t>& batch_;  // node ids, ascending, distinct
  size_t next_ = 0;
};

// The subsets one batch changes, by i (the cover holds one subset per i):
// the j the old cover had and the one the new cover has, -1 for none.
struct Pending {
  int32_t i;
  int32_t old_j;
  int32_t new_j;
};

Pending& PendingFor(std::vector<Pending>& pending, int32_t i, int32_t old_j) {
  for (Pending& p : pending) {
    if (p.i == i) return p;
  }
  pending.push_back(Pending{i, old_j, old_j});
  return pending.back();
}

// The subsets that the leaves of `batch` (node ids, ascending, distinct)
// change, added one by one to the Steiner tree of `tree`: each leaf's path
// splits one S(c,b) of the cover into S(c,w) and the paths from w's children
// down to b and to the leaf.  False when a leaf does not meet the tree as a
// cover in cover order would (nothing revoked before it, or a path that a
// subset does not hold).
bool SplitSubsets(GrowingTree& tree, const std::vector<int32_t>& batch,
                  std::vector<Pending>& pending) {
  for (size_t k = 0; k < batch.size(); ++k) {
    tree.set_next(k);
    const int32_t x = batch[k];
    // Up from the leaf to w, the first node whose other child is in the tree.
    int32_t cu = x;
    while (cu != 0 && !tree.Holds(cu % 2 == 1 ? cu + 1 : cu - 1)) cu = (cu - 1) / 2;
    if (cu == 0) return false;  // nothing revoked before this leaf
    const int32_t w = (cu - 1) / 2;
    const int32_t cb = cu % 2 == 1 ? cu + 1 : cu - 1;
    // Down from w's other child to b, the first node that branches or a leaf.
    int32_t b = cb;
    while (!tree.IsLeaf(b)) {
      const bool left = tree.Holds(2 * int64_t{b} + 1);
      const bool right = tree.Holds(2 * int64_t{b} + 2);
      if (!left && !right) return false;
      if (left && right) break;
      b = left ? 2 * b + 1 : 2 * b + 2;
    }
    // Up from w to c, the top of w's path: the root or a branching node's child.
    int32_t c = w;
    while (c != 0 && !tree.Holds(c % 2 == 1 ? c + 1 : c - 1)) c = (c - 1) / 2;
    Pending& split = PendingFor(pending, c, b);
    if (split.new_j != b) return false;
    split.new_j = c != w ? w : -1;
    for (const sij& path : {sij{cb, b}, sij{cu, x}}) {
      if (path.i == path.j) continue;  // a leaf or branching node: no subset
      Pending& p = PendingFor(pending, path.i, -1);
      if (p.new_j != -1) return false;
      p.new_j = path.j;
    }
  }
  return true;
}

// The subsets that came and left with `pending`, each list in cover order.
void ListChange(const std::vector<Pending>& pending, CoverChange& change) {
  change.came.clear();
  change.left.clear();
  for (const Pending& p : pending) {
    if (p.old_j == p.new_j) continue;
    if (p.old_j >= 0) change.left.push_back(sij{p.i, p.old_j});
    if (p.new_j >= 0) change.came.push_back(sij{p.i, p.new_j});
  }
  const auto by_rank = [](const sij& a, const sij& b) {
    return CoverRank(a.i) < CoverRank(b.i);
  };
  std::sort(change.came.begin(), change.came.end(), by_rank);
  std::sort(change.left.begin(), change.left.end(), by_rank);
}

// Finds by rank where each subset of `change` leaves `old` and where each
// one comes into it (change.left_at, change.came_at).  Each subset that
// leaves must be where its rank puts it, and a subset that comes must find
// no other of its i; false otherwise.
bool PlaceChange(const std::vector<sij>& old, CoverChange& change) {
  const auto at_rank = [&old](const sij& s) {
    const uint64_t rank = CoverRank(s.i);
    return static_cast<size_t>(
        std::partition_point(old.begin(), old.end(),
                             [rank](const sij& t) { return CoverRank(t.i) < rank; }) -
        old.begin());
  };
  std::vector<size_t>& left_at = change.left_at;
  left_at.clear();
  for (const sij& gone : change.left) {
    const size_t at = at_rank(gone);
    if (at == old.size() || !(old[at] == gone)) return false;
    left_at.push_back(at);
  }
  std::vector<size_t>& came_at = change.came_at;
  came_at.clear();
  for (const sij& brought : change.came) {
    const size_t at = at_rank(brought);
    if (at < old.size() && old[at].i == brought.i &&
        !std::binary_search(left_at.begin(), left_at.end(), at)) {
      return false;
    }
    came_at.push_back(at);
  }
  return true;
}

// The new cover: the old one's runs between the places where a subset left
// or came (as PlaceChange found them), swapped into `cover`.
void SpliceChange(copertura& cover, CoverChange& change) {
  const std::vector<sij>& old = cover.elementi;
  const std::vector<size_t>& left_at = change.left_at;
  const std::vector<size_t>& came_at = change.came_at;
  std::vector<sij>& next = change.spare;
  next.clear();
  next.reserve(old.size() + change.came.size());
  size_t from = 0;  // the old subsets before it are placed
  size_t left = 0;
  size_t came = 0;
  while (left < left_at.size() || came < came_at.size()) {
    // A subset that comes goes before the old one at its place.
    if (came < came_at.size() && (left == left_at.size() || came_at[came] <= left_at[left])) {
      next.insert(next.end(), old.begin() + static_cast<std::ptrdiff_t>(from),
                  old.begin() + static_cast<std::ptrdiff_t>(came_at[came]));
      from = came_at[came];
      next.push_back(change.came[came++]);
    } else {
      next.insert(next.end(), old.begin() + static_cast<std::ptrdiff_t>(from),
                  old.begin() + static_cast<std::ptrdiff_t>(left_at[left]));
      from = left_at[left++] + 1;
    }
  }
  next.insert(next.end(), old.begin() + static_cast<std::ptrdiff_t>(from), old.end());
  cover.elementi.swap(next);
}

}  // namespace

bool ExtendCover(const sdtree& alberosd, std::span<const int32_t> added,
                 copertura& cover, CoverChange& change) {
  const int32_t n = alberosd.numerofoglie;
  if (n == 1 || added.size() > kMaxAddedLeaves || cover.elementi.empty()) return false;
  try {
    std::vector<int32_t> batch(added.begin(), added.end());
    std::sort(batch.begin(), batch.end());
    batch.erase(std::unique(batch.begin(), batch.end()), batch.end());
    GrowingTree tree(alberosd, batch);
    std::vector<Pending> pending;
    if (!SplitSubsets(tree, batch, pending)) return false;
    ListChange(pending, change);
    if (!PlaceChange(cover.elementi, change)) return false;
    SpliceChange(cover, change);
    return true;
  } catch (const std::bad_alloc&) {
    throw FatalError("errore nella realloc, funzione creasij\n");
  }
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

namespace {

// Takes the users [first, end) (user numbers) out of `left`; false when one
// of them is not in it.
inline bool TakeRange(uint64_t* left, uint64_t first, uint64_t end) {
  if (first >= end) return true;
  const uint64_t last = end - 1;
  uint64_t word = first / 64;
  if (word == last / 64) {  // most subsets of a large cover
    const uint64_t mask = (~uint64_t{0} >> (63 - (last - first))) << (first % 64);
    if ((left[word] & mask) != mask) return false;
    left[word] &= ~mask;
    return true;
  }
  uint64_t mask = ~uint64_t{0} << (first % 64);
  for (; word < last / 64; ++word) {
    if ((left[word] & mask) != mask) return false;
    left[word] &= ~mask;
    mask = ~uint64_t{0};
  }
  mask &= ~uint64_t{0} >> (63 - last % 64);
  if ((left[word] & mask) != mask) return false;
  left[word] &= ~mask;
  return true;
}

}  // namespace

int controlla_copertura(const copertura& cop, const l_revocati& list_revocati,
                        const sdtree& alberosd, std::FILE* out) {
  // A right cover holds numeroabilitati users, each enabled and each once,
  // and no enabled user is left out.  That is checked here in one pass over
  // the marks, which gives the enabled users, and one over the subsets, which
  // takes each subset's users out of them, word-wide: every user taken was
  // there (enabled, and not taken before), and as many are taken as are
  // enabled, so the subsets hold the enabled users once each.  Any cover
  // that fails it is checked again the long way, which gives the same result
  // and prints the reports.
  const int32_t n = alberosd.numerofoglie;
  const int h = std::countr_zero(static_cast<uint32_t>(n));
  const int64_t numeroabilitati = int64_t{n} - list_revocati.tot_revocati;
  const size_t words = (static_cast<size_t>(n) + 63) / 64;
  std::vector<uint64_t> left(words, 0);  // enabled users not yet found
  int64_t enabled_count = 0;
  for (size_t word = 0; word < words; ++word) {
    const int32_t first = static_cast<int32_t>(word * 64);
    const int32_t last = std::min(n, first + 64);
    uint64_t bits = 0;
    for (int32_t u = first; u < last; ++u) {
      bits |= uint64_t{alberosd.albero[u].revocato == 0} << (u - first);
    }
    left[word] = bits;
    enabled_count += std::popcount(bits);
  }
  bool right = enabled_count == numeroabilitati;
  int64_t held = 0;
  uint64_t* const bits = left.data();
  for (size_t k = 0; right && k < cop.elementi.size(); ++k) {
    // S(i,j): the users below i before those below j, and those after them
    // (when j is not below i, one of the two is all of i's).
    const sij& s = cop.elementi[k];
    const int shift_i = h - (std::bit_width(static_cast<uint64_t>(s.i) + 1) - 1);
    const int shift_j = h - (std::bit_width(static_cast<uint64_t>(s.j) + 1) - 1);
    const uint64_t first_i = ((static_cast<uint64_t>(s.i) + 1) << shift_i) - n;
    const uint64_t end_i = first_i + (uint64_t{1} << shift_i);
    const uint64_t first_j = ((static_cast<uint64_t>(s.j) + 1) << shift_j) - n;
    const uint64_t end_j = first_j + (uint64_t{1} << shift_j);
    const uint64_t before_end = std::min(end_i, first_j);
    const uint64_t after_first = std::max(first_i, end_j);
    held += static_cast<int64_t>((before_end > first_i ? before_end - first_i : 0) +
                                 (end_i > after_first ? end_i - after_first : 0));
    right = TakeRange(bits, first_i, before_end) && TakeRange(bits, after_first, end_i);
  }
  if (right && held == numeroabilitati) return 0;
  return CheckCoverByExpansion(cop, list_revocati, alberosd, out);
}

int CheckCoverByExpansion(const copertura& cop, const l_revocati& list_revocati,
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
