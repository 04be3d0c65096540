// Which leaves of the SD tree are enabled, kept so that a revocation draw can
// find the a-th enabled user without collecting them all: a Fenwick tree of
// one 0/1 entry per user number, whose prefix sums count the enabled users.
//
// Invariant: entry u is 1 exactly when user u is enabled (its revoked mark is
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
    std::vector<uint8_t> enabled(static_cast<size_t>(n));
    for (int32_t u = 0; u < n; ++u) enabled[u] = revocato(u) == 0 ? 1 : 0;
    Assign(std::move(enabled));
  }

  // Records user u as enabled or not.  O(log n).
  // REQUIRES: 0 <= u < size().
  void Set(int32_t u, bool enabled);

  bool enabled(int32_t u) const { return enabled_[u] != 0; }
  int32_t size() const { return static_cast<int32_t>(enabled_.size()); }
  int32_t count() const { return count_; }

  // The user number of the a-th enabled user in ascending order, counting
  // from 0.  O(log n).
  // REQUIRES: 0 <= a < count().
  int32_t Select(int32_t a) const;

 private:
  void Assign(std::vector<uint8_t> enabled);

  std::vector<uint8_t> enabled_;  // by user number
  // sums_[k] (k from 1) is the number of enabled users among the
  // lowbit(k) user numbers k-lowbit(k) .. k-1.
  std::vector<int32_t> sums_;
  int32_t top_ = 0;  // the largest power of two not above size()
  int32_t count_ = 0;
};

#endif  // SIMULATOR_ENABLED_USERS_H_
