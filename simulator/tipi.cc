#include "simulator/tipi.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <new>

// ---- KeyTable ----------------------------------------------------------------

size_t UserArray::KeyTable::Hash(const chiave& k) {
  // Keys are SHA-1 digests, already well mixed; folding all 20 bytes still
  // keeps keys that differ in any byte apart.
  uint64_t a, b;
  uint32_t c;
  std::memcpy(&a, k.data(), 8);
  std::memcpy(&b, k.data() + 8, 8);
  std::memcpy(&c, k.data() + 16, 4);
  uint64_t h = a * 0x9E3779B97F4A7C15ull;
  h ^= (b + (h >> 29)) * 0xBF58476D1CE4E5B9ull;
  h ^= (c + (h >> 31)) * 0x94D049BB133111EBull;
  return static_cast<size_t>(h ^ (h >> 32));
}

uint32_t UserArray::KeyTable::Find(const chiave& k, const std::vector<chiave>& keys) const {
  if (size_ == 0) return kNoNumber;
  const size_t mask = slots_.size() - 1;
  for (size_t at = Home(k);; at = (at + 1) & mask) {
    const uint32_t slot = slots_[at];
    if (slot == 0) return kNoNumber;
    if (keys[slot - 1] == k) return slot - 1;
  }
}

void UserArray::KeyTable::Reserve(const std::vector<chiave>& keys) {
  if (2 * (size_ + 1) <= slots_.size()) return;
  std::vector<uint32_t> bigger(std::max<size_t>(16, 2 * slots_.size()), 0);
  const size_t mask = bigger.size() - 1;
  for (const uint32_t slot : slots_) {
    if (slot == 0) continue;
    size_t at = Hash(keys[slot - 1]) & mask;
    while (bigger[at] != 0) at = (at + 1) & mask;
    bigger[at] = slot;
  }
  slots_.swap(bigger);
}

void UserArray::KeyTable::Insert(uint32_t n, const std::vector<chiave>& keys) {
  assert(2 * (size_ + 1) <= slots_.size());
  const size_t mask = slots_.size() - 1;
  size_t at = Home(keys[n]);
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = n + 1;
  ++size_;
}

void UserArray::KeyTable::Erase(uint32_t n, const std::vector<chiave>& keys) {
  const size_t mask = slots_.size() - 1;
  size_t at = Home(keys[n]);
  while (slots_[at] != n + 1) at = (at + 1) & mask;
  // Backward shift: later slots of the same run move up unless their home
  // lies cyclically after the hole.
  for (size_t next = (at + 1) & mask;; next = (next + 1) & mask) {
    const uint32_t slot = slots_[next];
    if (slot == 0) break;
    const size_t home = Hash(keys[slot - 1]) & mask;
    const bool stays = at <= next ? (at < home && home <= next) : (at < home || home <= next);
    if (stays) continue;
    slots_[at] = slot;
    at = next;
  }
  slots_[at] = 0;
  --size_;
}

void UserArray::KeyTable::Clear() {
  slots_.clear();
  size_ = 0;
}

// ---- Numbers -----------------------------------------------------------------

void UserArray::Reset(size_t n) {
  users_.assign(n, nodosd{});
  spills_.clear();
  free_spills_.clear();
  keys_.clear();
  copies_.clear();
  spent_.clear();
  multi_.clear();
  table_.Clear();
  free_numbers_.clear();
  spent_numbers_.clear();
  gathered_.clear();
  rk_user_entry_.clear();
  deliveries_ = 0;
  withdrawals_ = 0;
}

