/*
 * Runs the Classic LKH functions on a tree of 16 leaves and checks what they leave in the tree,
 * the users' flags and key lists, the revoked list and bil_lkh.dat. The fixture holds that state:
 * Build fills it and has to come first, Revoke queues a user, and Round processes one batch and
 * then checks the tree's structure. Verify compares the users' keys with the session key taken
 * from the tree at that moment and keeps the printed report in printed_.
 */
#include "simulator/classiclkh.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "simulator/allocation_failure.h"
#include "simulator/ambiente.h"
#include "simulator/tree_testutil.h"
#include "tests/testutil.h"

namespace {

// Searches depth first and stops at the first mark; node must not be null.
bool AnyMark(const albero* node) {
  if (node->iscorrupted) return true;
  for (int32_t k = 0; k < node->nfigli; ++k) {
    if (AnyMark(node->son(k))) return true;
  }
  return false;
}

void CollectLeaves(const albero* node, std::vector<int32_t>* out) {
  if (node->nfigli == 0) {
    // A root left without children and without a subset, as in an emptied tree, adds nothing.
    if (node->mysubset()) out->push_back(node->mysubset()->i);
    return;
  }
  for (int32_t k = 0; k < node->nfigli; ++k) CollectLeaves(node->son(k), out);
}

// A Classic LKH tree of `members` initial users among 16 leaves, with the
// revoked list a run would have; works in a temporary directory.
class ClassicLkhTest : public testutil::InTempDir {
 protected:
  void Build(int32_t members, int32_t lotto = 1) {
    users_.Reset(16);
    ASSERT_EQ(InitClassicLkh(&tree_, 15, members, 3, 1, users_, stdout), 1);
    env_.lotto_lkh = lotto;
    // Revoke writes by index without growing the vector, so 16 entries are the limit, users not
    // yet admitted included: Build(2) takes 14, and two revocations fill it.
    list_.revocati.assign(16, 0);
    for (int32_t u = members; u < 16; ++u) list_.revocati[list_.tot_revocati++] = u + 15;
    // Starting past these entries keeps the first round from looking for leaves that were never
    // inserted.
    list_.primo_lkh = list_.tot_revocati;
  }
  void Revoke(int32_t user) { list_.revocati[list_.tot_revocati++] = user + 15; }
  int64_t Round() {
    int64_t result = ClassicLkh(tree_, &list_, env_, users_, 16, stdout);
    std::string err;
    // A fatal ASSERT cannot be used here, since the function returns a value.
    EXPECT_TRUE(VerifyTree(tree_.root.get(), 3, &err)) << err;
    return result;
  }
  int Verify() {
    testutil::Capture out;
    chiave session;
    Sessionkey(tree_, &session);
    int result = VerificaClassicLkh(session, users_, 16, out.file());
    printed_ = out.str();
    return result;
  }

