#include "simulator/communication.h"

#include <gtest/gtest.h>

#include <vector>

#include "simulator/allocation_failure.h"

namespace {

const chiave kUno = {1};
const chiave kDue = {2};

// n = 4: node ids 0..6, leaves 3..6 are users 0..3.
constexpr int32_t kUsers = 4;

// The users holding `k`, in the order they would be served, found by letting
// the delivery run out of memory after each number of entries in turn.
std::vector<int32_t> ServedInOrder(const Sij& p) {
  std::vector<int32_t> order;
  for (int64_t allowed = 0;; ++allowed) {
    std::vector<nodosd> utenti(kUsers);
    const listasij destinatari{p};
    int esito;
    {
      FailingAllocations scope(allowed);
      esito = Broadcast(kUno, destinatari, utenti, kUsers);
    }
    std::vector<int32_t> served;
    for (int32_t u = 0; u < kUsers; ++u) {
      if (utenti[u].shortkeys.contains(kUno)) served.push_back(u);
    }
    if (served.size() > order.size()) {
      // One more user: it extends what was served before.
      EXPECT_EQ(std::vector<int32_t>(served.begin(), served.begin() + order.size()),
                order);
      order = served;
    }
    if (esito == 1) return served;
  }
}

TEST(Broadcast, PairsReachTheirUsersLeftToRight) {
  struct Case {
    Sij pair;
    std::vector<int32_t> users;
  };
  const Case cases[] = {
      {{0, 4}, {0, 2, 3}},                                // the whole tree but leaf 4
      {{1, 3}, {1}},       {{2, 6}, {2}}, {{5, 5}, {2}},  // a Classic LKH user
      {{0, 1}, {2, 3}},    {{6, 0}, {3}},  // a leaf as first node: j is not consulted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pair.i) + "," + std::to_string(c.pair.j));
    EXPECT_EQ(ServedInOrder(c.pair), c.users);
  }
}

TEST(Broadcast, EachPairGivesOneEntryNewestAtTheHead) {
  std::vector<nodosd> utenti(kUsers);
  EXPECT_EQ(Broadcast(kUno, listasij{{1, 3}, {4, 4}}, utenti, kUsers), 1);
  EXPECT_EQ(Broadcast(kDue, listasij{{0, 6}}, utenti, kUsers), 1);
  EXPECT_EQ(utenti[1].shortkeys.size(), 3u);  // (1,3) and (4,4) both reach user 1
  EXPECT_EQ(utenti[1].shortkeys.at(0), kDue);
  EXPECT_EQ(utenti[1].shortkeys.at(1), kUno);
  EXPECT_EQ(utenti[3].shortkeys.size(), 0u);
  EXPECT_EQ(Broadcast(kDue, listasij{}, utenti, kUsers), 1);
}

TEST(Decifra, ExcludedSubtreeGetsNothing) {
  std::vector<nodosd> utenti(kUsers);
  EXPECT_EQ(Decifra(kUno, 1, 1, utenti, kUsers), 1);
  for (const nodosd& u : utenti) EXPECT_TRUE(u.shortkeys.empty());
  EXPECT_EQ(Decifra(kUno, 0, 2, utenti, kUsers), 1);
  EXPECT_EQ(utenti[0].shortkeys.size() + utenti[1].shortkeys.size(), 2u);
  EXPECT_EQ(utenti[2].shortkeys.size() + utenti[3].shortkeys.size(), 0u);
}

TEST(EliminaChiave, WithdrawsOneCopyFromEveryUser) {
  std::vector<nodosd> utenti(kUsers);
  // User 0: K2 K1 K2 from the head; user 2 holds K1 only; user 3 nothing.
  utenti[0].shortkeys.push_front(kDue);
  utenti[0].shortkeys.push_front(kUno);
  utenti[0].shortkeys.push_front(kDue);
  utenti[2].shortkeys.push_front(kUno);
  EliminaChiave(kDue, utenti, kUsers, 0);
  ASSERT_EQ(utenti[0].shortkeys.size(), 2u);  // only the newer copy went
  EXPECT_EQ(utenti[0].shortkeys.at(0), kUno);
  EXPECT_EQ(utenti[0].shortkeys.at(1), kDue);
  EXPECT_EQ(utenti[2].shortkeys.size(), 1u);
  // Only users utenteiniziale.. are visited.
  EliminaChiave(kUno, utenti, 2, 1);
  EXPECT_EQ(utenti[0].shortkeys.size(), 2u);
  EXPECT_TRUE(utenti[2].shortkeys.empty());
}

}  // namespace