uint32_t UserArray::NewNumber(const chiave& k) {
  // Every allocation comes before the table changes: on failure it is as it
  // was.
  table_.Reserve(keys_);
  uint32_t number;
  if (!free_numbers_.empty()) {
    number = free_numbers_.back();
    free_numbers_.pop_back();
  } else {
    const size_t grown = keys_.size() + 1;
    if (grown > UINT32_MAX - 1) throw std::bad_alloc();
    if (keys_.capacity() < grown) {
      const size_t room = std::max<size_t>(64, 2 * keys_.capacity());
      keys_.reserve(room);
      copies_.reserve(room);
      free_numbers_.reserve(room);
      spent_numbers_.reserve(room);
    }
    const size_t words = (grown + 63) / 64;
    if (spent_.size() < words) spent_.resize(words, 0);
    if (multi_.size() < words) multi_.resize(words, 0);
    number = static_cast<uint32_t>(keys_.size());
    keys_.emplace_back();
    copies_.push_back(0);
  }
  keys_[number] = k;
  copies_[number] = 0;
  SetBit(multi_, number, false);
  table_.Insert(number, keys_);
  return number;
}

void UserArray::Release(uint32_t n) {
  assert(copies_[n] == 0 && !Spent(n));
  table_.Erase(n, keys_);
  free_numbers_.push_back(n);
}

void UserArray::Spend(uint32_t n) {
  assert(!Multi(n));
  withdrawals_ += copies_[n];
  copies_[n] = 0;
  table_.Erase(n, keys_);
  SetBit(spent_, n, true);
  spent_numbers_.push_back(n);
}

void UserArray::Collect() {
  for (nodosd& user : users_) Compact(user.shortkeys);
  for (const uint32_t n : spent_numbers_) {
    SetBit(spent_, n, false);
    free_numbers_.push_back(n);
  }
  spent_numbers_.clear();
}

void UserArray::MaybeCollect() {
  // A collection sweeps every list: it waits until the spent numbers
  // outnumber the live ones and an eighth of the users, so that its cost
  // per number freed stays small.
  const size_t bound = std::max({size_t{4096}, users_.size() / 8, table_.size()});
  if (spent_numbers_.size() > bound) Collect();
}

// ---- One list ----------------------------------------------------------------

template <typename F>
void UserArray::Entries(const listachiavi& l, F f) const {
  for (int p = l.n_inline_ - 1; p >= 0; --p) {
    if (!f(l.inline_[p])) return;
  }
  if (l.spill_ == 0) return;
  const std::vector<uint32_t>& spill = spills_[l.spill_ - 1];
  for (size_t p = spill.size(); p-- > 0;) {
    if (!f(spill[p])) return;
  }
}

size_t UserArray::KeyCount(int32_t u) const {
  size_t count = 0;
  Entries(users_[u].shortkeys, [&](uint32_t n) {
    count += Spent(n) ? 0 : 1;
    return true;
  });
  return count;
}

const chiave& UserArray::KeyAt(int32_t u, size_t pos) const {
  const chiave* found = nullptr;
  Entries(users_[u].shortkeys, [&](uint32_t n) {
    if (Spent(n)) return true;
    if (pos-- == 0) {
      found = &keys_[n];
      return false;
    }
    return true;
  });
  assert(found != nullptr);
  return *found;
}

bool UserArray::Contains(int32_t u, uint32_t n) const {
  // A live number has no spent entries: equal entries are held copies.
  bool found = false;
  Entries(users_[u].shortkeys, [&](uint32_t e) {
    found = e == n;
    return !found;
  });
  return found;
}

void UserArray::FreeSpill(listachiavi& l) {
  if (l.spill_ == 0) return;
  std::vector<uint32_t>& spill = spills_[l.spill_ - 1];
  std::vector<uint32_t>().swap(spill);
  // free_spills_ has room for every spill list (see Room).
  free_spills_.push_back(l.spill_ - 1);
  l.spill_ = 0;
}

void UserArray::Clear(int32_t u) {
  listachiavi& l = users_[u].shortkeys;
  Entries(l, [&](uint32_t n) {
    if (!Spent(n) && --copies_[n] == 0) Release(n);
    return true;
  });
  l.n_inline_ = 0;
  FreeSpill(l);
}

