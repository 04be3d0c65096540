#include "simulator/enabled_users.h"

#include <bit>
#include <cassert>

void EnabledUsers::Assign(std::vector<uint8_t> enabled) {
  enabled_ = std::move(enabled);
  const size_t n = enabled_.size();
  sums_.assign(n + 1, 0);
  count_ = 0;
  // Each entry adds its own user and passes its sum on to the next entry
  // that covers it: O(n) in all.
  for (size_t k = 1; k <= n; ++k) {
    sums_[k] += enabled_[k - 1];
    count_ += enabled_[k - 1];
    const size_t parent = k + (k & -k);
    if (parent <= n) sums_[parent] += sums_[k];
  }
  top_ = n == 0 ? 0 : static_cast<int32_t>(std::bit_floor(n));
}

void EnabledUsers::Set(int32_t u, bool enabled) {
  assert(u >= 0 && u < size());
  if (enabled_[u] == (enabled ? 1 : 0)) return;
  enabled_[u] = enabled ? 1 : 0;
  const int32_t delta = enabled ? 1 : -1;
  count_ += delta;
  const size_t n = enabled_.size();
  for (size_t k = static_cast<size_t>(u) + 1; k <= n; k += k & -k) sums_[k] += delta;
}

int32_t EnabledUsers::Select(int32_t a) const {
  assert(a >= 0 && a < count_);
  // Descend the implicit tree of power-of-two blocks: skip every block
  // whose enabled users all come before the one sought.
  size_t pos = 0;
  int32_t rest = a;
  for (size_t step = static_cast<size_t>(top_); step > 0; step >>= 1) {
    if (pos + step < sums_.size() && sums_[pos + step] <= rest) {
      pos += step;
      rest -= sums_[pos];
    }
  }
  return static_cast<int32_t>(pos);
}
