#include "simulator/lkhutil.h"

#include <new>
#include <unordered_set>

namespace {

// One 64-bit value per subset: equal exactly when both i and j are equal.
uint64_t PairKey(const Sij& s) {
  return (uint64_t{static_cast<uint32_t>(s.i)} << 32) | static_cast<uint32_t>(s.j);
}

}  // namespace

void ListCat(listasij& l1, listasij& l2) {
  if (l1.empty()) {
    l1.swap(l2);
  } else {
    l1.insert(l1.end(), l2.begin(), l2.end());
  }
  l2.clear();
}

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
      // The second set as a hash set of its pairs: each subset of the first
      // is looked up in O(1) instead of by scanning the second.
      std::unordered_set<uint64_t> second;
      second.reserve(insieme2->size());
      for (const Sij& t : *insieme2) second.insert(PairKey(t));
      out.reserve(4);
      for (const Sij& s : *insieme1) {
        if (second.count(PairKey(s)) != 0) continue;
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
