/*
 * Joins pair lists, subtracts one cover from another and runs the count, balance and re-key
 * sequence on a key tree. The difference loads the second cover into a temporary hash set and
 * passes the first through it, so the first's order and repeats survive. RekeyAndCount saves
 * nothing to a file; its with_balancing figure goes to SaveBalancedCount as a separate, later
 * call.
 */
#include "simulator/lkhutil.h"

#include <bit>
#include <new>

#include "simulator/errore.h"
#include "simulator/resultfile.h"
#include "simulator/tree.h"

namespace {

// The pairs of one cover as an open-addressing hash set in a single array:
// a lookup is one or two probes into memory that stays in cache.
class PairSet {
 public:
  // At least half the slots stay empty, which is what ends an unsuccessful probe: 3 pairs ask for
  // 8 slots, 4 pairs ask for 10 and get 16. The power of two lets mask_ replace a modulo.
  explicit PairSet(const std::vector<Sij>& pairs)
      : slots_(std::bit_ceil(2 * pairs.size() + 2), kEmpty), mask_(slots_.size() - 1) {
    for (const Sij& s : pairs) Insert(PairKey(s));
  }
  bool Contains(uint64_t key) const {
    // This key doubles as the free-slot marker, so a flag records its presence instead of a slot.
    if (key == kEmpty) return has_empty_key_;
    for (size_t at = Home(key);; at = (at + 1) & mask_) {
      if (slots_[at] == key) return true;
      if (slots_[at] == kEmpty) return false;
    }
  }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};  // the pair (-1,-1)
  size_t Home(uint64_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask_;
  }
  void Insert(uint64_t key) {
    if (key == kEmpty) {
      has_empty_key_ = true;
      return;
    }
    // A duplicate stops at its own slot and is rewritten there, taking no extra room.
    size_t at = Home(key);
    while (slots_[at] != kEmpty && slots_[at] != key) at = (at + 1) & mask_;
    slots_[at] = key;
  }
  std::vector<uint64_t> slots_;
  size_t mask_;
  bool has_empty_key_ = false;
};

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
      // Each subset of the first set is looked up in a hash set of the
      // second instead of by scanning it.
      const PairSet second(*insieme2);
      out.reserve(4);
      for (const Sij& s : *insieme1) {
        if (second.Contains(PairKey(s))) continue;
        out.push_back(s);
        // Growing here keeps the capacity independent of the library's growth policy: the fourth
        // kept pair raises it from 4 to 8, even if no fifth follows.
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

std::optional<RekeyCounts> RekeyAndCount(albero* root, UserArray& users, int32_t nusers,
                                         int32_t c, int32_t d, const char* rekeying_error,
                                         std::FILE* out) {
  const bool leaves = root->nfigli > 0;
  RekeyCounts counts;
  // Must precede Balance, which reshapes the tree this count is about.
  counts.without_balancing = leaves ? SimulaRekeying(root, users, nusers, 0) : 0;
  if (!Balance(root, c, d)) return std::nullopt;
  counts.with_balancing = leaves ? Rekeying(root, users, nusers, 0) : 0;
  if (counts.with_balancing == -1) {
    std::fputs(rekeying_error, out);
    return std::nullopt;
  }
  return counts;
}

bool SaveBalancedCount(const char* bil_file, int64_t with_balancing, std::FILE* out) {
  if (!AppendToFile(bil_file, Format("%lld\n", static_cast<long long>(with_balancing)))) {
    std::fputs("ERRORE impossibile salvare i dati relativi al bilanciamento\n", out);
    return false;
  }
  return true;
}
