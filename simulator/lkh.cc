#include "simulator/lkh.h"

#include <algorithm>
#include <charconv>
#include <new>
#include <string>

#include "simulator/creasij.h"
#include "simulator/errore.h"
#include "simulator/lkhutil.h"
#include "simulator/resultfile.h"

int initlkh(lkh* centralelkh, int32_t maxfigli, int32_t sbilanciamento) {
  centralelkh->d = maxfigli;
  centralelkh->c = sbilanciamento;
  centralelkh->subsets.reset();
  centralelkh->nsubsets = 0;
  centralelkh->line.clear();
  centralelkh->line_ends.clear();
  centralelkh->root = MakeRoot(maxfigli, kHsdRootKey);
  return centralelkh->root ? 1 : 0;
}

namespace {

// Appends "(i,j) " for `s` to `line`.
void AppendSubset(std::string& line, const Sij& s) {
  constexpr int kDigits = 11;  // of an int32_t, with its sign
  char item[2 * kDigits + 4];
  char* at = item;
  *at++ = '(';
  at = std::to_chars(at, at + kDigits, s.i).ptr;
  *at++ = ',';
  at = std::to_chars(at, at + kDigits, s.j).ptr;
  *at++ = ')';
  *at++ = ' ';
  line.append(item, static_cast<size_t>(at - item));
}

// Whether a line of `subsets` subsets can record where each ends in 32 bits.
bool EndsFit(size_t subsets) { return subsets < (size_t{1} << 32) / 26; }

// FormatCover when the stored cover became `attuali` through `change`: the
// line is the stored one's runs between the places where subsets left and
// came, and where each subset ends moves by as much as its run did.  False
// when the stored line is not kept or the change does not lead to `attuali`
// (next_line is then to be written afresh).
bool SpliceCoverLine(lkh* centrale, const std::vector<Sij>& attuali,
                     const CoverChange& change) {
  const std::string& old_line = centrale->line;
  const std::vector<uint32_t>& old_ends = centrale->line_ends;
  if (!centrale->subsets || old_ends.size() != centrale->subsets->size() ||
      !EndsFit(attuali.size())) {
    return false;
  }
  std::string& line = centrale->next_line;
  std::vector<uint32_t>& ends = centrale->next_ends;
  line.clear();
  ends.clear();
  size_t from = 0;  // the stored subsets before it are written
  // Copies the stored subsets [from, to).
  const auto copy = [&](size_t to) {
    if (to <= from) return;
    const uint32_t begin = from == 0 ? 0 : old_ends[from - 1];
    const uint32_t shift = static_cast<uint32_t>(line.size()) - begin;  // mod 2^32
    line.append(old_line, begin, old_ends[to - 1] - begin);
    const size_t at = ends.size();
    ends.resize(at + (to - from));
    for (size_t k = from; k < to; ++k) ends[at + k - from] = old_ends[k] + shift;
  };
  size_t left = 0;
  size_t came = 0;
  while (left < change.left_at.size() || came < change.came_at.size()) {
    if (came < change.came_at.size() &&
        (left == change.left_at.size() || change.came_at[came] <= change.left_at[left])) {
      copy(change.came_at[came]);
      from = std::max(from, change.came_at[came]);
      AppendSubset(line, change.came[came++]);
      ends.push_back(static_cast<uint32_t>(line.size()));
    } else {
      copy(change.left_at[left]);
      from = change.left_at[left++] + 1;
    }
  }
  copy(old_ends.size());
  line += '\n';
  return ends.size() == attuali.size();
}

// Writes into centrale->next_line the subset.dat line of `attuali` ("(i,j) "
// per subset, then a newline) and into next_ends where each subset's item
// ends.  The items of subsets that stayed from the stored cover are copied
// from its line, in runs: both covers list their subsets in cover order
// (CoverRank, creasij.h), so one walk along the stored cover finds them.  A
// cover in another order still gets its right line, only with less copied.
void FormatCover(lkh* centrale, const std::vector<Sij>& attuali) {
  std::string& line = centrale->next_line;
  std::vector<uint32_t>& ends = centrale->next_ends;
  line.clear();
  ends.clear();
  const bool fits = EndsFit(attuali.size());
  const std::vector<Sij>* stored =
      centrale->subsets && centrale->line_ends.size() == centrale->subsets->size()
          ? &*centrale->subsets
          : nullptr;
  const std::string& old_line = centrale->line;
  const std::vector<uint32_t>& old_ends = centrale->line_ends;
  size_t run_begin = 0;  // the run of old_line still to copy
  size_t run_end = 0;
  size_t a = 0;
  for (const Sij& s : attuali) {
    if (stored != nullptr && s.i >= 0) {
      const uint64_t rank = CoverRank(s.i);
      while (a < stored->size() && (*stored)[a].i >= 0 &&
             CoverRank((*stored)[a].i) < rank) {
        ++a;
      }
    }
    if (stored != nullptr && a < stored->size() && (*stored)[a] == s) {
      const size_t begin = a == 0 ? 0 : old_ends[a - 1];
      if (begin != run_end) {
        line.append(old_line, run_begin, run_end - run_begin);
        run_begin = begin;
      }
      run_end = old_ends[a];
      ++a;
      if (fits) ends.push_back(static_cast<uint32_t>(line.size() + run_end - run_begin));
      continue;
    }
    line.append(old_line, run_begin, run_end - run_begin);
    run_begin = run_end = 0;
    AppendSubset(line, s);
    if (fits) ends.push_back(static_cast<uint32_t>(line.size()));
  }
  line.append(old_line, run_begin, run_end - run_begin);
  line += '\n';
  if (!fits) ends.clear();
}

// The subsets of `attuali` not in `stored`, in the order of `attuali`, and
// those of `stored` not in `attuali`, in the order of `stored`, by one merge
// of the two covers in cover order (CoverRank, creasij.h).  False, with the
// outputs unspecified, when either list is not strictly ascending in rank:
// then only a lookup of every subset finds the differences.
bool MergeDifferences(const std::vector<Sij>& attuali, const std::vector<Sij>& stored,
                      std::vector<Sij>& da_inserire, std::vector<Sij>& da_cancellare) {
  constexpr uint64_t kEnd = ~uint64_t{0};
  // The rank of entry k of `list`, kEnd past its end; false for an entry out
  // of order or whose i is no node.
  auto rank = [](const std::vector<Sij>& list, size_t k, uint64_t& r) {
    if (k == list.size()) {
      r = kEnd;
      return true;
    }
    if (list[k].i < 0) return false;
    const uint64_t next = CoverRank(list[k].i);
    if (k > 0 && next <= r) return false;
    r = next;
    return true;
  };
  size_t a = 0;
  size_t s = 0;
  uint64_t rank_a = 0;
  uint64_t rank_s = 0;
  if (!rank(attuali, a, rank_a) || !rank(stored, s, rank_s)) return false;
  while (a < attuali.size() || s < stored.size()) {
    const bool take_a = a < attuali.size() && rank_a <= rank_s;
    const bool take_s = s < stored.size() && rank_s <= rank_a;
    if (take_a && take_s && attuali[a] == stored[s]) {
      // unchanged
    } else {
      if (take_a) da_inserire.push_back(attuali[a]);
      if (take_s) da_cancellare.push_back(stored[s]);
    }
    if (take_a && !rank(attuali, ++a, rank_a)) return false;
    if (take_s && !rank(stored, ++s, rank_s)) return false;
  }
  return true;
}

// Fills the subsets that came into the cover and those that left it, as
// Differenza would (lkhutil.h); returns false when memory ran out.
bool Differences(const std::vector<Sij>& attuali, const std::optional<std::vector<Sij>>& stored,
                 std::optional<std::vector<Sij>>* da_inserire,
                 std::optional<std::vector<Sij>>* da_cancellare) {
  if (stored) {
    try {
      std::vector<Sij> in, out;
      if (MergeDifferences(attuali, *stored, in, out)) {
        *da_inserire = std::move(in);
        *da_cancellare = std::move(out);
        return true;
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  if (Differenza(&attuali, stored ? &*stored : nullptr, da_inserire) < 0) return false;
  return Differenza(stored ? &*stored : nullptr, &attuali, da_cancellare) >= 0;
}

}  // namespace

int64_t Lkh(lkh* centrale, const std::vector<Sij>& attuali, UserArray& utentisd,
            int32_t nutentisd, std::FILE* out) {
  const std::optional<RekeyCounts> counts =
      UpdateLkh(centrale, attuali, utentisd, nutentisd, out);
  if (!counts || !SaveBalancedCount("bil_hsd.dat", counts->with_balancing, out) ||
      !KeepCover(centrale, attuali)) {
    return -1;
  }
  return counts->without_balancing;
}

std::optional<RekeyCounts> UpdateLkh(lkh* centrale, const std::vector<Sij>& attuali,
                                     UserArray& utentisd, int32_t nutentisd,
                                     std::FILE* out, const CoverChange* change) {
  const int32_t nsubsets = static_cast<int32_t>(attuali.size());
  AppendOrFail("nsubset.dat", Format("%ld\n", static_cast<long>(nsubsets)));
  if (change == nullptr || !SpliceCoverLine(centrale, attuali, *change)) {
    FormatCover(centrale, attuali);
  }
  AppendOrFail("subset.dat", centrale->next_line);

  // Subsets that came into the cover, in new-cover order, and subsets that
  // left it, in stored order.
  std::optional<std::vector<Sij>> found_in, found_out;
  if (change == nullptr || !centrale->subsets) {
    if (!Differences(attuali, centrale->subsets, &found_in, &found_out)) return std::nullopt;
  }
  const std::vector<Sij>* da_inserire = change != nullptr && centrale->subsets
                                            ? &change->came
                                            : (found_in ? &*found_in : nullptr);
  const std::vector<Sij>* da_cancellare = change != nullptr && centrale->subsets
                                              ? &change->left
                                              : (found_out ? &*found_out : nullptr);
  const int32_t nins = da_inserire ? static_cast<int32_t>(da_inserire->size()) : 0;
  const int32_t ncan = da_cancellare ? static_cast<int32_t>(da_cancellare->size()) : 0;
  AppendOrFail("ins.dat", Format("%ld\n", static_cast<long>(nins)));
  AppendOrFail("canc.dat", Format("%ld\n", static_cast<long>(ncan)));

  // A subset that left and one that came pair up by position: the leaf keeps
  // its place and only changes identity.  The rest are deleted or inserted.
  albero* root = centrale->root.get();
  const int32_t paired = Min(nins, ncan);
  for (int32_t k = 0; k < paired; ++k) {
    if (!Substitute(root, (*da_cancellare)[k], (*da_inserire)[k])) return std::nullopt;
  }
  for (int32_t k = paired; k < ncan; ++k) {
    if (!Delete(root, (*da_cancellare)[k])) return std::nullopt;
  }
  for (int32_t k = paired; k < nins; ++k) {
    if (!Inserisci(root, (*da_inserire)[k], centrale->d)) return std::nullopt;
  }
  return RekeyAndCount(root, utentisd, nutentisd, centrale->c, centrale->d,
                       "Errore su Rekeying!\n", out);
}

bool KeepCover(lkh* centrale, const std::vector<Sij>& attuali) {
  try {
    centrale->subsets = attuali;
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The line just written is that of the cover kept.
  centrale->line.swap(centrale->next_line);
  centrale->line_ends.swap(centrale->next_ends);
  if (centrale->line_ends.size() != attuali.size()) {
    centrale->line.clear();
    centrale->line_ends.clear();
  }
  centrale->nsubsets = static_cast<int32_t>(attuali.size());
  return true;
}

void Sessionkey(const lkh& centrale, chiave* disessione) {
  *disessione = centrale.root->key();
}
