// Shared records of the simulator: the SD tree of users, the revoked list,
// and the subsets S(i,j) that make up a cover.  A key (`chiave`, key.h) and a
// user with its key list (`nodosd`, `listachiavi` and the users of one scheme,
// `UserArray`: user_array.h) come with them.
//
// SD tree numbering: node 0 is the root, the children of node x are 2x+1 and
// 2x+2, the parent of x is (x-1)/2.  With n leaves, user number u (0..n-1) is
// node id u+n-1.  Node ids and run settings are 32-bit; message counts are
// 64-bit so that no total can wrap.
#ifndef SIMULATOR_TIPI_H_
#define SIMULATOR_TIPI_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "simulator/enabled_users.h"
#include "simulator/user_array.h"

// The users of a run as the leaves of a complete binary tree.
//
// Invariant: `enabled_users` records exactly the users of `albero` whose
// revoked mark is 0.  initsd builds it; revoca and the join step change the
// marks and the index together.  Code that changes marks in any other way
// rebuilds it (RebuildEnabledUsers, steiner.h) before the next draw.
struct sdtree {
  UserArray albero;            // numerofoglie entries, by user number
  int32_t numerofoglie = 0;    // leaves, a power of two
  int32_t esclusi = 0;         // excluded leaves not yet admitted
  int32_t tot_revocati = 0;    // revocations drawn so far; joins do not lower it
  int32_t prossimo = 0;        // user number of the next excluded leaf to admit
  EnabledUsers enabled_users;  // the enabled users, for drawing the a-th one
};

// An allocator whose fresh memory reads as zeros without being written: large
// blocks come from calloc as untouched zero pages, which take no memory until
// written, and an element made without a value is left as it is.  For tables
// sized for the worst case of a run (every user revoked) of which a run
// writes a little: making one of n elements takes none of its pages.  An
// element made without a value in memory used before keeps what it held.
template <typename T>
struct ZeroPages {
  using value_type = T;
  ZeroPages() = default;
  template <typename U>
  ZeroPages(const ZeroPages<U>&) {}
  T* allocate(size_t n) {
    void* p = std::calloc(n, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { std::free(p); }
  template <typename U>
  void construct(U*) {}
  template <typename U, typename... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
  template <typename U>
  friend bool operator==(const ZeroPages&, const ZeroPages<U>&) {
    return true;
  }
};

// The revoked leaves and the two schemes' batch marks.
//
// Invariants (kept by revocation and the join step):
//  1. a leaf is revoked exactly when its node id is in `revocati`, once;
//  2. the first `esclusi` entries are the excluded leaves prossimo..n-1 in
//     ascending order; after them the revoked users in the order drawn;
//  3. tot_revocati = esclusi + sdtree::tot_revocati <= numerofoglie.
struct l_revocati {
  // Node ids; room for numerofoglie entries, of which only those written take
  // memory.
  std::vector<int32_t, ZeroPages<int32_t>> revocati;
  int32_t tot_revocati = 0;       // entries in use
  int32_t primo_lkh = 0;          // entries the LKH scheme has processed
  int32_t primo_hsd = 0;          // advanced by one HSD batch per HSD re-keying
};

// A subset S(i,j): the users below node i except those below node j.  Key
// tree leaves carry one such pair: a cover subset for HSD, (v,v) for the
// Classic LKH user whose leaf is node v.
struct sij {
  int32_t i = 0;
  int32_t j = 0;
  friend bool operator==(const sij&, const sij&) = default;
};
using Sij = sij;

// A recipient list: copies of the pairs of the leaves below a key-tree node,
// in left-to-right order, built for one delivery and dropped after it.
using listasij = std::vector<sij>;

// A cover: the subsets in cover order.  The driver keeps one for the whole run
// and each computation rewrites it in place.
struct copertura {
  std::vector<sij> elementi;
  int32_t dimensione() const { return static_cast<int32_t>(elementi.size()); }
};

#endif  // SIMULATOR_TIPI_H_