bool UserArray::RemoveNewest(int32_t u, uint32_t n) {
  listachiavi& l = users_[u].shortkeys;
  for (int p = l.n_inline_ - 1; p >= 0; --p) {
    if (l.inline_[p] == n) {
      std::copy(l.inline_ + p + 1, l.inline_ + l.n_inline_, l.inline_ + p);
      --l.n_inline_;
      return true;
    }
  }
  if (l.spill_ == 0) return false;
  std::vector<uint32_t>& spill = spills_[l.spill_ - 1];
  auto it = std::find(spill.rbegin(), spill.rend(), n);
  if (it == spill.rend()) return false;
  spill.erase(std::next(it).base());
  if (spill.empty()) FreeSpill(l);
  return true;
}

void UserArray::Compact(listachiavi& l) {
  int kept = 0;
  for (int p = 0; p < l.n_inline_; ++p) {
    if (!Spent(l.inline_[p])) l.inline_[kept++] = l.inline_[p];
  }
  l.n_inline_ = static_cast<uint16_t>(kept);
  if (l.spill_ == 0) return;
  std::vector<uint32_t>& spill = spills_[l.spill_ - 1];
  spill.erase(std::remove_if(spill.begin(), spill.end(),
                             [this](uint32_t n) { return Spent(n); }),
              spill.end());
  if (spill.empty()) FreeSpill(l);
}

void UserArray::Room(listachiavi& l, size_t more) {
  if (l.n_inline_ + more <= listachiavi::kInline) return;
  Compact(l);
  if (l.n_inline_ + more <= listachiavi::kInline) return;
  // The spill takes every entry of the record and room for all that is
  // pushed, so that the pushes move entries without allocating.
  const size_t need = l.n_inline_ + more;
  if (l.spill_ == 0) {
    if (free_spills_.empty()) {
      // Room in free_spills_ for every spill list first: freeing one then
      // never allocates.
      free_spills_.reserve(spills_.size() + 1);
      spills_.emplace_back();
      try {
        spills_.back().reserve(need);
      } catch (...) {
        spills_.pop_back();
        throw;
      }
      l.spill_ = static_cast<uint32_t>(spills_.size());
    } else {
      spills_[free_spills_.back()].reserve(need);
      l.spill_ = free_spills_.back() + 1;
      free_spills_.pop_back();
    }
  } else {
    std::vector<uint32_t>& spill = spills_[l.spill_ - 1];
    if (spill.capacity() < spill.size() + need) {
      spill.reserve(std::max(spill.size() + need, 2 * spill.capacity()));
    }
  }
}

void UserArray::PushUnchecked(listachiavi& l, uint32_t n) {
  if (l.n_inline_ == listachiavi::kInline) {
    // The older half of the record moves to the end of the spill, which
    // holds only older entries (Room made the spill list and its room).
    constexpr int kMoved = listachiavi::kInline / 2 + 1;
    std::vector<uint32_t>& spill = spills_[l.spill_ - 1];
    assert(spill.capacity() >= spill.size() + kMoved);
    spill.insert(spill.end(), l.inline_, l.inline_ + kMoved);
    std::copy(l.inline_ + kMoved, l.inline_ + listachiavi::kInline, l.inline_);
    l.n_inline_ -= kMoved;
  }
  l.inline_[l.n_inline_++] = n;
}

// ---- Giving and withdrawing --------------------------------------------------

void UserArray::Give(int32_t u, const chiave& k) {
  Delivery delivery(*this, k);
  delivery.Add(u);
  delivery.Serve();
}

void UserArray::Withdraw(const chiave& k, int32_t first, int32_t count) {
  const uint32_t number = table_.Find(k, keys_);
  if (number == kNoNumber) return;
  if (first == 0 && static_cast<size_t>(count) == users_.size() && !Multi(number)) {
    // Everyone holds at most one copy: all of them go.
    Spend(number);
  } else {
    for (int64_t u = first; u < int64_t{first} + count; ++u) {
      if (RemoveNewest(static_cast<int32_t>(u), number)) {
        ++withdrawals_;
        --copies_[number];
      }
    }
    if (copies_[number] == 0) Release(number);
  }
  MaybeCollect();
}

