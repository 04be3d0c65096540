// The subset-difference cover of the enabled users, and its check.
//
// A subset S(i,j) holds the users (leaves) below node i except those below
// node j.  The cover is built from the Steiner list of the revoked leaves
// (stainer_tree, steiner.h): repeatedly take the leftmost cherry -- a node
// whose two child subtrees each hold exactly one leaf of the Steiner tree --
// emit up to two subsets for it and collapse it into a leaf; when one path
// from the root is left, its leaf x gives S(0,x).  The order of the subsets is
// part of the result: the subset key tree pairs them by position and they are
// written out in this order.
//
// Invariants of a Steiner list while the cover is built:
//  1. node ids in strictly ascending order, the root (0) always first;
//  2. a node belongs to the Steiner tree exactly when its id is in the list,
//     and the parent of every listed node except the root is listed;
//  3. a listed node none of whose children is listed is a leaf of the tree.
//
// Node ids follow the SD tree numbering (tipi.h).  Leaf ranges are formed in
// 64-bit arithmetic: (x+2)*2^(h-d) reaches 2^31 in a tree of 2^30 leaves.
#ifndef SIMULATOR_CREASIJ_H_
#define SIMULATOR_CREASIJ_H_

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "simulator/tipi.h"

// Replaces the contents of `cover` by the cover of the users of `alberosd`
// that are not in `lista_revocati`, and returns its size.  The vector of
// `cover` keeps its storage; no subset of an earlier cover remains.  In a
// one-user tree whose user is revoked the cover is S(0,0) (an empty subset);
// when every leaf of a larger tree is revoked it is empty.
// Throws FatalError "STEINER E' VUOTO\n" when the revoked list is empty (the
// cover is then left as it was), and FatalError with the matching message
// when memory runs out.
// REQUIRES: the revoked list holds leaves of alberosd (numerofoglie a power of
// two, at most 2^30).
int32_t calcolasij(const sdtree& alberosd, copertura& cover,
                   const l_revocati& lista_revocati);

// The subsets that came into a cover and those that left it: `came` in the
// order of the new cover, `left` in that of the old one.
struct CoverChange {
  std::vector<sij> came;
  std::vector<sij> left;
  // Room that ExtendCover reuses from one call to the next.
  std::vector<size_t> came_at;
  std::vector<size_t> left_at;
  std::vector<sij> spare;
};

// The most leaves that ExtendCover adds in one call: past a few dozen,
// building the cover afresh costs about as little.
inline constexpr size_t kMaxAddedLeaves = 64;

// Turns `cover`, the cover calcolasij built for the revoked users other than
// those of `added`, into the one it builds with them revoked too, changing
// only the subsets that the new leaves split, and puts the subsets that came
// and left into `change`.  A new leaf's path meets the old Steiner tree at a
// node w of a path S(c,b) of the cover (c at or above w, b below it); w
// becomes a branching node, and S(c,b) gives way to S(c,w) and the paths from
// w's children down to b and to the leaf.  The revoked users are read off
// alberosd.enabled_users.  Returns false, with `cover` as it was and `change`
// unspecified, when it does not apply: a one-user tree, no user revoked but
// those of `added`, more than kMaxAddedLeaves of them, or a cover that lacks a
// subset the new leaves split (or holds one they bring).  The cover is
// checked every round all the same (controlla_copertura).  O(k log n + the
// cover's size) for k new leaves, the cover copied once.
// Throws FatalError when memory runs out.
// REQUIRES: the node ids of `added` (repeats allowed) are leaves revoked since
// `cover` was built, and enabled_users holds exactly the other users; `cover`
// in cover order (as calcolasij and ExtendCover leave it).
bool ExtendCover(const sdtree& alberosd, std::span<const int32_t> added,
                 copertura& cover, CoverChange& change);

// Appends to `cover` the subsets for the Steiner list `arr`, collapsing `arr`
// as it goes (down to the root alone, or to the last path from the root), and
// returns the number of subsets in `cover` afterwards.  A list of fewer than
// two ids adds nothing.
// Throws FatalError "errore nella realloc, funzione creasij\n" when the cover
// cannot grow.
// REQUIRES: arr is a Steiner list (invariants above).
int32_t creasij(std::vector<int32_t>& arr, copertura& cover);

// Looks for the leftmost cherry in the Steiner subtree of `nodo`.  Returns 1
// when that subtree holds exactly one leaf (no cherry; `v` is left alone), and
// 2 when it holds two or more (the exact count is not needed), after writing
// the cherry into `v`.  The leftmost cherry is the one whose two leaves come
// first in left-to-right order.
// REQUIRES: nodo is in arr.
int32_t trova2albero(int32_t nodo, const std::vector<int32_t>& arr, int32_t& v);

