// The users of one scheme and their key lists: for each user number, the
// revoked mark and the keys the user holds, with the table of keys behind
// the lists.  Key delivery (communication.h) and the key tree's re-keying
// (tree.h) put keys into the lists and withdraw them; the session-key checks
// ask who holds a key.  This is where a run spends most of its time, so the
// lists are compact and the work on many users is made in passes over them
// in memory order.
#ifndef SIMULATOR_USER_ARRAY_H_
#define SIMULATOR_USER_ARRAY_H_

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "simulator/key.h"

// A user's key list, newest key first: the key numbers of its user array
// (UserArray below), which holds the keys themselves and reads the lists.
// Key delivery adds at the head; the same key may stand in a list more than
// once.
//
// The newest entries -- as many as the array's records hold inline (see
// UserArray) -- sit in the record itself, right after this header, oldest
// first (the head is the last one in use); older ones move to a spill list of
// the array.
// Keys re-keyed often (those near the top of a key tree) stay near the head,
// so most work touches only the record.  An entry whose key was withdrawn
// from everyone may stay in a list until the array next compacts it; it no
// longer counts as held (see UserArray).
//
// The inline entries are the size of the record: a user of a key tree of
// millions of users holds, after a few batches, the keys of the nodes
// re-keyed on its path -- seven to ten of them as a rule for a Classic LKH
// user, seven or eight for a user of the SD tree under a cover of thousands
// of subsets -- and the few who hold more pay for a spill list, while every
// user pays for every inline entry.
class listachiavi {
 private:
  friend class UserArray;
  uint32_t spill_ = 0;  // 0: none; k: the array's spill list k-1
  uint16_t n_inline_ = 0;
  // Two bytes of padding follow, which the user's record takes for its mark.
};

// The head of the record of one leaf of the SD tree (and, in an array of its
// own, of one Classic LKH user): 8 bytes, the revoked mark in the key list's
// padding, followed in the array by the list's inline entries.
struct nodosd {
  [[no_unique_address]] listachiavi shortkeys;  // the keys this user holds
  uint16_t revocato = 0;  // 0 enabled; 1 revoked or not yet admitted
};

// The inline entries of a record, unless the array is reset with another
// number (see SubsetTreeInlineKeys, memoria.h, for the SD tree's users, and
// kClassicLkhInlineKeys, classiclkh.h).
inline constexpr int kDefaultInlineKeys = 10;

// The bytes of one user's record with `inline_keys` inline entries.
constexpr size_t UserRecordBytes(int inline_keys) {
  return sizeof(nodosd) + sizeof(uint32_t) * static_cast<size_t>(inline_keys);
}

// The users of one scheme by user number -- their revoked marks and key
// lists -- with the key table behind the lists, which numbers each key given
// to a user.
//
// Withdrawals.  A key withdrawn from every user, each of whom holds at most
// one copy (as every re-keying withdraws its old keys), is only marked spent:
// its entries stop counting as held and are dropped from a list whenever the
// array next works on that list, or all at once when spent keys pile up.
// Other withdrawals remove their copies at once.
//
// Invariants:
//  1. every entry of a list holds a number that is live (in the table, with
//     its key) or spent; a spent number is given to no key until no list
//     holds it any more;
//  2. copies_[n] of a live number n is the number of its entries in all
//     lists, and is never 0 (a number no list holds is freed);
//  3. a live number not flagged in multi_ has at most one entry per list.
class UserArray {
 public:
  UserArray() = default;
  // `n` enabled users with empty key lists, records of kDefaultInlineKeys
  // inline entries.  Throws std::bad_alloc.
  explicit UserArray(size_t n) { Reset(n); }