UserArray::Holding UserArray::Holds(const chiave& k) const {
  return Holding(this, table_.Find(k, keys_));
}

int32_t UserArray::FirstAtFault(const Holding& holding, int32_t first,
                                int32_t end) const {
  assert(holding.users_ == this && 0 <= first && first <= end &&
         static_cast<size_t>(end) <= users_.size());
  const uint32_t number = holding.number_;
  for (int32_t u = first; u < end; ++u) {
    const bool holds = number != kNoNumber && Contains(u, number);
    if (holds != (users_[u].revocato == 0)) return u;
  }
  return -1;
}

// ---- Delivery ----------------------------------------------------------------

UserArray::Delivery::Delivery(UserArray& users, const chiave& key)
    : users_(users), key_(key) {
  assert(!users_.delivering_ && !users_.rekeying_);
  users_.delivering_ = true;
}

UserArray::Delivery::~Delivery() {
  Discard();
  users_.delivering_ = false;
}

void UserArray::Delivery::AddRange(int32_t first, int32_t last) {
  assert(0 <= first && first <= last && static_cast<size_t>(last) < users_.size());
  UserArray& a = users_;
  if (a.gathered_.empty()) a.gathered_.assign((a.users_.size() + 63) / 64, 0);
  const size_t count = static_cast<size_t>(last) - first + 1;
  if (a.gathered_count_ + count <= kFew) {
    for (int32_t u = first; u <= last; ++u) a.few_.push_back(u);
  } else {
    a.few_.clear();
  }
  a.gathered_count_ += count;
  const size_t first_word = static_cast<size_t>(first) / 64;
  const size_t last_word = static_cast<size_t>(last) / 64;
  a.first_word_ = std::min(a.first_word_, first_word);
  a.last_word_ = std::max(a.last_word_, last_word);
  for (size_t word = first_word; word <= last_word; ++word) {
    const unsigned lo = word == first_word ? first % 64 : 0;
    const unsigned hi = word == last_word ? last % 64 : 63;
    const uint64_t mask = (~uint64_t{0} >> (63 - (hi - lo))) << lo;
    uint64_t repeated = a.gathered_[word] & mask;
    a.gathered_[word] |= mask;
    for (; repeated != 0; repeated &= repeated - 1) {
      a.again_.push_back(static_cast<int32_t>(word * 64 + std::countr_zero(repeated)));
    }
  }
}

void UserArray::Delivery::Serve() {
  UserArray& a = users_;
  if (a.gathered_count_ == 0) return;
  try {
    uint32_t number = a.table_.Find(key_, a.keys_);
    const bool fresh = number == kNoNumber;
    if (fresh) number = a.NewNumber(key_);
    // A key already held can reach a holder again; a user gathered twice
    // gets two copies.
    if (!fresh || !a.again_.empty()) a.SetBit(a.multi_, number, true);
    auto serve = [&](int32_t u) {
      listachiavi& l = a.users_[u].shortkeys;
      try {
        a.Room(l, 1);
      } catch (...) {
        if (a.copies_[number] == 0) a.Release(number);
        throw;
      }
      a.PushUnchecked(l, number);
      ++a.copies_[number];
      ++a.deliveries_;
    };
    if (a.gathered_count_ <= kFew) {
      std::sort(a.few_.begin(), a.few_.end());
      for (const int32_t u : a.few_) serve(u);
    } else {
      for (size_t word = a.first_word_; word <= a.last_word_; ++word) {
        for (uint64_t bits = a.gathered_[word]; bits != 0; bits &= bits - 1) {
          serve(static_cast<int32_t>(word * 64 + std::countr_zero(bits)));
        }
      }
      std::sort(a.again_.begin(), a.again_.end());
      for (const int32_t u : a.again_) serve(u);
    }
  } catch (...) {
    Discard();
    throw;
  }
  Discard();
}

