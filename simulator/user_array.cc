#include "simulator/user_array.h"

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

void UserArray::Reset(size_t n, int inline_keys) {
  assert(2 <= inline_keys && inline_keys <= 255);
  const size_t stride = UserRecordBytes(inline_keys);
  if (n > SIZE_MAX / stride) throw std::bad_alloc();
  // Zeroed bytes are records of enabled users with empty lists.
  std::vector<std::byte> records(n * stride);
  records_.swap(records);
  size_ = n;
  stride_ = stride;
  inline_ = inline_keys;
  moved_ = inline_keys / 2 + 1;
  spills_.clear();
  free_spills_.clear();
  keys_.clear();
  copies_.clear();
  spent_.clear();
  multi_.clear();
  table_.Clear();
  free_numbers_.clear();
  spent_numbers_.clear();
  delivery_.gathered.clear();
  std::vector<uint16_t>().swap(rekey_.narrow_entry);
  std::vector<int32_t>().swap(rekey_.user_entry);
  rekey_.wide = false;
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
  for (size_t u = 0; u < size_; ++u) Compact(Record(u)->shortkeys);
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
  const size_t bound = std::max({size_t{4096}, size_ / 8, table_.size()});
  if (spent_numbers_.size() > bound) Collect();
}

// ---- One list ----------------------------------------------------------------

template <typename F>
void UserArray::Entries(const listachiavi& l, F f) const {
  const uint32_t* entries = Inline(l);
  for (int p = l.n_inline_ - 1; p >= 0; --p) {
    if (!f(entries[p])) return;
  }
  if (l.spill_ == 0) return;
  const std::vector<uint32_t>& spill = spills_[l.spill_ - 1];
  for (size_t p = spill.size(); p-- > 0;) {
    if (!f(spill[p])) return;
  }
}

size_t UserArray::KeyCount(int32_t u) const {
  size_t count = 0;
  Entries(List(u), [&](uint32_t n) {
    count += Spent(n) ? 0 : 1;
    return true;
  });
  return count;
}

