// Key delivery, simulated: sending a key to a user puts a copy of it at the
// head of the user's key list, withdrawing one removes it.  Users are the
// leaves of the SD tree: with n users (n a power of two), node ids run from 0
// to 2n-2, node x is a leaf when x >= n-1 and then belongs to user number
// x-(n-1); the children of an inner node x are 2x+1 and 2x+2.  The users below
// a node are a range of leaves, so a subset S(i,j) is delivered as at most two
// ranges of users; withdrawing visits only the users the key was given to
// (UserArray, user_array.h).
#ifndef SIMULATOR_COMMUNICATION_H_
#define SIMULATOR_COMMUNICATION_H_

#include <cstdint>
#include <span>

#include "simulator/creasij.h"
#include "simulator/tipi.h"

namespace communication_internal {

// Whether node `j` is `x` or lies below it.
inline bool InSubtree(int64_t j, int64_t x, int32_t nutenti) {
  if (j < x || j > 2 * int64_t{nutenti} - 2) return false;
  const int up = NodeDepth(j) - NodeDepth(x);
  return ((j + 1) >> up) == x + 1;
}

// Calls range(first, last) for the users below node x except those below
// node j: the leaves of x before j's, then those after it.  When j is not x
// nor below it, that is every user below x.
template <typename Range>
void RangesBelow(int32_t x, int32_t j, int32_t nutenti, Range& range) {
  const LeafRange all = LeavesBelow(x, nutenti);
  LeafRange skipped{all.last + 1, all.last};  // nothing
  if (InSubtree(j, x, nutenti)) skipped = LeavesBelow(j, nutenti);
  const int64_t first_leaf = nutenti - 1;
  if (all.first < skipped.first) {
    range(static_cast<int32_t>(all.first - first_leaf),
          static_cast<int32_t>(skipped.first - 1 - first_leaf));
  }
  if (skipped.last < all.last) {
    range(static_cast<int32_t>(skipped.last + 1 - first_leaf),
          static_cast<int32_t>(all.last - first_leaf));
  }
}

}  // namespace communication_internal

// The users a recipient pair names, as Broadcast serves them: one(u) for a
// pair that names one leaf -- (v, v), or (i, j) with i a leaf -- and
// otherwise range(first, last) for each run of users below i outside j, left
// to right: at most two, those before j's and those after them.  (The users
// below i are those below its two children, and j lies below one of them.)
// REQUIRES: as for Broadcast.
template <typename One, typename Range>
void UsersOf(const sij& p, int32_t nutenti, One&& one, Range&& range) {
  if (p.i == p.j || p.i >= nutenti - 1) {
    // (v, v) is a Classic LKH user; a cover subset rooted at a leaf is that
    // leaf's user alone.
    one(p.i - (nutenti - 1));
  } else {
    communication_internal::RangesBelow(p.i, p.j, nutenti, range);
  }
}

// Sends `nuova` to the users named by each pair of `destinatari`: (v, v) and
// (i, j) with i a leaf reach the user of leaf i; (i, j) with i inner reaches
// the users below i except those below j.  Each pair gives its users one copy
// each.  The users are served in ascending order of user number, whatever the
// order of the pairs.  Returns 1, or 0 when memory ran out (users already
// served keep the key, the others get nothing).  REQUIRES: utenti has nutenti
// entries; every node id is below 2*nutenti-1.
int Broadcast(const chiave& nuova, std::span<const sij> destinatari, UserArray& utenti,
              int32_t nutenti);

// Sends `nuova` to the users below node i except those below node j, left to
// right (nothing when i equals j).  Returns 1, or 0 when memory ran out.
int Decifra(const chiave& nuova, int32_t i, int32_t j, UserArray& utenti,
            int32_t nutenti);

// Withdraws one copy of `vecchia` (the one nearest the head) from each of the
// users utenteiniziale..utenteiniziale+nutenti-1, revoked users included.
// O(the users the key was given to).
// REQUIRES: those users exist in utenti.
void EliminaChiave(const chiave& vecchia, UserArray& utenti, int32_t nutenti,
                   int32_t utenteiniziale);

#endif  // SIMULATOR_COMMUNICATION_H_
