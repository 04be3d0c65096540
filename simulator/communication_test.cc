#include "simulator/communication.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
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
    UserArray utenti(kUsers);
    const listasij destinatari{p};
    int esito;
    {
      FailingAllocations scope(allowed);
      esito = Broadcast(kUno, destinatari, utenti, kUsers);
    }
    std::vector<int32_t> served;
    for (int32_t u = 0; u < kUsers; ++u) {
      if (utenti.Holds(u, kUno)) served.push_back(u);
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
  UserArray utenti(kUsers);
  EXPECT_EQ(Broadcast(kUno, listasij{{1, 3}, {4, 4}}, utenti, kUsers), 1);
  EXPECT_EQ(Broadcast(kDue, listasij{{0, 6}}, utenti, kUsers), 1);
  EXPECT_EQ(utenti.KeyCount(1), 3u);  // (1,3) and (4,4) both reach user 1
  EXPECT_EQ(utenti.KeyAt(1, 0), kDue);
  EXPECT_EQ(utenti.KeyAt(1, 1), kUno);
  EXPECT_EQ(utenti.KeyCount(3), 0u);
  EXPECT_EQ(Broadcast(kDue, listasij{}, utenti, kUsers), 1);
}

TEST(Decifra, ExcludedSubtreeGetsNothing) {
  UserArray utenti(kUsers);
  EXPECT_EQ(Decifra(kUno, 1, 1, utenti, kUsers), 1);
  for (int32_t u = 0; u < kUsers; ++u) EXPECT_EQ(utenti.KeyCount(u), 0u);
  EXPECT_EQ(Decifra(kUno, 0, 2, utenti, kUsers), 1);
  EXPECT_EQ(utenti.KeyCount(0) + utenti.KeyCount(1), 2u);
  EXPECT_EQ(utenti.KeyCount(2) + utenti.KeyCount(3), 0u);
}

TEST(EliminaChiave, WithdrawsOneCopyFromEveryUser) {
  UserArray utenti(kUsers);
  // User 0: K2 K1 K2 from the head; user 2 holds K1 only; user 3 nothing.
  utenti.Give(0, kDue);
  utenti.Give(0, kUno);
  utenti.Give(0, kDue);
  utenti.Give(2, kUno);
  EliminaChiave(kDue, utenti, kUsers, 0);
  ASSERT_EQ(utenti.KeyCount(0), 2u);  // only the newer copy went
  EXPECT_EQ(utenti.KeyAt(0, 0), kUno);
  EXPECT_EQ(utenti.KeyAt(0, 1), kDue);
  EXPECT_EQ(utenti.KeyCount(2), 1u);
  // Only users utenteiniziale.. are visited.
  EliminaChiave(kUno, utenti, 2, 1);
  EXPECT_EQ(utenti.KeyCount(0), 2u);
  EXPECT_EQ(utenti.KeyCount(2), 0u);
}

// Delivery and withdrawal as first described, on plain lists of keys (newest
// at the back): a recursion over the SD tree per pair, a scan of every user
// per withdrawal.
struct PlainUsers {
  int32_t n;
  std::vector<std::vector<chiave>> keys;

  void Decifra(const chiave& k, int32_t i, int32_t j) {
    if (i == j) return;
    if (i >= n - 1) {
      keys[i - (n - 1)].push_back(k);
      return;
    }
    Decifra(k, 2 * i + 1, j);
    Decifra(k, 2 * i + 2, j);
  }
  void Broadcast(const chiave& k, const listasij& destinatari) {
    for (const Sij& p : destinatari) {
      if (p.i == p.j || p.i >= n - 1) {
        keys[p.i - (n - 1)].push_back(k);
      } else {
        Decifra(k, 2 * p.i + 1, p.j);
        Decifra(k, 2 * p.i + 2, p.j);
      }
    }
  }
  void EliminaChiave(const chiave& k, int32_t count, int32_t first) {
    for (int32_t u = first; u < first + count; ++u) {
      auto it = std::find(keys[u].rbegin(), keys[u].rend(), k);
      if (it != keys[u].rend()) keys[u].erase(std::next(it).base());
    }
  }
};

// Random recipient lists -- pairs whose j lies below i, equals it, or lies
// elsewhere -- and random withdrawals: every user's list always equals the
// plain one.
TEST(Delivery, AgreesWithRecursionAndFullScansOnRandomPairs) {
  std::mt19937 random(11);
  // Up to 64 users every delivery is short enough to be sorted; with 1024
  // most are served by sweeping the gathered users' bits.
  for (int32_t n : {1, 2, 8, 64, 1024}) {
    SCOPED_TRACE(n);
    UserArray utenti(n);
    PlainUsers plain{n, std::vector<std::vector<chiave>>(n)};
    const int32_t nodes = 2 * n - 1;
    const int depth = std::countr_zero(static_cast<uint32_t>(n));
    // A node of a depth drawn first, so that large subtrees are common.
    auto random_node = [&] {
      const int d = static_cast<int>(random() % (depth + 1));
      return static_cast<int32_t>((1 << d) - 1 + random() % (1u << d));
    };
    for (int step = 0; step < (n > 64 ? 150 : 600); ++step) {
      const chiave k = {static_cast<unsigned char>(random() % 10)};
      if (random() % 3 == 0) {
        const int32_t first = static_cast<int32_t>(random() % n);
        const int32_t count = static_cast<int32_t>(random() % (n - first + 1));
        EliminaChiave(k, utenti, count, first);
        plain.EliminaChiave(k, count, first);
      } else {
        listasij destinatari;
        for (int p = static_cast<int>(random() % 4); p > 0; --p) {
          const int32_t i = random_node();
          int32_t j = random_node();
          if (i < n - 1 && j == i) j = (j + 1) % nodes;  // (i, i) names a leaf
          destinatari.push_back(Sij{i, random() % 4 == 0 && i >= n - 1 ? i : j});
        }
        ASSERT_EQ(Broadcast(k, destinatari, utenti, n), 1);
        plain.Broadcast(k, destinatari);
      }
      if (random() % 5 == 0) {
        const int32_t i = random_node();
        const int32_t j = random_node();
        ASSERT_EQ(Decifra(k, i, j, utenti, n), 1);
        plain.Decifra(k, i, j);
      }
      for (int32_t u = 0; u < n; ++u) {
        std::vector<chiave> head_first(plain.keys[u].rbegin(), plain.keys[u].rend());
        ASSERT_EQ(utenti.KeyCount(u), head_first.size()) << "user " << u;
        for (size_t pos = 0; pos < head_first.size(); ++pos) {
          ASSERT_EQ(utenti.KeyAt(u, pos), head_first[pos]) << "user " << u;
        }
      }
    }
  }
}

}  // namespace