const chiave& UserArray::KeyAt(int32_t u, size_t pos) const {
  const chiave* found = nullptr;
  Entries(List(u), [&](uint32_t n) {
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

std::vector<chiave> UserArray::Keys(int32_t u) const {
  std::vector<chiave> out;
  Entries(List(u), [&](uint32_t n) {
    if (!Spent(n)) out.push_back(keys_[n]);
    return true;
  });
  return out;
}

bool UserArray::Contains(int32_t u, uint32_t n) const { return ListHolds(List(u), n); }

bool UserArray::ListHolds(const listachiavi& l, uint32_t n) const {
  // A live number has no spent entries: equal entries are held copies.
  bool found = false;
  Entries(l, [&](uint32_t e) {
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
  listachiavi& l = List(u);
  Entries(l, [&](uint32_t n) {
    if (!Spent(n) && --copies_[n] == 0) Release(n);
    return true;
  });
  l.n_inline_ = 0;
  FreeSpill(l);
}

bool UserArray::RemoveNewest(int32_t u, uint32_t n) {
  listachiavi& l = List(u);
  uint32_t* entries = Inline(l);
  for (int p = l.n_inline_ - 1; p >= 0; --p) {
    if (entries[p] == n) {
      std::copy(entries + p + 1, entries + l.n_inline_, entries + p);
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
  uint32_t* entries = Inline(l);
  for (int p = 0; p < l.n_inline_; ++p) {
    if (!Spent(entries[p])) entries[kept++] = entries[p];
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
  const size_t room = static_cast<size_t>(inline_);
  if (l.n_inline_ + more <= room) return;
  Compact(l);
  if (l.n_inline_ + more <= room) return;
  // The spill takes room for every entry that the pushes will move out of the
  // record, so that they move entries without allocating.
  size_t need = 0;
  for (size_t k = 0, n = l.n_inline_; k < more; ++k, ++n) {
    if (n == room) {
      need += static_cast<size_t>(moved_);
      n -= static_cast<size_t>(moved_);
    }
  }
  if (l.spill_ == 0) {
    if (free_spills_.empty()) {
      // Room in free_spills_ for every spill list first: freeing one then
      // never allocates.
      if (free_spills_.capacity() < spills_.size() + 1) {
        free_spills_.reserve(std::max<size_t>(64, 2 * free_spills_.capacity()));
      }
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
  uint32_t* entries = Inline(l);
  if (l.n_inline_ == inline_) {
    // The older half of the record moves to the end of the spill, which
    // holds only older entries (Room made the spill list and its room).
    std::vector<uint32_t>& spill = spills_[l.spill_ - 1];
    assert(spill.capacity() >= spill.size() + static_cast<size_t>(moved_));
    spill.insert(spill.end(), entries, entries + moved_);
    std::copy(entries + moved_, entries + inline_, entries);
    l.n_inline_ = static_cast<uint16_t>(l.n_inline_ - moved_);
  }
  entries[l.n_inline_++] = n;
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
  WithdrawNumber(number, first, count);
  MaybeCollect();
}

void UserArray::WithdrawNumber(uint32_t n, int32_t first, int32_t count) {
  if (first == 0 && static_cast<size_t>(count) == size_ && !Multi(n)) {
    // Everyone holds at most one copy: all of them go.
    Spend(n);
    return;
  }
  for (int64_t u = first; u < int64_t{first} + count; ++u) {
    if (RemoveNewest(static_cast<int32_t>(u), n)) {
      ++withdrawals_;
      --copies_[n];
    }
  }
  if (copies_[n] == 0) Release(n);
}

UserArray::Holding UserArray::Holds(const chiave& k) const {
  return Holding(this, table_.Find(k, keys_));
}

int32_t UserArray::FirstAtFault(const Holding& holding, int32_t first,
                                int32_t end) const {
  assert(holding.users_ == this && 0 <= first && first <= end &&
         static_cast<size_t>(end) <= size_);
  const uint32_t number = holding.number_;
  // The records in memory order, one stride apart.  A key nobody holds
  // leaves only the marks to read.
  const std::byte* record = records_.data() + static_cast<size_t>(first) * stride_;
  if (number == kNoNumber) {
    for (int32_t u = first; u < end; ++u, record += stride_) {
      if (std::launder(reinterpret_cast<const nodosd*>(record))->revocato == 0) return u;
    }
    return -1;
  }
  for (int32_t u = first; u < end; ++u, record += stride_) {
    const nodosd& user = *std::launder(reinterpret_cast<const nodosd*>(record));
    // The head here (where a session key just delivered stands), the rest
    // of the list only when the head is not the key.
    const listachiavi& l = user.shortkeys;
    const int n = l.n_inline_;
    bool holds = n > 0 && Inline(l)[n - 1] == number;
    if (!holds && (n > 1 || l.spill_ != 0)) holds = ListHolds(l, number);
    if (holds != (user.revocato == 0)) return u;
  }
  return -1;
}

// ---- Delivery ----------------------------------------------------------------

UserArray::Delivery::Delivery(UserArray& users, const chiave& key)
    : users_(users), key_(key) {
  assert(!users_.delivery_.active && !users_.rekey_.active);
  users_.delivery_.active = true;
}

UserArray::Delivery::~Delivery() {
  Discard();
  users_.delivery_.active = false;
}

void UserArray::Delivery::AddRange(int32_t first, int32_t last) {
  assert(0 <= first && first <= last && static_cast<size_t>(last) < users_.size());
  DeliveryScratch& g = users_.delivery_;
  if (g.gathered.empty()) g.gathered.assign((users_.size_ + 63) / 64, 0);
  const size_t count = static_cast<size_t>(last) - first + 1;
  if (g.count + count <= kFew) {
    for (int32_t u = first; u <= last; ++u) g.few.push_back(u);
  } else {
    g.few.clear();
  }
  g.count += count;
  const size_t first_word = static_cast<size_t>(first) / 64;
  const size_t last_word = static_cast<size_t>(last) / 64;
  g.first_word = std::min(g.first_word, first_word);
  g.last_word = std::max(g.last_word, last_word);
  for (size_t word = first_word; word <= last_word; ++word) {
    const unsigned lo = word == first_word ? first % 64 : 0;
    const unsigned hi = word == last_word ? last % 64 : 63;
    const uint64_t mask = (~uint64_t{0} >> (63 - (hi - lo))) << lo;
    uint64_t repeated = g.gathered[word] & mask;
    g.gathered[word] |= mask;
    for (; repeated != 0; repeated &= repeated - 1) {
      g.again.push_back(static_cast<int32_t>(word * 64 + std::countr_zero(repeated)));
    }
  }
}

void UserArray::Delivery::Serve() {
  UserArray& a = users_;
  DeliveryScratch& g = a.delivery_;
  if (g.count == 0) return;
  try {
    uint32_t number = a.table_.Find(key_, a.keys_);
    const bool fresh = number == kNoNumber;
    if (fresh) number = a.NewNumber(key_);
    // A key already held can reach a holder again; a user gathered twice
    // gets two copies.
    if (!fresh || !g.again.empty()) a.SetBit(a.multi_, number, true);
    auto serve = [&](int32_t u) {
      listachiavi& l = a.List(u);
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
    if (g.count <= kFew) {
      std::sort(g.few.begin(), g.few.end());
      for (const int32_t u : g.few) serve(u);
    } else {
      for (size_t word = g.first_word; word <= g.last_word; ++word) {
        for (uint64_t bits = g.gathered[word]; bits != 0; bits &= bits - 1) {
          serve(static_cast<int32_t>(word * 64 + std::countr_zero(bits)));
        }
      }
      std::sort(g.again.begin(), g.again.end());
      for (const int32_t u : g.again) serve(u);
    }
  } catch (...) {
    Discard();
    throw;
  }
  Discard();
}

void UserArray::Delivery::Discard() {
  DeliveryScratch& g = users_.delivery_;
  if (g.count <= kFew) {
    // Every bit set belongs to a user in `few`.
    for (const int32_t u : g.few) g.gathered[u / 64] = 0;
  } else {
    std::fill(g.gathered.begin() + g.first_word, g.gathered.begin() + g.last_word + 1, 0);
  }
  g.first_word = SIZE_MAX;
  g.last_word = 0;
  g.again.clear();
  g.few.clear();
  g.count = 0;
}

// ---- Rekey: preparing --------------------------------------------------------

UserArray::Rekey::Rekey(UserArray& users) : users_(users) {
  assert(!users_.delivery_.active && !users_.rekey_.active);
  users_.rekey_.active = true;
}

UserArray::Rekey::~Rekey() {
  users_.rekey_.Clear();
  users_.rekey_.active = false;
}

void UserArray::RekeyScratch::Clear() {
  if (singles != 0) {
    std::fill(user_entry.begin(), user_entry.end(), -1);
    std::fill(narrow_entry.begin(), narrow_entry.end(), kNoEntry);
  }
  old.clear();
  fresh.clear();
  up.clear();
  reached.clear();
  number.clear();
  chain_at.clear();
  chain_length.clear();
  chains.clear();
  segments.clear();
  singles = 0;
  overlap = false;
}

int32_t UserArray::Rekey::Add(const chiave& old, const chiave& fresh, int32_t up) {
  RekeyScratch& r = users_.rekey_;
  assert(up >= -1 && up < static_cast<int32_t>(r.up.size()));
  r.old.push_back(old);
  r.fresh.push_back(fresh);
  r.up.push_back(up);
  r.reached.push_back(0);
  return static_cast<int32_t>(r.up.size() - 1);
}

void UserArray::Rekey::SizeUserEntries(bool wide) {
  RekeyScratch& r = users_.rekey_;
  if (!wide) {
    r.narrow_entry.assign(users_.size_, RekeyScratch::kNoEntry);
    return;
  }
  // The entries reached so far move over; the narrow table goes, so that
  // only one table of the two takes memory from now on.
  std::vector<int32_t> entries(users_.size_, -1);
  for (size_t u = 0; u < r.narrow_entry.size(); ++u) entries[u] = r.UserEntry(u);
  r.user_entry.swap(entries);
  std::vector<uint16_t>().swap(r.narrow_entry);
  r.wide = true;
}

void UserArray::Rekey::ReachWide(int32_t u, int32_t entry) {
  RekeyScratch& r = users_.rekey_;
  if (!r.wide) SizeUserEntries(entry >= RekeyScratch::kNoEntry);
  const size_t at = static_cast<size_t>(u);
  if (r.wide) {
    if (r.user_entry[at] != -1) r.overlap = true;
    r.user_entry[at] = entry;
  } else {
    if (r.narrow_entry[at] != RekeyScratch::kNoEntry) r.overlap = true;
    r.narrow_entry[at] = static_cast<uint16_t>(entry);
  }
}

bool UserArray::Rekey::Ready() {
  UserArray& a = users_;
  RekeyScratch& r = a.rekey_;
  const size_t entries = r.up.size();
  // No user reached twice.
  if (r.overlap) return false;
  r.SortSegments();
  for (size_t k = 1; k < r.segments.size(); ++k) {
    if (r.segments[k].first <= r.segments[k - 1].last) return false;
  }
  if (r.singles != 0) {
    for (const RekeyScratch::Segment& s : r.segments) {
      for (int32_t u = s.first; u <= s.last; ++u) {
        if (r.UserEntry(static_cast<size_t>(u)) != -1) return false;
      }
    }
  }
  // Every key of this re-keying distinct, and no renewal already a key of
  // the array.
  {
    std::vector<chiave> all;
    all.reserve(2 * entries);
    all.insert(all.end(), r.old.begin(), r.old.end());
    all.insert(all.end(), r.fresh.begin(), r.fresh.end());
    std::sort(all.begin(), all.end());
    if (std::adjacent_find(all.begin(), all.end()) != all.end()) return false;
  }
  for (size_t e = 0; e < entries; ++e) {
    if (a.table_.Find(r.fresh[e], a.keys_) != kNoNumber) return false;
  }

  // Room for the renewals each entry's users get (see ChainRenewals).
  r.number.resize(entries);
  r.chain_at.resize(entries);
  r.chain_length.resize(entries);
  size_t chain_room = 0;
  for (size_t e = 0; e < entries; ++e) {
    const int32_t up = r.up[e];
    r.chain_length[e] = 1 + (up < 0 ? 0 : r.chain_length[up]);
    chain_room += r.chain_length[e];
  }
  r.chains.reserve(chain_room + kChainPad);
  // Each renewal reaches the users of its entry and of every entry below.
  for (size_t e = entries; e-- > 0;) {
    if (r.up[e] >= 0) r.reached[r.up[e]] += r.reached[e];
  }
  ready_ = true;
  return true;
}

void UserArray::RekeyScratch::SortSegments() {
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
  sorted.resize(segments.size());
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
      sorted[start[(static_cast<uint32_t>(s.first) >> shift) & mask]++] = s;
    }
    segments.swap(sorted);
  }
}

// ---- Rekey: committing -------------------------------------------------------

void UserArray::Rekey::Commit() {
  assert(ready_);
  ready_ = false;
  // Old keys leave every list first: none of them is a renewal.
  WithdrawOldKeys();
  // When memory runs out here nobody gets a renewal.
  NumberRenewals();
  ChainRenewals();
  ServeReached();
  users_.MaybeCollect();
}

void UserArray::Rekey::WithdrawOldKeys() {
  UserArray& a = users_;
  const RekeyScratch& r = a.rekey_;
  const int32_t everyone = static_cast<int32_t>(a.size_);
  for (const chiave& old : r.old) {
    const uint32_t n = a.table_.Find(old, a.keys_);
    if (n != kNoNumber) a.WithdrawNumber(n, 0, everyone);
  }
}

void UserArray::Rekey::NumberRenewals() {
  UserArray& a = users_;
  RekeyScratch& r = a.rekey_;
  const size_t entries = r.up.size();
  size_t numbered = 0;
  try {
    for (; numbered < entries; ++numbered) {
      const uint32_t n = a.NewNumber(r.fresh[numbered]);
      r.number[numbered] = n;
      a.copies_[n] = static_cast<uint32_t>(r.reached[numbered]);
    }
  } catch (...) {
    for (size_t e = 0; e < numbered; ++e) {
      a.copies_[r.number[e]] = 0;
      a.Release(r.number[e]);
    }
    throw;
  }
}

void UserArray::Rekey::ChainRenewals() {
  // The renewals each entry's users get, its own first: its number, then
  // the entry above's slice (parents come before children, so that slice is
  // already there).  Ready made the room.
  RekeyScratch& r = users_.rekey_;
  const size_t entries = r.up.size();
  for (size_t e = 0; e < entries; ++e) {
    const int32_t up = r.up[e];
    r.chain_at[e] = static_cast<uint32_t>(r.chains.size());
    r.chains.push_back(r.number[e]);
    if (up >= 0) {
      const uint32_t from = r.chain_at[up];
      for (uint32_t k = 0; k < r.chain_length[up]; ++k) {
        r.chains.push_back(r.chains[from + k]);
      }
    }
  }
  // The spare entries that ServeReached may copy past the last chain.
  r.chains.insert(r.chains.end(), kChainPad, 0);
}

void UserArray::Rekey::ServeReached() {
  UserArray& a = users_;
  // One pass over the users reached, in ascending order: the spent entries
  // at the head of a list go (a user's newest keys are, as a rule, the ones
  // just re-keyed), then the renewals are pushed, the topmost last.
  const uint32_t room = static_cast<uint32_t>(a.inline_);
  const uint32_t* const chains = a.rekey_.chains.data();
  const uint32_t* const chain_at = a.rekey_.chain_at.data();
  const uint32_t* const chain_length = a.rekey_.chain_length.data();
  // Inlined in each pass below: the call would cost as much as the work.
  auto serve_list = [&a, room, chains, chain_at, chain_length](
                        listachiavi& l, int32_t entry) __attribute__((always_inline)) {
    uint32_t* entries = Inline(l);
    int n = l.n_inline_;
    while (n > 0 && a.Spent(entries[n - 1])) --n;
    l.n_inline_ = static_cast<uint16_t>(n);
    const uint32_t* chain = chains + chain_at[entry];
    const uint32_t length = chain_length[entry];
    if (length <= kChainPad && n + kChainPad <= room) {
      // A short chain (a small group's) in one copy of kChainPad entries: the
      // chains end in as many spare ones, and those past it land in the
      // record's unused room.  A longer one (a large group's) by memmove.
      std::memcpy(entries + n, chain, sizeof(uint32_t) * kChainPad);
      l.n_inline_ = static_cast<uint16_t>(n + length);
    } else if (n + length <= room) {
      std::copy(chain, chain + length, entries + n);
      l.n_inline_ = static_cast<uint16_t>(n + length);
    } else {
      a.Room(l, length);
      for (uint32_t k = 0; k < length; ++k) a.PushUnchecked(l, chain[k]);
    }
  };
  size_t segment = 0;
  int32_t u = 0;
  const RekeyScratch::Segment* const segments = a.rekey_.segments.data();
  const size_t segment_count = a.rekey_.segments.size();
  try {
    if (a.rekey_.singles == 0) {
      for (; segment < segment_count; ++segment) {
        const RekeyScratch::Segment& s = segments[segment];
        std::byte* record = a.records_.data() + static_cast<size_t>(s.first) * a.stride_;
        for (u = s.first; u <= s.last; ++u, record += a.stride_) {
          serve_list(std::launder(reinterpret_cast<nodosd*>(record))->shortkeys, s.entry);
        }
      }
    } else {
      const int32_t n = static_cast<int32_t>(a.size_);
      // The records in memory order, one stride apart, with the table of
      // entries of either width.
      auto sweep = [&](auto* singles, auto none) {
        std::byte* record = a.records_.data();
        for (u = 0; u < n; ++u, record += a.stride_) {
          while (segment < segment_count && segments[segment].last < u) ++segment;
          listachiavi& l = std::launder(reinterpret_cast<nodosd*>(record))->shortkeys;
          auto& single = singles[u];
          if (single != none) {
            serve_list(l, static_cast<int32_t>(single));
            single = none;
          } else if (segment < segment_count && segments[segment].first <= u) {
            serve_list(l, segments[segment].entry);
          }
        }
      };
      if (a.rekey_.wide) {
        sweep(a.rekey_.user_entry.data(), int32_t{-1});
      } else {
        sweep(a.rekey_.narrow_entry.data(), RekeyScratch::kNoEntry);
      }
      a.rekey_.singles = 0;
    }
  } catch (...) {
    TakeBackUnserved(segment, u);
    throw;
  }
  for (const int64_t reached : a.rekey_.reached) a.deliveries_ += reached;
}

void UserArray::Rekey::TakeBackUnserved(size_t segment, int32_t u) {
  UserArray& a = users_;
  const RekeyScratch& r = a.rekey_;
  // The users not served when a list could not grow do not hold their
  // renewals: those copies are taken back off the counts.
  auto unserved = [&a, &r](int32_t entry, int64_t users) {
    const uint32_t* chain = r.chains.data() + r.chain_at[entry];
    for (uint32_t k = 0; k < r.chain_length[entry]; ++k) {
      a.copies_[chain[k]] -= static_cast<uint32_t>(users);
    }
  };
  // User u and those after it got nothing.
  for (size_t k = segment; k < r.segments.size(); ++k) {
    const RekeyScratch::Segment& s = r.segments[k];
    const int32_t from = std::max(u, s.first);
    if (from <= s.last) unserved(s.entry, int64_t{s.last} - from + 1);
  }
  if (r.singles != 0) {
    for (int32_t v = u; v < static_cast<int32_t>(a.size_); ++v) {
      const int32_t single = r.UserEntry(static_cast<size_t>(v));
      if (single != -1) unserved(single, 1);
    }
  }
  for (size_t e = 0; e < r.up.size(); ++e) {
    const uint32_t number = r.chains[r.chain_at[e]];
    a.deliveries_ += a.copies_[number];
    if (a.copies_[number] == 0) a.Release(number);
  }
}
