// Shared records of the simulator: keys, the users of the SD tree with their
// key lists, the revoked list, and the subsets S(i,j) that make up a cover.
//
// SD tree numbering: node 0 is the root, the children of node x are 2x+1 and
// 2x+2, the parent of x is (x-1)/2.  With n leaves, user number u (0..n-1) is
// node id u+n-1.  Node ids and run settings are 32-bit; message counts are
// 64-bit so that no total can wrap.
#ifndef SIMULATOR_TIPI_H_
#define SIMULATOR_TIPI_H_

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "simulator/enabled_users.h"

// A key: 20 bytes held by value; two keys are equal when all bytes are equal.
using chiave = std::array<unsigned char, 20>;

// A user's key list, newest key first.  Key delivery adds at the head; the
// same key may stand in a list more than once.  The list holds key numbers
// given out by the key table of its user array (UserArray below), so reading
// the keys themselves goes through the array.
//
// The newest kInline entries sit in the record itself; older ones move to a
// spill vector, oldest first.  Keys re-keyed often (those near the top of a
// key tree) stay near the head, so most work touches only the record.
class listachiavi {
 public:
  listachiavi() = default;
  listachiavi(const listachiavi& other);
  listachiavi& operator=(const listachiavi& other);
  listachiavi(listachiavi&&) noexcept = default;
  listachiavi& operator=(listachiavi&&) noexcept = default;

  bool empty() const { return size() == 0; }
  size_t size() const { return n_inline_ + (spill_ ? spill_->size() : 0); }
  // Drops every entry.
  void clear() {
    n_inline_ = 0;
    spill_.reset();
  }

 private:
  friend class UserArray;
  static constexpr int kInline = 13;

  // Puts `number` at the head.  Throws std::bad_alloc when the spill vector
  // cannot grow; the list is then unchanged.
  void PushNewest(uint32_t number);
  // Removes the entry nearest the head equal to `number`; false when none.
  bool RemoveNewest(uint32_t number);
  bool Contains(uint32_t number) const;
  // Entry `pos` counted from the head.  REQUIRES: pos < size().
  uint32_t At(size_t pos) const;

  uint16_t n_inline_ = 0;
  uint32_t inline_[kInline] = {};  // oldest first; the head is the last one
  std::unique_ptr<std::vector<uint32_t>> spill_;  // older entries, oldest first
};

// One leaf of the SD tree (and, in an array of its own, one Classic LKH user).
struct nodosd {
  uint16_t revocato = 0;  // 0 enabled; 1 revoked or not yet admitted
  listachiavi shortkeys;  // the keys this user holds
};

// The users of one scheme by user number -- their revoked marks and key
// lists -- with the key table behind the lists: it numbers each distinct key
// given to a user and records, for each number, the users it was given to, so
// that withdrawing a key visits only them instead of every user.
//
// Invariants:
//  1. every number in a key list is in use in the table, which holds its key;
//  2. a user holds no more copies of a key than the times it is recorded
//     among that key's holders (a cleared list leaves stale records, which
//     are dropped when the key is next withdrawn); a user not recorded holds
//     no copy;
//  3. no list holds a number none of whose holders is recorded; a withdrawal
//     that leaves a number so frees it for another key.
class UserArray {
 public:
  UserArray() = default;
  // `n` enabled users with empty key lists.
  explicit UserArray(size_t n) : users_(n) {}

  // Back to `n` enabled users with empty key lists and an empty table.
  void Reset(size_t n);

  size_t size() const { return users_.size(); }
  bool empty() const { return users_.empty(); }
  nodosd& operator[](size_t u) { return users_[u]; }
  const nodosd& operator[](size_t u) const { return users_[u]; }
  std::vector<nodosd>::iterator begin() { return users_.begin(); }
  std::vector<nodosd>::iterator end() { return users_.end(); }
  std::vector<nodosd>::const_iterator begin() const { return users_.begin(); }
  std::vector<nodosd>::const_iterator end() const { return users_.end(); }