  // Back to `n` enabled users with empty key lists and an empty table, each
  // record with `inline_keys` entries inline (or as many as before).  Throws
  // std::bad_alloc (the array then unchanged).
  // REQUIRES: 2 <= inline_keys <= 255.
  void Reset(size_t n, int inline_keys);
  void Reset(size_t n) { Reset(n, inline_); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  nodosd& operator[](size_t u) { return *Record(u); }
  const nodosd& operator[](size_t u) const { return *Record(u); }

  // ---- Reading and changing one list ----------------------------------------

  // The number of keys user u holds (copies counted).
  size_t KeyCount(int32_t u) const;
  // Entry `pos` of user u's list counted from the head (0 is the newest).
  // REQUIRES: pos < KeyCount(u).
  const chiave& KeyAt(int32_t u, size_t pos) const;
  // User u's whole list from the head, in one pass (KeyAt walks from the head
  // for each entry).
  std::vector<chiave> Keys(int32_t u) const;
  // Empties user u's list.
  void Clear(int32_t u);

  // Puts `k` at the head of user u's list (one delivery of one user).
  // Throws std::bad_alloc (nothing changed).
  void Give(int32_t u, const chiave& k);

  // Withdraws one copy of `k` -- the one nearest the head -- from each of
  // the users first..first+count-1 that hold it.
  void Withdraw(const chiave& k, int32_t first, int32_t count);

  // Whether users hold one key: looked up once, then asked per user.
  class Holding {
   public:
    bool operator()(int32_t u) const {
      return number_ != kNoNumber && users_->Contains(u, number_);
    }

   private:
    friend class UserArray;
    Holding(const UserArray* users, uint32_t number) : users_(users), number_(number) {}
    const UserArray* users_;
    uint32_t number_;
  };
  Holding Holds(const chiave& k) const;
  bool Holds(int32_t u, const chiave& k) const { return Holds(k)(u); }

  // The first user of first..end-1 whose holding disagrees with its revoked
  // mark -- an enabled user without the key, or a revoked one with it -- or
  // -1 when there is none.
  // REQUIRES: 0 <= first <= end <= size().
  int32_t FirstAtFault(const Holding& holding, int32_t first, int32_t end) const;

  // ---- Delivering one key to many users -------------------------------------

  // The users are gathered first and served afterwards in ascending order of
  // user number, so that serving sweeps the records in memory order (a
  // recipient list follows a key tree's leaves, whose order is unrelated to
  // user numbers).  A user gathered k times gets k copies.  One delivery at a
  // time per array; the array outlives it.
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

  // ---- Re-keying a whole key tree at once -----------------------------------

  // The keys a key tree renews in one re-keying, each withdrawn from every
  // user and renewed, and the users who get the renewals, made in one pass
  // over the users.  Each key has an entry; the entry `up` of a key is its
  // parent's, whose renewal goes to the same users and more, and a user
  // reached through an entry gets the renewals of that entry and of every one
  // above it, the lowest first: the same lists as withdrawing and delivering
  // the keys one by one, children before parents, would leave.
  //
  // Use: Add every key (parents before children), Reach the users; if Ready,
  // Commit; otherwise withdraw and deliver one key at a time.  One at a time
  // per array; the array outlives it.
  class Rekey {
   public:
    explicit Rekey(UserArray& users);
    ~Rekey();  // forgets whatever was not committed
    Rekey(const Rekey&) = delete;
    Rekey& operator=(const Rekey&) = delete;

    // A key to withdraw from everyone, renewed as `fresh`; returns its entry.
    // `up` is the entry above it, or -1.  Throws std::bad_alloc.
    // REQUIRES: -1 <= up < the entries added so far.
    int32_t Add(const chiave& old, const chiave& fresh, int32_t up);
    // User u, or users first..last, get the renewals of `entry` and above.
    // Throws std::bad_alloc.
    // REQUIRES: 0 <= first <= last < size() of the array; entry added.
    inline void Reach(int32_t u, int32_t entry);
    inline void ReachRange(int32_t first, int32_t last, int32_t entry);

    // Whether one pass can make this re-keying: no user reached twice, and
    // no renewed key equal to a key of the array or to another key of this
    // re-keying (then a later withdrawal could take a renewal delivered
    // earlier).  The array is left as it was.  Throws std::bad_alloc when
    // memory for working out who gets what runs out.
    bool Ready();

    // Withdraws the old keys and delivers the renewals.  Throws
    // std::bad_alloc when memory for delivering runs out: the old keys are
    // withdrawn, the users before some user (in ascending order) got all
    // their renewals, the others none.
    // REQUIRES: Ready() returned true.
    void Commit();

   private:
    // The steps of Commit, in order.
    // Withdraws every old key from every list.
    void WithdrawOldKeys();
    // Gives each renewal a number with the copies it will have once every
    // user reached is served.  Throws std::bad_alloc (no number given).
    void NumberRenewals();
    // Lays out the renewals each entry's users get.
    void ChainRenewals();
    // Serves the users reached, in ascending order.  Throws std::bad_alloc
    // as Commit does.
    void ServeReached();
    // Makes the table of the entry each user is reached alone through, or
    // (`wide`) turns the narrow one into one that holds any entry.  Throws
    // std::bad_alloc (the table unchanged).
    void SizeUserEntries(bool wide);
    // Reach's part for a table not yet made, or wide, or to be widened.
    // Throws std::bad_alloc (the table unchanged).
    void ReachWide(int32_t u, int32_t entry);
    // After a failure to serve user u (segment `segment` the first that may
    // hold u or a later user): takes the copies that u and the users after it
    // did not get off the counts, and frees the numbers left without copies.
    void TakeBackUnserved(size_t segment, int32_t u);

    UserArray& users_;
    bool ready_ = false;
  };

  // ---- Figures ----------------------------------------------------------------

  // Keys in the table (for tests of invariant 2).
  size_t keys_in_use() const { return table_.size(); }

  // Copies of keys put into lists, and taken out of them by withdrawals,
  // since the array was made or reset.
  int64_t deliveries() const { return deliveries_; }
  int64_t withdrawals() const { return withdrawals_; }

 private:
  static constexpr uint32_t kNoNumber = UINT32_MAX;

  // The records: user u's at u * stride_, its head then its inline entries.
  nodosd* Record(size_t u) {
    return std::launder(reinterpret_cast<nodosd*>(records_.data() + u * stride_));
  }
  const nodosd* Record(size_t u) const {
    return std::launder(reinterpret_cast<const nodosd*>(records_.data() + u * stride_));
  }
  listachiavi& List(int32_t u) { return Record(static_cast<size_t>(u))->shortkeys; }
  const listachiavi& List(int32_t u) const {
    return Record(static_cast<size_t>(u))->shortkeys;
  }
  // The inline entries of a list (the list is the head of its record).
  static uint32_t* Inline(listachiavi& l) {
    return std::launder(reinterpret_cast<uint32_t*>(reinterpret_cast<std::byte*>(&l) +
                                                    sizeof(nodosd)));
  }
  static const uint32_t* Inline(const listachiavi& l) {
    return std::launder(reinterpret_cast<const uint32_t*>(
        reinterpret_cast<const std::byte*>(&l) + sizeof(nodosd)));
  }

  // The numbers in use by key, in one open-addressing array of numbers
  // (linear probing, at most half full); the keys themselves are in keys_.
  class KeyTable {
   public:
    size_t size() const { return size_; }
    // The number of `k`, or kNoNumber.
    uint32_t Find(const chiave& k, const std::vector<chiave>& keys) const;
    // Makes room for one more number.  Throws std::bad_alloc (unchanged).
    void Reserve(const std::vector<chiave>& keys);
    // REQUIRES: Reserve since the last Insert; keys[n] not in the table.
    void Insert(uint32_t n, const std::vector<chiave>& keys);
    // REQUIRES: n in the table.
    void Erase(uint32_t n, const std::vector<chiave>& keys);
    void Clear();

   private:
    static size_t Hash(const chiave& k);
    size_t Home(const chiave& k) const { return Hash(k) & (slots_.size() - 1); }
    std::vector<uint32_t> slots_;  // number + 1; 0 is empty
    size_t size_ = 0;
  };

  bool Spent(uint32_t n) const { return (spent_[n >> 6] >> (n & 63)) & 1; }
  bool Multi(uint32_t n) const { return (multi_[n >> 6] >> (n & 63)) & 1; }
  void SetBit(std::vector<uint64_t>& bits, uint32_t n, bool on) {
    const uint64_t bit = uint64_t{1} << (n & 63);
    bits[n >> 6] = on ? bits[n >> 6] | bit : bits[n >> 6] & ~bit;
  }

  // The number of a key not in the table, given out now.  Throws
  // std::bad_alloc (nothing changed).
  uint32_t NewNumber(const chiave& k);
  // A live number whose copies are all gone goes back to the free numbers.
  void Release(uint32_t n);
  // Withdraws every copy of live number n at once: it is spent.
  void Spend(uint32_t n);
  // Withdraws one copy of live number n -- the one nearest the head -- from
  // each of the users first..first+count-1 that hold it (all of them at once
  // when they are every user and hold one copy each).
  void WithdrawNumber(uint32_t n, int32_t first, int32_t count);
  // Drops the entries of spent numbers from every list and frees them.
  void Collect();
  // Collects when spent numbers have piled up.
  void MaybeCollect();
  bool Contains(int32_t u, uint32_t n) const;
  bool ListHolds(const listachiavi& l, uint32_t n) const;
  // Removes user u's entry of live number n nearest the head; false when none.
  bool RemoveNewest(int32_t u, uint32_t n);
  // Drops the entries of spent numbers from one list.
  void Compact(listachiavi& l);
  // Makes room in one list for `more` entries pushed at the head without
  // allocating: afterwards PushUnchecked cannot fail.  Throws std::bad_alloc
  // (the list's entries unchanged).
  void Room(listachiavi& l, size_t more);
  void PushUnchecked(listachiavi& l, uint32_t n);
  // Calls f(number) for the entries of one list from the head, spent ones
  // included, until f returns false.
  template <typename F>
  void Entries(const listachiavi& l, F f) const;
  void FreeSpill(listachiavi& l);

  std::vector<std::byte> records_;
  size_t size_ = 0;
  size_t stride_ = UserRecordBytes(kDefaultInlineKeys);
  int inline_ = kDefaultInlineKeys;  // inline entries a record holds
  int moved_ = kDefaultInlineKeys / 2 + 1;  // entries a push into a full record
                                            // moves to the spill: the older half
  std::vector<std::vector<uint32_t>> spills_;  // older entries, oldest first
  std::vector<uint32_t> free_spills_;

  // By number: the key, its copies (when live), spent and multi flags.
  std::vector<chiave> keys_;
  std::vector<uint32_t> copies_;
  std::vector<uint64_t> spent_;
  std::vector<uint64_t> multi_;
  KeyTable table_;
  // Free numbers, and spent ones waiting for the next collection; both have
  // room for every number, so that freeing and spending never allocate.
  std::vector<uint32_t> free_numbers_;
  std::vector<uint32_t> spent_numbers_;

  // What one Delivery has gathered: one bit per user gathered, set within
  // the words first_word..last_word; users gathered again while their bit
  // was set; and, while no more than kFew users are gathered, all of them in
  // the order gathered (then sorting them beats sweeping the bits between
  // them).  Kept from one delivery to the next, so that a delivery allocates
  // only when it gathers more than any before it.
  static constexpr size_t kFew = 256;
  // The entries a re-keying copies at once into a user's record when its
  // chain of renewals is no longer (see ServeReached).
  static constexpr uint32_t kChainPad = 4;
  struct DeliveryScratch {
    std::vector<uint64_t> gathered;
    size_t first_word = SIZE_MAX;
    size_t last_word = 0;
    std::vector<int32_t> again;
    std::vector<int32_t> few;
    size_t count = 0;     // users gathered, repeats included
    bool active = false;  // a Delivery is under way
  };

  // What one Rekey works from, kept from one re-keying to the next like the
  // delivery's.  By entry: the old and renewed keys, the entry above, the
  // users reached through it (and, once Ready, through it or below), the
  // renewal's number, and the renewals its users get in the order they are
  // pushed (the entry's own first, the topmost last) as a slice of `chains`.
  // By user: the entry through which the user is reached alone (none: -1, or
  // kNoEntry in the narrow table; sized when a user is first reached alone).
  // The table is one of two bytes per user while every entry reached alone
  // fits in them -- a Classic LKH re-keying reaches every user alone, through
  // tens of thousands of entries at most as a rule -- and one of four bytes
  // from the first re-keying that reaches a user through a larger entry on.
  // And the ranges of users reached together.
  struct RekeyScratch {
    struct Segment {
      int32_t first;
      int32_t last;
      int32_t entry;
    };

    static constexpr uint16_t kNoEntry = UINT16_MAX;

    // Forgets the re-keying in preparation.
    void Clear();
    // The entry through which user u is reached alone, or -1.
    int32_t UserEntry(size_t u) const {
      if (wide) return user_entry[u];
      const uint16_t e = narrow_entry[u];
      return e == kNoEntry ? -1 : e;
    }
    // Sorts `segments` by first user.  Throws std::bad_alloc.
    void SortSegments();

    std::vector<chiave> old;
    std::vector<chiave> fresh;
    std::vector<int32_t> up;
    std::vector<int64_t> reached;
    std::vector<uint32_t> number;
    std::vector<uint32_t> chain_at;
    std::vector<uint32_t> chain_length;
    std::vector<uint32_t> chains;
    std::vector<uint16_t> narrow_entry;  // while not `wide`
    std::vector<int32_t> user_entry;     // once `wide`
    bool wide = false;
    std::vector<Segment> segments;
    std::vector<Segment> sorted;  // room for sorting `segments`
    size_t singles = 0;           // users reached alone
    bool overlap = false;         // a user reached alone more than once
    bool active = false;          // a Rekey is under way
  };

  DeliveryScratch delivery_;
  RekeyScratch rekey_;

  int64_t deliveries_ = 0;
  int64_t withdrawals_ = 0;
};

static_assert(sizeof(nodosd) == 8, "a record's head is its key list and its mark");

// Inline: a re-keying of the whole key tree reaches every user this way.
inline void UserArray::Rekey::Reach(int32_t u, int32_t entry) {
  RekeyScratch& r = users_.rekey_;
  assert(0 <= u && static_cast<size_t>(u) < users_.size_);
  // The narrow table is empty once wide (and the array has users).
  if (r.narrow_entry.size() == users_.size_ && entry < RekeyScratch::kNoEntry) [[likely]] {
    uint16_t& at = r.narrow_entry[static_cast<size_t>(u)];
    if (at != RekeyScratch::kNoEntry) r.overlap = true;
    at = static_cast<uint16_t>(entry);
  } else {
    ReachWide(u, entry);
  }
  ++r.singles;
  ++r.reached[static_cast<size_t>(entry)];
}

// Inline too: a re-keying over a cover reaches thousands of ranges.
inline void UserArray::Rekey::ReachRange(int32_t first, int32_t last, int32_t entry) {
  RekeyScratch& r = users_.rekey_;
  assert(0 <= first && first <= last && static_cast<size_t>(last) < users_.size());
  r.segments.push_back(RekeyScratch::Segment{first, last, entry});
  r.reached[static_cast<size_t>(entry)] += int64_t{last} - first + 1;
}

#endif  // SIMULATOR_USER_ARRAY_H_