// Writes into `i` and `j` the two leaves of the Steiner tree below the cherry
// `nodo`: `i` below its left child 2*nodo+1 (possibly that child itself), `j`
// below its right child 2*nodo+2.
// REQUIRES: nodo is a cherry of arr.
void fogliediv(int32_t nodo, const std::vector<int32_t>& arr, int32_t& i, int32_t& j);

// Overwrites with -1 the entries of `arr` that are `nodo` or a descendant of
// it.  Entries already -1 are skipped, so subtrees can be marked one after the
// other before the list is compacted.
void marcanodi(std::vector<int32_t>& arr, int32_t nodo);

// Collapses `nodo` into a leaf of the Steiner tree: removes every proper
// descendant of `nodo` from `arr`, keeping the order of the rest, and returns
// the new length.
// REQUIRES: arr holds no -1 entries; 0 <= nodo <= 2^30 - 2 (an inner node).
int32_t eliminanodi(std::vector<int32_t>& arr, int32_t nodo);

// The leaves below a node, as node ids of the leaf level, both inclusive.
struct LeafRange {
  int64_t first = 0;
  int64_t last = 0;
};

// Depth of `node`: 0 for the root, log2(numerofoglie) for the leaves.
// REQUIRES: node >= 0.
inline int NodeDepth(int64_t node) {
  assert(node >= 0);
  return std::bit_width(static_cast<uint64_t>(node) + 1) - 1;
}

// The leaves below `node` in a tree of `numerofoglie` leaves.  Inline: every
// subset a re-keying reaches is turned into its users through it.
// REQUIRES: numerofoglie a power of two, 1 <= numerofoglie <= 2^30;
//           0 <= node <= 2*numerofoglie - 2.
inline LeafRange LeavesBelow(int64_t node, int32_t numerofoglie) {
  assert(numerofoglie >= 1 && std::has_single_bit(static_cast<uint32_t>(numerofoglie)));
  const int h = std::countr_zero(static_cast<uint32_t>(numerofoglie));
  const int d = NodeDepth(node);
  assert(d <= h);
  const int shift = h - d;
  return LeafRange{((node + 1) << shift) - 1, ((node + 2) << shift) - 2};
}

// Checks that the subsets of `cop` together hold each user whose revoked mark
// is clear exactly once and nothing else.  Returns 0 when they do, 1
// otherwise; O(n + the cover's size) when they do.  When the subsets hold more users than
// are enabled, or fewer, a report listing the users found goes to `out`; a cover of the
// right size that holds a wrong user fails without a report. Throws FatalError with the
// matching message when memory runs out. REQUIRES: every i and j of the cover is a node
// id of alberosd.
int controlla_copertura(const copertura& cop, const l_revocati& list_revocati,
                        const sdtree& alberosd, std::FILE* out);

// The same check the long way: lists the users of every subset in cover
// order, reporting as soon as they are more than numeroabilitati
// (tot_revocati fewer than the leaves) or when they end up fewer, then sorts
// them and compares them one by one with the enabled users.  O(n log n).
// controlla_copertura falls back on it for every cover it does not accept.
int CheckCoverByExpansion(const copertura& cop, const l_revocati& list_revocati,
                          const sdtree& alberosd, std::FILE* out);

// The plausibility test on successive covers: 1 when `nuovonum` is at most
// `vecchionum` + 2 * `utenti_da_rev`, else 0 (the cover grows by at most two
// subsets per user revoked in the batch).
int NumeroSubset(int64_t vecchionum, int64_t nuovonum, int64_t utenti_da_rev);

// The place of a subset S(i,j) in cover order, from its i alone: a cover
// built by calcolasij lists its subsets by ascending rank, and no two of its
// subsets share an i.  The cherry construction emits the subsets of each
// branching node v, S(2v+1,.) then S(2v+2,.), after those of every branching
// node below v and of every one to its left (post-order), and S(0,.) last; the
// rank orders v by the last leaf below it, a deeper v first when two share
// it, then by side.  Equal for equal i, and ascending in i's cover order for
// any tree size.
// REQUIRES: 0 <= i <= 2^31 - 2.
inline uint64_t CoverRank(int32_t i) {
  if (i == 0) return ~uint64_t{0};
  const uint64_t owner = (static_cast<uint64_t>(i) - 1) / 2;
  const int depth = std::bit_width(owner + 1) - 1;  // at most 29
  const uint64_t last_leaf = (owner + 2) << (31 - depth);  // in a tree of 2^31
  return (last_leaf << 7) | (static_cast<uint64_t>(63 - depth) << 1) |
         static_cast<uint64_t>((i & 1) == 0);
}

// Ordering of node ids: -1 when a < b, 1 when a > b, 0 when equal.
int comparatore(int32_t a, int32_t b);

#endif  // SIMULATOR_CREASIJ_H_