void UserArray::Delivery::Discard() {
  UserArray& a = users_;
  if (a.gathered_count_ <= kFew) {
    // Every bit set belongs to a user in few_.
    for (const int32_t u : a.few_) a.gathered_[u / 64] = 0;
  } else {
    std::fill(a.gathered_.begin() + a.first_word_, a.gathered_.begin() + a.last_word_ + 1,
              0);
  }
  a.first_word_ = SIZE_MAX;
  a.last_word_ = 0;
  a.again_.clear();
  a.few_.clear();
  a.gathered_count_ = 0;
}

// ---- Rekey -------------------------------------------------------------------

UserArray::Rekey::Rekey(UserArray& users) : users_(users) {
  assert(!users_.delivering_ && !users_.rekeying_);
  users_.rekeying_ = true;
}

UserArray::Rekey::~Rekey() {
  users_.DiscardRekey();
  users_.rekeying_ = false;
}

void UserArray::DiscardRekey() {
  if (rk_singles_ != 0) std::fill(rk_user_entry_.begin(), rk_user_entry_.end(), -1);
  rk_old_.clear();
  rk_fresh_.clear();
  rk_up_.clear();
  rk_reached_.clear();
  rk_old_number_.clear();
  rk_chain_at_.clear();
  rk_chain_length_.clear();
  rk_chains_.clear();
  rk_segments_.clear();
  rk_singles_ = 0;
  rk_overlap_ = false;
}

int32_t UserArray::Rekey::Add(const chiave& old, const chiave& fresh, int32_t up) {
  UserArray& a = users_;
  assert(up >= -1 && up < static_cast<int32_t>(a.rk_up_.size()));
  a.rk_old_.push_back(old);
  a.rk_fresh_.push_back(fresh);
  a.rk_up_.push_back(up);
  a.rk_reached_.push_back(0);
  return static_cast<int32_t>(a.rk_up_.size() - 1);
}

void UserArray::Rekey::Reach(int32_t u, int32_t entry) {
  UserArray& a = users_;
  assert(0 <= u && static_cast<size_t>(u) < a.users_.size());
  if (a.rk_user_entry_.size() != a.users_.size()) {
    a.rk_user_entry_.assign(a.users_.size(), -1);
  }
  int32_t& at = a.rk_user_entry_[u];
  if (at != -1) a.rk_overlap_ = true;
  at = entry;
  ++a.rk_singles_;
  ++a.rk_reached_[entry];
}

void UserArray::Rekey::ReachRange(int32_t first, int32_t last, int32_t entry) {
  UserArray& a = users_;
  assert(0 <= first && first <= last && static_cast<size_t>(last) < a.users_.size());
  a.rk_segments_.push_back(Segment{first, last, entry});
  a.rk_reached_[entry] += int64_t{last} - first + 1;
}

bool UserArray::Rekey::Ready() {
  UserArray& a = users_;
  const size_t entries = a.rk_up_.size();
  // No user reached twice.
  if (a.rk_overlap_) return false;
  a.SortSegments();
  for (size_t k = 1; k < a.rk_segments_.size(); ++k) {
    if (a.rk_segments_[k].first <= a.rk_segments_[k - 1].last) return false;
  }
  if (a.rk_singles_ != 0) {
    for (const Segment& s : a.rk_segments_) {
      for (int32_t u = s.first; u <= s.last; ++u) {
        if (a.rk_user_entry_[u] != -1) return false;
      }
    }
  }
  // Every key of this re-keying distinct, and no renewal already a key of
  // the array.
  {
    std::vector<chiave> all;
    all.reserve(2 * entries);
    all.insert(all.end(), a.rk_old_.begin(), a.rk_old_.end());
    all.insert(all.end(), a.rk_fresh_.begin(), a.rk_fresh_.end());
    std::sort(all.begin(), all.end());
    if (std::adjacent_find(all.begin(), all.end()) != all.end()) return false;
  }
  for (size_t e = 0; e < entries; ++e) {
    if (a.table_.Find(a.rk_fresh_[e], a.keys_) != kNoNumber) return false;
  }

  // Room for the renewals each entry's users get (see Commit).
  a.rk_old_number_.resize(entries);
  a.rk_chain_at_.resize(entries);
  a.rk_chain_length_.resize(entries);
  size_t chain_room = 0;
  for (size_t e = 0; e < entries; ++e) {
    const int32_t up = a.rk_up_[e];
    a.rk_chain_length_[e] = 1 + (up < 0 ? 0 : a.rk_chain_length_[up]);
    chain_room += a.rk_chain_length_[e];
  }
  a.rk_chains_.reserve(chain_room);
  // Each renewal reaches the users of its entry and of every entry below.
  for (size_t e = entries; e-- > 0;) {
    if (a.rk_up_[e] >= 0) a.rk_reached_[a.rk_up_[e]] += a.rk_reached_[e];
  }
  ready_ = true;
  return true;
}

