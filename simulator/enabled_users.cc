#include "simulator/enabled_users.h"

#include <bit>
#include <cassert>

void EnabledUsers::Assign(int32_t n, std::vector<uint64_t> bits) {
  bits_ = std::move(bits);
  size_ = n;
  const size_t words = bits_.size();
  sums_.assign(words + 1, 0);
  count_ = 0;
  // Each entry adds its own word and passes its sum on to the next entry
  // that covers it: O(n) in all.
  for (size_t k = 1; k <= words; ++k) {
    const int32_t word = std::popcount(bits_[k - 1]);
    sums_[k] += word;
    count_ += word;
    const size_t parent = k + (k & -k);
    if (parent <= words) sums_[parent] += sums_[k];
  }
  top_ = words == 0 ? 0 : static_cast<int32_t>(std::bit_floor(words));
}

void EnabledUsers::Set(int32_t u, bool enabled) {
  assert(u >= 0 && u < size());
  const uint64_t bit = uint64_t{1} << (u % 64);
  uint64_t& word = bits_[u / 64];
  if (((word & bit) != 0) == enabled) return;
  word ^= bit;
  const int32_t delta = enabled ? 1 : -1;
  count_ += delta;
  const size_t words = bits_.size();
  for (size_t k = static_cast<size_t>(u / 64) + 1; k <= words; k += k & -k) {
    sums_[k] += delta;
  }
}

int32_t EnabledUsers::Select(int32_t a) const {
  assert(a >= 0 && a < count_);
  // Descend the implicit tree of power-of-two blocks of words: skip every
  // block whose enabled users all come before the one sought.
  size_t pos = 0;
  int32_t rest = a;
  for (size_t step = static_cast<size_t>(top_); step > 0; step >>= 1) {
    if (pos + step < sums_.size() && sums_[pos + step] <= rest) {
      pos += step;
      rest -= sums_[pos];
    }
  }
  // Then the rest-th set bit of word pos, halving the word each step.
  uint64_t word = bits_[pos];
  int32_t bit = 0;
  for (int width = 32; width > 0; width /= 2) {
    const uint64_t low = word & ((uint64_t{1} << width) - 1);
    const int32_t in_low = std::popcount(low);
    if (rest >= in_low) {
      rest -= in_low;
      word >>= width;
      bit += width;
    } else {
      word = low;
    }
  }
  return static_cast<int32_t>(pos * 64) + bit;
}

int32_t EnabledUsers::EnabledBefore(int32_t u) const {
  assert(u >= 0 && u <= size());
  int32_t before = 0;
  for (size_t k = static_cast<size_t>(u / 64); k > 0; k -= k & -k) before += sums_[k];
  if (u % 64 != 0) {
    before += std::popcount(bits_[u / 64] & ((uint64_t{1} << (u % 64)) - 1));
  }
  return before;
}
