#include "simulator/tipi.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <new>

// ---- listachiavi ------------------------------------------------------------

listachiavi::listachiavi(const listachiavi& other)
    : n_inline_(other.n_inline_),
      spill_(other.spill_ ? std::make_unique<std::vector<uint32_t>>(*other.spill_)
                          : nullptr) {
  std::copy(other.inline_, other.inline_ + kInline, inline_);
}

listachiavi& listachiavi::operator=(const listachiavi& other) {
  if (this != &other) {
    listachiavi copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void listachiavi::PushNewest(uint32_t number) {
  if (n_inline_ == kInline) {
    // The oldest entry of the record moves to the end of the spill vector,
    // which holds only older ones.
    if (!spill_) spill_ = std::make_unique<std::vector<uint32_t>>();
    spill_->push_back(inline_[0]);
    std::copy(inline_ + 1, inline_ + kInline, inline_);
    --n_inline_;
  }
  inline_[n_inline_++] = number;
}

bool listachiavi::RemoveNewest(uint32_t number) {
  for (int p = n_inline_ - 1; p >= 0; --p) {
    if (inline_[p] == number) {
      std::copy(inline_ + p + 1, inline_ + n_inline_, inline_ + p);
      --n_inline_;
      return true;
    }
  }
  if (!spill_) return false;
  auto it = std::find(spill_->rbegin(), spill_->rend(), number);
  if (it == spill_->rend()) return false;
  spill_->erase(std::next(it).base());
  if (spill_->empty()) spill_.reset();
  return true;
}

bool listachiavi::Contains(uint32_t number) const {
  for (int p = n_inline_ - 1; p >= 0; --p) {
    if (inline_[p] == number) return true;
  }
  return spill_ && std::find(spill_->begin(), spill_->end(), number) != spill_->end();
}

uint32_t listachiavi::At(size_t pos) const {
  assert(pos < size());
  if (pos < n_inline_) return inline_[n_inline_ - 1 - pos];
  return (*spill_)[spill_->size() - 1 - (pos - n_inline_)];
}

// ---- UserArray --------------------------------------------------------------

size_t UserArray::KeyHash::operator()(const chiave& k) const {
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

void UserArray::Reset(size_t n) {
  users_.assign(n, nodosd{});
  numbers_.clear();
  keys_.clear();
  holders_.clear();
  free_numbers_.clear();
  seen_.clear();
  epoch_ = 0;
  gathered_.clear();
  deliveries_ = 0;
  withdrawals_ = 0;
}

uint32_t UserArray::NumberFor(const chiave& k) {
  auto found = numbers_.find(k);
  if (found != numbers_.end()) return found->second;
  // Every allocation comes before the table changes: on failure it is as it
  // was.
  const bool reuse = !free_numbers_.empty();
  const uint32_t number =
      reuse ? free_numbers_.back() : static_cast<uint32_t>(keys_.size());
  if (!reuse) {
    keys_.emplace_back();
    try {
      holders_.emplace_back();
    } catch (...) {
      keys_.pop_back();
      throw;
    }
  }
  try {
    numbers_.emplace(k, number);
  } catch (...) {
    if (!reuse) {
      keys_.pop_back();
      holders_.pop_back();
    }
    throw;
  }
  keys_[number] = k;
  if (reuse) free_numbers_.pop_back();
  return number;
}

UserArray::Delivery::Delivery(UserArray& users, const chiave& key)
    : users_(users), key_(key) {
  assert(!users_.delivering_);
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
    const uint32_t number = a.NumberFor(key_);
    std::vector<int32_t>& holders = a.holders_[number];
    holders.reserve(holders.size() + a.gathered_count_);
    // Recorded first: a failure after it leaves a stale record, never a copy
    // that is not recorded.
    auto serve = [&](int32_t u) {
      holders.push_back(u);
      a.users_[u].shortkeys.PushNewest(number);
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

void UserArray::Give(int32_t u, const chiave& k) {
  Delivery delivery(*this, k);
  delivery.Add(u);
  delivery.Serve();
}

void UserArray::Withdraw(const chiave& k, int32_t first, int32_t count) {
  auto found = numbers_.find(k);
  if (found == numbers_.end()) return;
  const uint32_t number = found->second;
  if (seen_.size() != users_.size()) seen_.assign(users_.size(), 0);
  if (++epoch_ == 0) {
    std::fill(seen_.begin(), seen_.end(), 0);
    epoch_ = 1;
  }
  const int64_t end = int64_t{first} + count;
  std::vector<int32_t>& holders = holders_[number];
  size_t kept = 0;
  for (const int32_t u : holders) {
    if (u >= first && u < end && seen_[u] != epoch_) {
      seen_[u] = epoch_;
      if (users_[u].shortkeys.RemoveNewest(number)) ++withdrawals_;
    } else {
      // Outside the range, or a further record of a user already visited:
      // the user may still hold a copy.
      holders[kept++] = u;
    }
  }
  holders.resize(kept);
  if (kept != 0) return;
  // Nobody holds the key any more: its number can serve another one.  When
  // the free list cannot grow the number just stays in use, unheld.
  try {
    free_numbers_.push_back(number);
  } catch (const std::bad_alloc&) {
    return;
  }
  numbers_.erase(found);
  // The room stays with the number: the next key given the number (the
  // next one renewed, as a rule) will likely reach as many users.
  holders.clear();
}

UserArray::Holding UserArray::Holds(const chiave& k) const {
  auto found = numbers_.find(k);
  return Holding(this, found == numbers_.end() ? kNoNumber : found->second);
}

const chiave& UserArray::KeyAt(int32_t u, size_t pos) const {
  return keys_[users_[u].shortkeys.At(pos)];
}
