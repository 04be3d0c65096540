// Small helpers of the key-tree schemes: joining recipient lists, the set
// difference between two covers, the re-keying that ends a membership change,
// and the smaller of two numbers.
#ifndef SIMULATOR_LKHUTIL_H_
#define SIMULATOR_LKHUTIL_H_

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "simulator/tipi.h"

struct albero;

// Moves every entry of l2, in order, to the end of l1; l2 is left empty.
// Throws std::bad_alloc when l1 cannot grow (both are then unchanged).
void ListCat(listasij& l1, listasij& l2);

// The subsets of insieme1 that are not in insieme2 (same i and j), in the
// order of insieme1.  A null set stands for the empty set, but the result
// tells the two apart:
//  - insieme1 null: *differenza is left empty (no array), result 0;
//  - insieme2 null: *differenza is a copy of insieme1 with room for exactly
//    its size;
//  - otherwise *differenza starts with room for 4 subsets and its room is
//    doubled to twice the count each time the count reaches it, so it is
//    present even when empty.
// Returns the number of subsets in *differenza, or -1 when memory ran out
// (*differenza is then left empty).
int32_t Differenza(const std::vector<Sij>* insieme1, const std::vector<Sij>* insieme2,
                   std::optional<std::vector<Sij>>* differenza);

// The re-keying that ends a membership change of a key tree, in two steps.
// First the count, balancing and re-keying, which touch only the tree and its
// users: the messages it takes without balancing are counted on the tree as
// the change left it; the tree is then balanced (c, d) and re-keyed, and the
// messages of that re-keying are the count with balancing.  A tree without
// leaves takes none.  Then the count with balancing appended to the scheme's
// bil file.
struct RekeyCounts {
  int64_t without_balancing = 0;
  int64_t with_balancing = 0;
};
// Nullopt after printing `rekeying_error` on `out`, or without a message when
// balancing failed.
std::optional<RekeyCounts> RekeyAndCount(albero* root, UserArray& users, int32_t nusers,
                                         int32_t c, int32_t d, const char* rekeying_error,
                                         std::FILE* out);
// False after printing on `out` the message of a count that cannot be saved.
bool SaveBalancedCount(const char* bil_file, int64_t with_balancing, std::FILE* out);

// The smaller of the two values.
int32_t Min(int32_t val1, int32_t val2);

#endif  // SIMULATOR_LKHUTIL_H_
