#include "simulator/lkhutil.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "simulator/allocation_failure.h"

namespace {

TEST(ListCat, AppendsInOrderAndEmptiesTheSecond) {
  struct Case {
    std::vector<Sij> l1, l2;
  };
  const Case cases[] = {
      {{{1, 2}, {3, 4}}, {{5, 6}}},
      {{}, {{5, 6}, {7, 8}}},
      {{{1, 2}}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.l1.size() * 10 + c.l2.size());
    listasij l1(c.l1.begin(), c.l1.end()), l2(c.l2.begin(), c.l2.end());
    ListCat(l1, l2);
    std::vector<Sij> atteso = c.l1;
    atteso.insert(atteso.end(), c.l2.begin(), c.l2.end());
    EXPECT_EQ(std::vector<Sij>(l1.begin(), l1.end()), atteso);
    EXPECT_TRUE(l2.empty());
  }
}

TEST(Differenza, KeepsTheFirstSetsOrderAndGrowsByDoubling) {
  const std::vector<Sij> primo = {{1, 2},  {3, 4},   {5, 6},  {7, 8},
                                  {9, 10}, {11, 12}, {13, 14}};
  const std::vector<Sij> secondo = {{13, 14}, {5, 6}, {2, 1}};  // (2,1) is not (1,2)
  std::optional<std::vector<Sij>> diff;
  EXPECT_EQ(Differenza(&primo, &secondo, &diff), 5);
  ASSERT_TRUE(diff.has_value());
  EXPECT_EQ(*diff, (std::vector<Sij>{{1, 2}, {3, 4}, {7, 8}, {9, 10}, {11, 12}}));
  EXPECT_EQ(diff->capacity(), 8u);  // room 4, grown once to twice the count

  // Nothing left: the array is still handed over, with its first room.
  EXPECT_EQ(Differenza(&secondo, &secondo, &diff), 0);
  ASSERT_TRUE(diff.has_value());
  EXPECT_EQ(diff->capacity(), 4u);

  // Exactly 4 left: the room doubles as the count reaches it.
  const std::vector<Sij> quattro(primo.begin(), primo.begin() + 4);
  EXPECT_EQ(Differenza(&quattro, &secondo, &diff), 3);
  EXPECT_EQ(Differenza(&primo, &quattro, &diff), 3);
  const std::vector<Sij> nessuno;
  EXPECT_EQ(Differenza(&quattro, &nessuno, &diff), 4);
  EXPECT_EQ(diff->capacity(), 8u);
}

// The difference as first described: each subset of the first set looked
// up by scanning the second from its start.
std::vector<Sij> DifferenceByScan(const std::vector<Sij>& primo,
                                  const std::vector<Sij>& secondo) {
  std::vector<Sij> out;
  for (const Sij& s : primo) {
    bool found = false;
    for (const Sij& t : secondo) found = found || (s.i == t.i && s.j == t.j);
    if (!found) out.push_back(s);
  }
  return out;
}

TEST(Differenza, AgreesWithScanningOnRandomCovers) {
  std::mt19937 gen(5);
  for (int run = 0; run < 300; ++run) {
    // Pairs from a small range, so that the sets overlap and repeat.
    const int32_t range = 1 + static_cast<int32_t>(gen() % 40);
    auto random_set = [&](size_t size) {
      std::vector<Sij> set(size);
      for (Sij& s : set) {
        s = Sij{static_cast<int32_t>(gen() % range) - 2,
                static_cast<int32_t>(gen() % range) - 2};
      }
      return set;
    };
    const std::vector<Sij> primo = random_set(gen() % 200);
    const std::vector<Sij> secondo = random_set(gen() % 200);
    std::optional<std::vector<Sij>> diff;
    const std::vector<Sij> expected = DifferenceByScan(primo, secondo);
    ASSERT_EQ(Differenza(&primo, &secondo, &diff), static_cast<int32_t>(expected.size()));
    ASSERT_EQ(*diff, expected);
  }
}

TEST(Differenza, AbsentSets) {
  const std::vector<Sij> insieme = {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}};
  std::optional<std::vector<Sij>> diff;
  // An absent second set: everything is new, in an array of exactly that size.
  EXPECT_EQ(Differenza(&insieme, nullptr, &diff), 5);
  ASSERT_TRUE(diff.has_value());
  EXPECT_EQ(*diff, insieme);
  EXPECT_EQ(diff->capacity(), 5u);
  // An absent first set: nothing, and no array.
  EXPECT_EQ(Differenza(nullptr, &insieme, &diff), 0);
  EXPECT_FALSE(diff.has_value());
  EXPECT_EQ(Differenza(nullptr, nullptr, &diff), 0);
  EXPECT_FALSE(diff.has_value());
}

TEST(Differenza, OutOfMemoryLeavesNoArray) {
  const std::vector<Sij> primo = {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}};
  const std::vector<Sij> secondo = {{3, 4}};
  for (const std::vector<Sij>* altro :
       {&secondo, static_cast<const std::vector<Sij>*>(nullptr)}) {
    for (int64_t allowed = 0;; ++allowed) {
      SCOPED_TRACE(allowed);
      std::optional<std::vector<Sij>> diff = std::vector<Sij>{{0, 0}};
      int32_t esito;
      {
        FailingAllocations scope(allowed);
        esito = Differenza(&primo, altro, &diff);
      }
      if (esito != -1) {
        EXPECT_EQ(esito, altro == nullptr ? 5 : 4);
        break;
      }
      EXPECT_FALSE(diff.has_value());
    }
  }
}

TEST(Min, SmallerOfTwo) {
  EXPECT_EQ(Min(3, 5), 3);
  EXPECT_EQ(Min(5, 3), 3);
  EXPECT_EQ(Min(-2, 0), -2);
  EXPECT_EQ(Min(4, 4), 4);
}

}  // namespace