void UserArray::SortSegments() {
  std::vector<Segment>& segments = rk_segments_;
  auto by_first = [](const Segment& x, const Segment& y) { return x.first < y.first; };
  if (segments.size() < 512) {
    std::sort(segments.begin(), segments.end(), by_first);
    return;
  }
  // Thousands of ranges a re-keying (a cover's subsets, each one or two
  // ranges): a radix sort on the first user, in as few passes of at most 11
  // bits as the largest first user needs, the bits shared evenly between
  // them.  Stable, though any order of distinct firsts will do; equal firsts
  // mean an overlap, which Ready refuses in any order.
  int32_t largest = 0;
  for (const Segment& s : segments) largest = std::max(largest, s.first);
  const int bits =
      std::max(1, static_cast<int>(std::bit_width(static_cast<uint32_t>(largest))));
  const int passes = (bits + 10) / 11;
  const int digit = (bits + passes - 1) / passes;
  const uint32_t mask = (uint32_t{1} << digit) - 1;
  const size_t buckets = size_t{1} << digit;
  size_t start[size_t{1} << 11];
  rk_sorted_.resize(segments.size());
  for (int shift = 0; shift < bits; shift += digit) {
    std::fill(start, start + buckets, 0);
    for (const Segment& s : segments) {
      ++start[(static_cast<uint32_t>(s.first) >> shift) & mask];
    }
    size_t at = 0;
    for (size_t b = 0; b < buckets; ++b) {
      const size_t count = start[b];
      start[b] = at;
      at += count;
    }
    for (const Segment& s : segments) {
      rk_sorted_[start[(static_cast<uint32_t>(s.first) >> shift) & mask]++] = s;
    }
    segments.swap(rk_sorted_);
  }
}

