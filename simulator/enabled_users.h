// Which leaves of the SD tree are enabled, kept so that a revocation draw can
// find the a-th enabled user without collecting them all: one bit per user
// number, and a Fenwick tree over the 64-bit words whose prefix sums count the
// enabled users of the words before (a bit and a twelfth of a byte per user).
//
// Invariant: bit u is 1 exactly when user u is enabled (its revoked mark is
// 0) as far as the index has been told, and count() is their number.  The
// steps that change the marks of the SD tree keep it in step (see sdtree).
#ifndef SIMULATOR_ENABLED_USERS_H_
#define SIMULATOR_ENABLED_USERS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

class EnabledUsers {
 public:
  // Forgets everything and records `n` users, user u enabled when
  // revocato(u) is 0.  O(n).
  template <typename Marks>
  void Rebuild(int32_t n, const Marks& revocato) {
    std::vector<uint64_t> bits((static_cast<size_t>(n) + 63) / 64, 0);
    for (int32_t u = 0; u < n; ++u) {
      if (revocato(u) == 0) bits[u / 64] |= uint64_t{1} << (u % 64);
    }
    Assign(n, std::move(bits));
  }

  // Records user u as enabled or not.  O(log n).
  // REQUIRES: 0 <= u < size().
  void Set(int32_t u, bool enabled);

  bool enabled(int32_t u) const { return (bits_[u / 64] >> (u % 64)) & 1; }
  int32_t size() const { return size_; }
  int32_t count() const { return count_; }

  // The number of enabled users among users 0..u-1.  O(log n).
  // REQUIRES: 0 <= u <= size().
  int32_t EnabledBefore(int32_t u) const;

  // The user number of the a-th enabled user in ascending order, counting
  // from 0.  O(log n).
  // REQUIRES: 0 <= a < count().
  int32_t Select(int32_t a) const;

 private:
  void Assign(int32_t n, std::vector<uint64_t> bits);

  std::vector<uint64_t> bits_;  // bit u % 64 of word u / 64: user u enabled
  // sums_[k] (k from 1) is the number of enabled users in the lowbit(k)
  // words k-lowbit(k) .. k-1.
  std::vector<int32_t> sums_;
  int32_t top_ = 0;  // the largest power of two not above the number of words
  int32_t size_ = 0;
  int32_t count_ = 0;
};

#endif  // SIMULATOR_ENABLED_USERS_H_
