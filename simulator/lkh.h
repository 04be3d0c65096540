// The HSD scheme's key tree: a logical key hierarchy whose leaves are the
// subsets S(i,j) of the current subset-difference cover.  Each update turns
// the leaves of the stored cover into those of the new one (substituting,
// deleting and inserting leaves), counts the re-keying messages, rebalances,
// re-keys for real and logs the update in nsubset.dat, subset.dat, ins.dat,
// canc.dat and bil_hsd.dat.  The descriptor `lkh` is shared with the Classic
// LKH scheme, whose leaves are users.
#ifndef SIMULATOR_LKH_H_
#define SIMULATOR_LKH_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "simulator/creasij.h"
#include "simulator/lkhutil.h"
#include "simulator/tipi.h"
#include "simulator/tree.h"

// The descriptor of one key tree.  It owns the tree under `root` (the root
// itself stays for the whole run) and, for HSD, a private copy of the cover of
// the last successful update.  Not copyable.
//
// Invariant: after a successful update the pairs carried by the tree's leaves
// are exactly those in `subsets`.
struct lkh {
  int32_t d = 0;  // greatest number of children of a node
  int32_t c = 0;  // greatest admitted imbalance
  // The stored cover, in the order that cover listed it; none before the
  // first update (and never for the Classic LKH tree).
  std::optional<std::vector<Sij>> subsets;
  int32_t nsubsets = 0;
  RootPtr root;
  // subset.dat's line for `subsets` and where each "(i,j) " of it ends, when
  // kept (empty otherwise), so that the next line copies the subsets that
  // stayed instead of writing them out again; and the same for the cover of
  // the update under way, which KeepCover makes the stored one.
  std::string line;
  std::vector<uint32_t> line_ends;
  std::string next_line;
  std::vector<uint32_t> next_ends;
};

// Sets up the HSD descriptor with a root without children and no stored
// cover.  Returns 1, or 0 when memory ran out (the descriptor then holds no
// root).
int initlkh(lkh* centralelkh, int32_t maxfigli, int32_t sbilanciamento);

// One HSD update to the cover `attuali` (in cover order): logs the cover,
// brings the tree's leaves in line with it, counts the messages without
// balancing, rebalances, re-keys (delivering the new keys into the key lists
// of `utentisd`, nutentisd leaves) and stores a copy of the cover.  Returns the
// count without balancing, or -1 when a step failed: the cause, where it has
// a message, is printed to `out`; the stored cover is then the previous one.
// Throws FatalError when a log file cannot be written.
// REQUIRES: initlkh succeeded; the cover's node ids are nodes of the SD tree.
int64_t Lkh(lkh* centrale, const std::vector<Sij>& attuali, UserArray& utentisd,
            int32_t nutentisd, std::FILE* out);

// Lkh in its three steps: the update of the tree to the cover, which logs
// the cover and returns both counts (nullopt when a step failed, after
// printing the cause where it has one); the count with balancing appended to
// bil_hsd.dat (SaveBalancedCount, lkhutil.h); and the cover kept as the one
// the next update starts from (false when memory for its copy ran out).
// With `change`, the subsets that came and left since the stored cover, and
// their places, are taken from it instead of being found by comparing the two
// covers.
// REQUIRES: a change given is the one ExtendCover (creasij.h) made in turning
// the stored cover into `attuali`.
std::optional<RekeyCounts> UpdateLkh(lkh* centrale, const std::vector<Sij>& attuali,
                                     UserArray& utentisd, int32_t nutentisd,
                                     std::FILE* out, const CoverChange* change = nullptr);
bool KeepCover(lkh* centrale, const std::vector<Sij>& attuali);

// Copies the root's current key, the session key, into *disessione.
void Sessionkey(const lkh& centrale, chiave* disessione);

#endif  // SIMULATOR_LKH_H_