void UserArray::Rekey::Commit() {
  assert(ready_);
  ready_ = false;
  UserArray& a = users_;
  const size_t entries = a.rk_up_.size();
  // Old keys leave every list first: none of them is a renewal.
  for (size_t e = 0; e < entries; ++e) {
    const uint32_t n = a.table_.Find(a.rk_old_[e], a.keys_);
    if (n == kNoNumber) continue;
    if (!a.Multi(n)) {
      a.Spend(n);
      continue;
    }
    for (size_t u = 0; u < a.users_.size(); ++u) {
      if (a.RemoveNewest(static_cast<int32_t>(u), n)) {
        ++a.withdrawals_;
        --a.copies_[n];
      }
    }
    if (a.copies_[n] == 0) a.Release(n);
  }

  // The renewals get numbers, with the copies they will have once every user
  // reached is served.  When memory runs out here nobody gets a renewal.
  size_t numbered = 0;
  try {
    for (; numbered < entries; ++numbered) {
      const uint32_t n = a.NewNumber(a.rk_fresh_[numbered]);
      a.rk_old_number_[numbered] = n;  // from here on, the renewal's number
      a.copies_[n] = static_cast<uint32_t>(a.rk_reached_[numbered]);
    }
  } catch (...) {
    for (size_t e = 0; e < numbered; ++e) {
      a.copies_[a.rk_old_number_[e]] = 0;
      a.Release(a.rk_old_number_[e]);
    }
    throw;
  }
  // The renewals each entry's users get, its own first: its number, then
  // the entry above's slice (parents come before children, so that slice is
  // already there).  Ready made the room.
  for (size_t e = 0; e < entries; ++e) {
    const int32_t up = a.rk_up_[e];
    a.rk_chain_at_[e] = static_cast<uint32_t>(a.rk_chains_.size());
    a.rk_chains_.push_back(a.rk_old_number_[e]);
    if (up >= 0) {
      const uint32_t from = a.rk_chain_at_[up];
      for (uint32_t k = 0; k < a.rk_chain_length_[up]; ++k) {
        a.rk_chains_.push_back(a.rk_chains_[from + k]);
      }
    }
  }

  // One pass over the users reached, in ascending order: the spent entries
  // at the head of a list go (a user's newest keys are, as a rule, the ones
  // just re-keyed), then the renewals are pushed, the topmost last.
  auto serve = [&a](int32_t u, int32_t entry) {
    listachiavi& l = a.users_[u].shortkeys;
    int n = l.n_inline_;
    while (n > 0 && a.Spent(l.inline_[n - 1])) --n;
    l.n_inline_ = static_cast<uint16_t>(n);
    const uint32_t* chain = a.rk_chains_.data() + a.rk_chain_at_[entry];
    const uint32_t length = a.rk_chain_length_[entry];
    if (n + length <= listachiavi::kInline) {
      std::copy(chain, chain + length, l.inline_ + n);
      l.n_inline_ = static_cast<uint16_t>(n + length);
    } else {
      a.Room(l, length);
      for (uint32_t k = 0; k < length; ++k) a.PushUnchecked(l, chain[k]);
    }
  };
  // The users not served when a list cannot grow do not hold their
  // renewals: those copies are taken back off the counts.
  auto unserved = [&a](int32_t entry, int64_t users) {
    const uint32_t* chain = a.rk_chains_.data() + a.rk_chain_at_[entry];
    for (uint32_t k = 0; k < a.rk_chain_length_[entry]; ++k) {
      a.copies_[chain[k]] -= static_cast<uint32_t>(users);
    }
  };
  size_t segment = 0;
  int32_t u = 0;
  try {
    if (a.rk_singles_ == 0) {
      for (; segment < a.rk_segments_.size(); ++segment) {
        const Segment& s = a.rk_segments_[segment];
        for (u = s.first; u <= s.last; ++u) serve(u, s.entry);
      }
    } else {
      const int32_t n = static_cast<int32_t>(a.users_.size());
      for (u = 0; u < n; ++u) {
        while (segment < a.rk_segments_.size() && a.rk_segments_[segment].last < u) {
          ++segment;
        }
        int32_t& single = a.rk_user_entry_[u];
        if (single != -1) {
          serve(u, single);
          single = -1;
        } else if (segment < a.rk_segments_.size() && a.rk_segments_[segment].first <= u) {
          serve(u, a.rk_segments_[segment].entry);
        }
      }
      a.rk_singles_ = 0;
    }
  } catch (...) {
    // User u and those after it got nothing.
    for (size_t k = segment; k < a.rk_segments_.size(); ++k) {
      const Segment& s = a.rk_segments_[k];
      const int32_t from = std::max(u, s.first);
      if (from <= s.last) unserved(s.entry, int64_t{s.last} - from + 1);
    }
    if (a.rk_singles_ != 0) {
      for (int32_t v = u; v < static_cast<int32_t>(a.users_.size()); ++v) {
        if (a.rk_user_entry_[v] != -1) unserved(a.rk_user_entry_[v], 1);
      }
    }
    for (size_t e = 0; e < entries; ++e) {
      const uint32_t number = a.rk_chains_[a.rk_chain_at_[e]];
      a.deliveries_ += a.copies_[number];
      if (a.copies_[number] == 0) a.Release(number);
    }
    throw;
  }
  for (size_t e = 0; e < entries; ++e) a.deliveries_ += a.rk_reached_[e];
  a.MaybeCollect();
}
