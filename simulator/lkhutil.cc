#include "simulator/lkhutil.h"

#include <algorithm>
#include <new>

namespace {

// One 64-bit value per subset: equal exactly when both i and j are equal.
uint64_t PairKey(const Sij& s) {
  return (uint64_t{static_cast<uint32_t>(s.i)} << 32) | static_cast<uint32_t>(s.j);
}

}  // namespace

void ListCat(listasij& l1, listasij& l2) { l1.splice(l1.end(), l2); }

int32_t Differenza(const std::vector<Sij>* insieme1, const std::vector<Sij>* insieme2,
                   std::optional<std::vector<Sij>>* differenza) {
  differenza->reset();
  if (insieme1 == nullptr) return 0;
  try {
    std::vector<Sij> out;
    if (insieme2 == nullptr) {
      out.reserve(insieme1->size());
      out.assign(insieme1->begin(), insieme1->end());
    } else {
      // The second set as its pairs sorted: each subset of the first is
      // looked up by binary search instead of by scanning the second.
      std::vector<uint64_t> second;
      second.reserve(insieme2->size());
      for (const Sij& t : *insieme2) second.push_back(PairKey(t));
      std::sort(second.begin(), second.end());
      out.reserve(4);
      for (const Sij& s : *insieme1) {
        if (std::binary_search(second.begin(), second.end(), PairKey(s))) continue;
        out.push_back(s);
        if (out.size() == out.capacity()) out.reserve(2 * out.size());
      }
    }
    *differenza = std::move(out);
  } catch (const std::bad_alloc&) {
    differenza->reset();
    return -1;
  }
  return static_cast<int32_t>((*differenza)->size());
}

int32_t Min(int32_t val1, int32_t val2) { return val1 < val2 ? val1 : val2; }
