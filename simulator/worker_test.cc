#include "simulator/worker.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

namespace {

// A user array of n users in which every enabled user holds `key` and no
// revoked one does, except the users of `faults`, whose marks are flipped.
UserArray ArrayWithFaults(int32_t n, const chiave& key, std::mt19937& gen,
                          const std::vector<int32_t>& faults) {
  UserArray users(static_cast<size_t>(n));
  {
    UserArray::Delivery delivery(users, key);
    for (int32_t u = 0; u < n; ++u) {
      if (gen() % 3 == 0) {
        users[u].revocato = 1;
      } else {
        delivery.Add(u);
      }
    }
    delivery.Serve();
  }
  for (const int32_t u : faults) users[u].revocato ^= 1;
  return users;
}

// Two threads through the board, as a round runs them: one offers the scan
// and checks, the other waits for it and joins.  Both ways round must find
// the user a single scan from user 0 stops at.
TEST(SharedScan, FindsTheFirstFaultWithTwoThreads) {
  std::mt19937 gen(7);
  chiave key{};
  key[0] = 42;
  for (int trial = 0; trial < 60; ++trial) {
    const int32_t n = trial % 4 == 0 ? 1 + static_cast<int32_t>(gen() % 100)
                                     : 16384 + static_cast<int32_t>(gen() % 300000);
    std::vector<int32_t> faults;
    for (int k = static_cast<int>(gen() % 4); k > 0; --k) {
      faults.push_back(static_cast<int32_t>(gen() % n));
    }
    UserArray users = ArrayWithFaults(n, key, gen, faults);
    const UserArray::Holding holding = users.Holds(key);
    const int32_t expected = users.FirstAtFault(holding, 0, n);
    if (faults.empty()) {
      EXPECT_EQ(expected, -1);
    }

    for (const ScanBoard::Side side : {ScanBoard::kFront, ScanBoard::kBeside}) {
      ScanBoard board;
      board.Reset();
      SharedScan scan(users, holding, n);
      std::thread helper([&] { board.Join(side, /*wait=*/true); });
      EXPECT_EQ(board.Run(side, scan), expected) << "n " << n << " trial " << trial;
      board.Over(side);
      helper.join();
    }
  }
}

TEST(ScanBoard, AWaitingJoinEndsWhenNoScanIsOffered) {
  ScanBoard board;
  board.Reset();
  std::thread helper([&] { board.Join(ScanBoard::kBeside, /*wait=*/true); });
  board.Over(ScanBoard::kBeside);
  helper.join();
  // Without waiting, a side with nothing offered is left at once.
  board.Reset();
  board.Join(ScanBoard::kFront, /*wait=*/false);
}

}  // namespace