  lkh tree_;
  UserArray users_;
  l_revocati list_;
  enviroment env_;
  std::string printed_;
};

TEST_F(ClassicLkhTest, InitialTreeHasEveryMemberUnmarkedAndNoKeys) {
  Build(16);
  std::vector<int32_t> leaves;
  CollectLeaves(tree_.root.get(), &leaves);
  std::sort(leaves.begin(), leaves.end());
  std::vector<int32_t> expected;
  for (int32_t v = 15; v <= 30; ++v) expected.push_back(v);
  EXPECT_EQ(leaves, expected);
  EXPECT_FALSE(AnyMark(tree_.root.get()));
  for (size_t u = 0; u < users_.size(); ++u) {
    EXPECT_EQ(users_.KeyCount(static_cast<int32_t>(u)), 0u);
  }
  const chiave kExpectedRoot = {'c', 'h', 'i', 'a', 'v', 'e',
                                'r', 'a', 'd', 'i', 'c', 'e'};
  // The root has its starting key even though no user has been given it yet.
  EXPECT_EQ(tree_.root->key(), kExpectedRoot);
}

TEST_F(ClassicLkhTest, UsersNotYetAdmittedCountAsRevoked) {
  Build(10);
  for (int u = 0; u < 16; ++u) EXPECT_EQ(users_[u].revocato, u >= 10 ? 1 : 0) << u;
  Revoke(3);
  ASSERT_GE(Round(), 0);
  EXPECT_EQ(Verify(), 1) << printed_;
  EXPECT_EQ(users_[3].revocato, 1);
}

TEST_F(ClassicLkhTest, ProcessesAtMostOneBatchInListOrder) {
  Build(16, 2);
  Revoke(4);
  Revoke(9);
  Revoke(1);
  Round();
  EXPECT_EQ(list_.primo_lkh, 2);
  EXPECT_EQ(users_[4].revocato, 1);
  EXPECT_EQ(users_[9].revocato, 1);
  EXPECT_EQ(users_[1].revocato, 0);  // waits for the next round
  std::vector<int32_t> leaves;
  CollectLeaves(tree_.root.get(), &leaves);
  // Leaf 16 is user 1, still in the tree; leaf 19 is user 4, already deleted.
  EXPECT_EQ(std::count(leaves.begin(), leaves.end(), 16), 1);
  EXPECT_EQ(std::count(leaves.begin(), leaves.end(), 19), 0);
  Round();
  EXPECT_EQ(list_.primo_lkh, 3);
  EXPECT_EQ(users_[1].revocato, 1);
}

TEST_F(ClassicLkhTest, NoChangeCountsNothingAndLastUserLeavesAnEmptyTree) {
  Build(2);
  EXPECT_EQ(Round(), 0);  // nothing pending, nothing marked
  Revoke(0);
  EXPECT_EQ(Round(), 1);  // the root re-keys for its one child
  EXPECT_EQ(Verify(), 1) << printed_;
  Revoke(1);
  EXPECT_EQ(Round(), 0);
  EXPECT_EQ(tree_.root->nfigli, 0);
  // Each successful round adds a line, even when its count is 0.
  EXPECT_EQ(testutil::Slurp("bil_lkh.dat"), "0\n1\n0\n");
}

TEST_F(ClassicLkhTest, JoinedUsersGetTheirKeysAtTheNextRound) {
  Build(4);
  Revoke(0);
  const int64_t without_join = Round();
  ASSERT_EQ(AbilitaClassicLkh(tree_, users_, 16, 4, 2, stdout), 1);
  EXPECT_EQ(users_[4].revocato, 0);
  EXPECT_EQ(users_.KeyCount(4), 0u);
  EXPECT_TRUE(AnyMark(tree_.root.get()));  // the join paths wait for re-keying
  // The admitted users leave the head of the revoked list as the driver does.
  list_.revocati.erase(list_.revocati.begin(), list_.revocati.begin() + 2);
  // Users 4 and 5 were the first two of the 12 entries from Build, and user 0 made 13. Both the
  // total and primo_lkh drop from 13 to 11, so nothing is pending and the next count comes from
  // the join marks alone.
  list_.tot_revocati -= 2;
  list_.primo_lkh -= 2;
  const int64_t with_join = Round();
  EXPECT_GT(with_join, 0);
  EXPECT_GE(without_join, 0);
  EXPECT_EQ(Verify(), 1) << printed_;
  chiave session;
  Sessionkey(tree_, &session);
  EXPECT_TRUE(users_.Holds(4, session));
  EXPECT_TRUE(users_.Holds(5, session));
}

TEST_F(ClassicLkhTest, VerificationReportsTheFirstOffenderByUserNumber) {
  Build(16);
  Revoke(2);
  Round();
  users_[5].revocato = 1;  // holds the key while flagged revoked
  EXPECT_EQ(Verify(), 0);
  EXPECT_EQ(printed_, "\nL'utente 5 ha la chiave ma e' revocato\n");
  // With user 5 still flagged, the check would stop there and never report user 7.
  users_[5].revocato = 0;
  users_.Clear(7);
  EXPECT_EQ(Verify(), 0);
  EXPECT_EQ(printed_, "\nL'utente 7 non ha la chiave ma e' legittimo\n");
}

TEST_F(ClassicLkhTest, BalancingOutOfMemoryFailsWithoutMessage) {
  Build(16);
  // Leaf A at level 2 beside leaves at level 4: balancing must split A.
  tree_.root = tree_testutil::BuildTree("(A (B C D) ((E F) (G H) (I J)))", 3);
  tree_testutil::ExhaustNodeMemory(*tree_.root);
  testutil::Capture out;
  int64_t result;
  {
    // No revocation is pending, so balancing is reached without a deletion. The block ends the
    // failing allocations before the checks below, which may allocate themselves.
    FailingAllocations scope(0);
    result = ClassicLkh(tree_, &list_, env_, users_, 16, out.file());
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(std::filesystem::exists("bil_lkh.dat"));
}

TEST_F(ClassicLkhTest, MissingLeafIsReported) {
  Build(16);
  Revoke(2);
  Round();
  list_.revocati[list_.tot_revocati++] = 17;  // user 2 again: no longer a leaf
  testutil::Capture out;
  EXPECT_EQ(ClassicLkh(tree_, &list_, env_, users_, 16, out.file()), -1);
  EXPECT_EQ(out.str(),
            "ERRORE su ClassicLeave cercavo il nodo 17 alla revoca 1-esima\n");
  // The failed entry is not stepped over: primo_lkh stays at 1, where the first round left it.
  EXPECT_EQ(list_.primo_lkh, 1);
}

}  // namespace