  // One key handed to many users.  The users are gathered first and served
  // afterwards in ascending order of user number, so that serving sweeps the
  // records in memory order (a recipient list follows a key tree's leaves,
  // whose order is unrelated to user numbers).  A user gathered k times gets
  // k copies.  One delivery at a time per array; the array outlives it.
  class Delivery {
   public:
    Delivery(UserArray& users, const chiave& key);
    ~Delivery();  // drops whatever was gathered and not served
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    // Gathers user u, or users first..last.  Throws std::bad_alloc.
    // REQUIRES: 0 <= first <= last < size() of the array.
    void Add(int32_t u) { AddRange(u, u); }
    void AddRange(int32_t first, int32_t last);

    // Puts the key at the head of the list of every user gathered.  Throws
    // std::bad_alloc when memory runs out: users served before keep the key,
    // the others get nothing.  The delivery is then empty again.
    void Serve();

   private:
    void Discard();
    UserArray& users_;
    chiave key_;
  };

  // Puts `k` at the head of user u's list (one delivery of one user).
  void Give(int32_t u, const chiave& k);

  // Withdraws one copy of `k` -- the one nearest the head -- from each of
  // the users first..first+count-1 that hold it.  Visits only the users the
  // key was given to.
  void Withdraw(const chiave& k, int32_t first, int32_t count);

  // Whether users hold one key: looked up once, then asked per user.
  class Holding {
   public:
    bool operator()(int32_t u) const {
      return number_ != kNoNumber && (*users_)[u].shortkeys.Contains(number_);
    }

   private:
    friend class UserArray;
    Holding(const UserArray* users, uint32_t number) : users_(users), number_(number) {}
    const UserArray* users_;
    uint32_t number_;
  };
  Holding Holds(const chiave& k) const;
  bool Holds(int32_t u, const chiave& k) const { return Holds(k)(u); }

  // Entry `pos` of user u's list counted from the head (0 is the newest).
  // REQUIRES: pos < (*this)[u].shortkeys.size().
  const chiave& KeyAt(int32_t u, size_t pos) const;

  // Keys in the table (for tests of invariant 3).
  size_t keys_in_use() const { return numbers_.size(); }

  // Copies of keys put into lists, and taken out of them by withdrawals,
  // since the array was made or reset.
  int64_t deliveries() const { return deliveries_; }
  int64_t withdrawals() const { return withdrawals_; }

 private:
  static constexpr uint32_t kNoNumber = UINT32_MAX;

  struct KeyHash {
    size_t operator()(const chiave& k) const;
  };

  // The number of `k`, given out now if it has none.  Throws std::bad_alloc.
  uint32_t NumberFor(const chiave& k);

  std::vector<nodosd> users_;
  std::unordered_map<chiave, uint32_t, KeyHash> numbers_;  // numbers in use
  std::vector<chiave> keys_;                               // by number
  // By number: the users given it.
  std::vector<std::vector<int32_t>> holders_;
  std::vector<uint32_t> free_numbers_;
  // Scratch of Withdraw: seen_[u] == epoch_ when user u was visited in the
  // current withdrawal.
  std::vector<uint32_t> seen_;
  uint32_t epoch_ = 0;

  // Scratch of a Delivery: one bit per user gathered, set within the words
  // first_word_..last_word_; users gathered again while their bit was set;
  // and, while no more than kFew users are gathered, all of them in the order
  // gathered (then sorting them beats sweeping the bits between them).
  static constexpr size_t kFew = 256;
  std::vector<uint64_t> gathered_;
  size_t first_word_ = SIZE_MAX;
  size_t last_word_ = 0;
  std::vector<int32_t> again_;
  std::vector<int32_t> few_;
  size_t gathered_count_ = 0;
  bool delivering_ = false;

  int64_t deliveries_ = 0;
  int64_t withdrawals_ = 0;
};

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

// The revoked leaves and the two schemes' batch marks.
//
// Invariants (kept by revocation and the join step):
//  1. a leaf is revoked exactly when its node id is in `revocati`, once;
//  2. the first `esclusi` entries are the excluded leaves prossimo..n-1 in
//     ascending order; after them the revoked users in the order drawn;
//  3. tot_revocati = esclusi + sdtree::tot_revocati <= numerofoglie.
struct l_revocati {
  std::vector<int32_t> revocati;  // node ids; room for numerofoglie entries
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
