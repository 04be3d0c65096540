#include "simulator/user_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "simulator/allocation_failure.h"

namespace {

// Key lists as first described: each a plain list of 20-byte keys, newest at
// the back; withdrawing a key scans every user of the range.
struct PlainLists {
  std::vector<std::vector<chiave>> keys;

  void Give(int32_t u, const chiave& k) { keys[u].push_back(k); }
  void Withdraw(const chiave& k, int32_t first, int32_t count) {
    for (int32_t u = first; u < first + count; ++u) {
      auto it = std::find(keys[u].rbegin(), keys[u].rend(), k);
      if (it != keys[u].rend()) keys[u].erase(std::next(it).base());
    }
  }
};

// User u's keys from the head, as the array gives them.
std::vector<chiave> HeadFirst(const UserArray& users, int32_t u) {
  std::vector<chiave> out;
  for (size_t pos = 0; pos < users.KeyCount(u); ++pos) {
    out.push_back(users.KeyAt(u, pos));
  }
  return out;
}

chiave Key(int n) {
  chiave k{};
  k[19] = static_cast<unsigned char>(n);  // keys differing in the last byte only
  k[3] = static_cast<unsigned char>(n / 7);
  return k;
}

TEST(KeyLists, NewestFirstWithdrawingTheCopyNearestTheHead) {
  UserArray users(3);
  users.Give(0, Key(1));
  users.Give(0, Key(2));
  users.Give(0, Key(1));
  users.Give(2, Key(1));
  EXPECT_EQ(HeadFirst(users, 0), (std::vector<chiave>{Key(1), Key(2), Key(1)}));
  users.Withdraw(Key(1), 0, 3);
  EXPECT_EQ(HeadFirst(users, 0), (std::vector<chiave>{Key(2), Key(1)}));
  EXPECT_EQ(users.KeyCount(2), 0u);
  EXPECT_TRUE(users.Holds(0, Key(1)));
  EXPECT_FALSE(users.Holds(1, Key(1)));
  EXPECT_FALSE(users.Holds(0, Key(3)));  // never given
  users.Withdraw(Key(3), 0, 3);          // nothing to do
  users.Withdraw(Key(1), 0, 3);
  users.Withdraw(Key(2), 0, 3);
  EXPECT_EQ(users.KeyCount(0), 0u);
  EXPECT_EQ(users.keys_in_use(), 0u);  // numbers nobody holds are freed
}

TEST(KeyLists, LongListsKeepTheirOrderAcrossTheRecord) {
  UserArray users(1);
  std::vector<chiave> expected;  // head first
  for (int n = 0; n < 40; ++n) {
    users.Give(0, Key(n));
    expected.insert(expected.begin(), Key(n));
  }
  EXPECT_EQ(HeadFirst(users, 0), expected);
  for (int n : {39, 0, 20, 27, 28, 1}) {
    users.Withdraw(Key(n), 0, 1);
    expected.erase(std::find(expected.begin(), expected.end(), Key(n)));
  }
  EXPECT_EQ(HeadFirst(users, 0), expected);
  UserArray copy = users;
  users.Clear(0);
  EXPECT_EQ(users.KeyCount(0), 0u);
  EXPECT_EQ(HeadFirst(copy, 0), expected);
}

TEST(KeyLists, ClearedListsLeaveNoCopyBehind) {
  UserArray users(2);
  users.Give(0, Key(1));
  users.Give(1, Key(1));
  users.Clear(0);
  users.Give(0, Key(2));
  users.Withdraw(Key(1), 0, 2);
  EXPECT_EQ(HeadFirst(users, 0), std::vector<chiave>{Key(2)});
  EXPECT_EQ(users.KeyCount(1), 0u);
  users.Reset(3);
  EXPECT_EQ(users.size(), 3u);
  EXPECT_EQ(users.keys_in_use(), 0u);
  EXPECT_FALSE(users.Holds(0, Key(2)));
}

// Random deliveries, withdrawals over random ranges and cleared lists, with
// few keys and few users so that repeats are common and lists grow past the
// record: the lists always equal the plain ones.
TEST(KeyLists, AgreeWithPlainListsUnderRandomOperations) {
  std::mt19937 random(3);
  for (int32_t n : {1, 2, 7, 40}) {
    SCOPED_TRACE(n);
    UserArray users(n);
    PlainLists plain{std::vector<std::vector<chiave>>(n)};
    for (int step = 0; step < 4000; ++step) {
      const chiave k = Key(static_cast<int>(random() % 24));
      const int32_t u = static_cast<int32_t>(random() % n);
      switch (random() % 8) {
        case 0: {
          const int32_t first = static_cast<int32_t>(random() % n);
          const int32_t count = static_cast<int32_t>(random() % (n - first + 1));
          users.Withdraw(k, first, count);
          plain.Withdraw(k, first, count);
          break;
        }
        case 1:
          users.Withdraw(k, 0, n);
          plain.Withdraw(k, 0, n);
          break;
        case 2:
          if (random() % 8 == 0) {
            users.Clear(u);
            plain.keys[u].clear();
          }
          break;
        default:
          users.Give(u, k);
          plain.Give(u, k);
      }
      const int32_t v = static_cast<int32_t>(random() % n);
      std::vector<chiave> head_first(plain.keys[v].rbegin(), plain.keys[v].rend());
      ASSERT_EQ(HeadFirst(users, v), head_first) << "user " << v << " step " << step;
      ASSERT_EQ(users.Keys(v), head_first) << "user " << v << " step " << step;
      ASSERT_EQ(users.Holds(v, k),
                std::count(head_first.begin(), head_first.end(), k) > 0);
    }
    for (int32_t v = 0; v < n; ++v) {
      std::vector<chiave> head_first(plain.keys[v].rbegin(), plain.keys[v].rend());
      ASSERT_EQ(HeadFirst(users, v), head_first) << "user " << v;
    }
  }
}

// A delivery gathers users in any order, repeats included, and serves each
// as many copies as it was gathered; the next delivery starts empty.
TEST(KeyLists, DeliveriesServeEveryUserGatheredAsOftenAsGathered) {
  for (int32_t n : {8, 3000}) {  // sorted few users; swept bits
    SCOPED_TRACE(n);
    UserArray users(n);
    std::vector<int> copies(n, 0);
    {
      UserArray::Delivery delivery(users, Key(1));
      delivery.AddRange(n / 2, n - 1);
      delivery.Add(n - 1);
      delivery.AddRange(0, n / 4);
      delivery.Add(n / 2);
      delivery.Add(n / 2);
      delivery.Serve();
    }
    for (int32_t u = n / 2; u < n; ++u) ++copies[u];
    for (int32_t u = 0; u <= n / 4; ++u) ++copies[u];
    copies[n - 1] += 1;
    copies[n / 2] += 2;
    {
      UserArray::Delivery unserved(users, Key(2));  // dropped unserved
      unserved.AddRange(0, n - 1);
    }
    users.Give(1, Key(3));
    for (int32_t u = 0; u < n; ++u) {
      ASSERT_EQ(users.KeyCount(u), static_cast<size_t>(copies[u] + (u == 1)))
          << "user " << u;
    }
    EXPECT_EQ(users.KeyAt(1, 0), Key(3));
    EXPECT_FALSE(users.Holds(0, Key(2)));
  }
}

// A re-keying made in one pass from thousands of ranges given in no order
// (as a cover's subsets come) leaves the lists that delivering the renewals
// one by one, children before parents, leaves; ranges that overlap are
// refused.  The sizes take the sort of the ranges through one and through
// several passes.
TEST(KeyLists, OnePassFromRangesInAnyOrderAgreesWithOneByOne) {
  std::mt19937 gen(11);
  for (const int32_t n : {2000, 100000}) {
    SCOPED_TRACE(n);
    // Disjoint ranges covering most users, in shuffled order, each reached
    // through one of 40 entries whose parents come first.
    constexpr int kEntries = 40;
    std::vector<int32_t> up(kEntries, -1);
    for (int e = 1; e < kEntries; ++e) up[e] = static_cast<int32_t>(gen() % e);
    struct Range {
      int32_t first, last, entry;
    };
    std::vector<Range> ranges;
    for (int32_t u = 0; u < n;) {
      const int32_t last = std::min<int32_t>(n - 1, u + static_cast<int32_t>(gen() % 4));
      if (gen() % 8 != 0)
        ranges.push_back({u, last, static_cast<int32_t>(gen() % kEntries)});
      u = last + 1;
    }
    ASSERT_GT(ranges.size(), 512u);
    std::shuffle(ranges.begin(), ranges.end(), gen);
    auto fresh = [](int e) {
      chiave k = Key(e);
      k[0] = 1;
      return k;
    };

    UserArray one_pass(n), one_by_one(n);
    {
      UserArray::Rekey rekey(one_pass);
      for (int e = 0; e < kEntries; ++e) rekey.Add(Key(200 + e), fresh(e), up[e]);
      for (const Range& r : ranges) rekey.ReachRange(r.first, r.last, r.entry);
      ASSERT_TRUE(rekey.Ready());
      rekey.Commit();
    }
    // Each renewal goes to the users reached through its entry or one below.
    auto below = [&](int32_t entry, int e) {
      for (; entry != -1; entry = up[entry]) {
        if (entry == e) return true;
      }
      return false;
    };
    for (int e = kEntries - 1; e >= 0; --e) {
      UserArray::Delivery delivery(one_by_one, fresh(e));
      for (const Range& r : ranges) {
        if (below(r.entry, e)) delivery.AddRange(r.first, r.last);
      }
      delivery.Serve();
    }
    for (int32_t u = 0; u < n; ++u) {
      ASSERT_EQ(HeadFirst(one_pass, u), HeadFirst(one_by_one, u)) << "user " << u;
    }

    UserArray overlapping(n);
    UserArray::Rekey rekey(overlapping);
    rekey.Add(Key(1), fresh(1), -1);
    for (const Range& r : ranges) rekey.ReachRange(r.first, r.last, 0);
    rekey.ReachRange(ranges[7].last, ranges[7].last, 0);
    EXPECT_FALSE(rekey.Ready());
  }
}

// Users reached alone, as a Classic LKH re-keying reaches them, through
// more entries than a narrow table of entries holds: the table widens in the
// middle of the re-keying and stays wide for the next, and the lists agree
// with delivering the renewals one by one, children before parents.
TEST(KeyLists, OnePassReachingUsersAloneThroughManyEntriesAgreesWithOneByOne) {
  constexpr int32_t n = 70000;  // user u reached alone through entry u
  auto up = [](int32_t e) { return e == 0 ? -1 : (e - 1) / 2; };
  // Distinct keys for every entry and round; round -1 the old keys.
  auto fresh = [](int32_t e, int round) {
    chiave k{};
    std::memcpy(k.data() + 16, &e, sizeof e);
    k[0] = static_cast<uint8_t>(2 + round);
    return k;
  };
  UserArray one_pass(n), one_by_one(n);
  {
    UserArray::Rekey rekey(one_pass);
    for (int32_t e = 0; e < n; ++e) rekey.Add(fresh(e, -1), fresh(e, 0), up(e));
    for (int32_t u = 0; u < n; ++u) rekey.Reach(u, u);
    ASSERT_TRUE(rekey.Ready());
    rekey.Commit();
  }
  std::vector<std::vector<int32_t>> users_of(n);
  for (int32_t u = 0; u < n; ++u) {
    for (int32_t e = u; e != -1; e = up(e)) users_of[e].push_back(u);
  }
  for (int32_t e = n - 1; e >= 0; --e) {
    UserArray::Delivery delivery(one_by_one, fresh(e, 0));
    for (const int32_t u : users_of[e]) delivery.Add(u);
    delivery.Serve();
  }
  // A small re-keying after the wide one: users 0..9 alone through entry 0.
  {
    UserArray::Rekey rekey(one_pass);
    rekey.Add(fresh(0, 0), fresh(0, 1), -1);
    for (int32_t u = 0; u < 10; ++u) rekey.Reach(u, 0);
    ASSERT_TRUE(rekey.Ready());
    rekey.Commit();
  }
  one_by_one.Withdraw(fresh(0, 0), 0, n);
  {
    UserArray::Delivery delivery(one_by_one, fresh(0, 1));
    delivery.AddRange(0, 9);
    delivery.Serve();
  }
  for (int32_t u = 0; u < n; ++u) {
    ASSERT_EQ(HeadFirst(one_pass, u), HeadFirst(one_by_one, u)) << "user " << u;
  }
  UserArray::Rekey twice(one_pass);
  twice.Add(fresh(1, 1), fresh(1, 2), -1);
  twice.Reach(5, 0);
  twice.Reach(5, 0);
  EXPECT_FALSE(twice.Ready());
}

TEST(KeyLists, OutOfMemoryLeavesTheListsConsistent) {
  for (int64_t allowed = 0;; ++allowed) {
    SCOPED_TRACE(allowed);
    UserArray users(2);
    bool done = false;
    {
      FailingAllocations scope(allowed);
      try {
        for (int n = 0; n < 20; ++n) users.Give(n % 2, Key(n % 3));
        UserArray::Delivery both(users, Key(4));
        both.AddRange(0, 1);
        both.Serve();
        done = true;
      } catch (const std::bad_alloc&) {
      }
    }
    // Whatever was given before the failure can be withdrawn again.
    for (int n = 0; n < 5; ++n) {
      for (int round = 0; round < 10; ++round) users.Withdraw(Key(n), 0, 2);
    }
    EXPECT_EQ(users.KeyCount(0), 0u);
    EXPECT_EQ(users.KeyCount(1), 0u);
    if (done) break;
  }
}

}  // namespace
