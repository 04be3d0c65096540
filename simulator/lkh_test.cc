#include "simulator/lkh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace {

// The pairs of the leaves below `node`, depth-first over the slots.
void CollectLeaves(const albero* node, std::vector<Sij>* out) {
  if (node->nfigli == 0) {
    if (node->mysubset()) out->push_back(*node->mysubset());
    return;
  }
  for (int32_t k = 0; k < node->nfigli; ++k) CollectLeaves(node->son(k), out);
}

std::vector<Sij> Leaves(const lkh& tree) {
  std::vector<Sij> out;
  CollectLeaves(tree.root.get(), &out);
  return out;
}

// An HSD key tree over a 16-leaf SD tree, updated in a temporary directory.
class LkhTest : public testutil::InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    ASSERT_EQ(initlkh(&tree_, 3, 1), 1);
    users_.Reset(16);
  }

  int64_t Update(const std::vector<Sij>& cover) {
    testutil::Capture out;
    int64_t result = Lkh(&tree_, cover, users_, 16, out.file());
    printed_ = out.str();
    std::string err;
    EXPECT_TRUE(VerifyTree(tree_.root.get(), 3, &err)) << err;
    return result;
  }
  static std::string File(const char* name) { return testutil::Slurp(name); }

  lkh tree_;
  UserArray users_;
  std::string printed_;
};

const Sij A{1, 15}, B{2, 30}, C{3, 17}, D{4, 20}, E{2, 24}, F{5, 11}, G{6, 13};

TEST_F(LkhTest, FirstUpdateInsertsEveryCoverSubset) {
  EXPECT_EQ(tree_.nsubsets, 0);
  EXPECT_FALSE(tree_.subsets.has_value());
  // Three leaves under the root: the root's three messages.
  EXPECT_EQ(Update({A, B, C}), 3);
  EXPECT_EQ(Leaves(tree_), (std::vector<Sij>{A, B, C}));
  EXPECT_EQ(File("nsubset.dat"), "3\n");
  EXPECT_EQ(File("subset.dat"), "(1,15) (2,30) (3,17) \n");
  EXPECT_EQ(File("ins.dat"), "3\n");
  EXPECT_EQ(File("canc.dat"), "0\n");
  EXPECT_EQ(File("bil_hsd.dat"), "3\n");
  EXPECT_EQ(tree_.subsets, (std::vector<Sij>{A, B, C}));
  EXPECT_EQ(tree_.nsubsets, 3);
  // Every user of the cover holds the session key.
  chiave session;
  Sessionkey(tree_, &session);
  EXPECT_EQ(session, tree_.root->key());
  EXPECT_TRUE(users_.Holds(1, session));    // node 16, in S(1,15)
  EXPECT_FALSE(users_.Holds(15, session));  // node 30, in none
}

TEST_F(LkhTest, SameCoverInAnotherOrderChangesNothing) {
  Update({A, B, C});
  EXPECT_EQ(Update({C, A, B}), 0);
  EXPECT_EQ(Leaves(tree_), (std::vector<Sij>{A, B, C}));
  EXPECT_EQ(File("ins.dat"), "3\n0\n");
  EXPECT_EQ(File("canc.dat"), "0\n0\n");
  EXPECT_EQ(File("bil_hsd.dat"), "3\n0\n");
  EXPECT_EQ(File("subset.dat"), "(1,15) (2,30) (3,17) \n(3,17) (1,15) (2,30) \n");
  EXPECT_EQ(tree_.subsets, (std::vector<Sij>{C, A, B}));  // the new order is stored
}

TEST_F(LkhTest, ThreeGoneOneNewSubstitutesTheFirstGoneAndDeletesTheRest) {
  Update({A, B, C, D});  // the root holds A, then a node with D and B... see leaves
  const std::vector<Sij> before = Leaves(tree_);
  Update({E, B});  // gone A, C, D (stored order); new E
  EXPECT_EQ(File("ins.dat"), "4\n1\n");
  EXPECT_EQ(File("canc.dat"), "0\n3\n");
  std::vector<Sij> after = Leaves(tree_);
  // E took A's leaf (A was first in stored order); C and D were deleted.
  std::vector<Sij> expected;
  for (const Sij& s : before) {
    if (s == A) expected.push_back(E);
    if (s == B) expected.push_back(B);
  }
  EXPECT_EQ(after, expected);
}

TEST_F(LkhTest, OneGoneThreeNewSubstitutesOnceAndInsertsTheRest) {
  Update({A, B});
  Update({C, B, D, E});  // gone A; new C, D, E in new-cover order
  EXPECT_EQ(File("ins.dat"), "2\n3\n");
  EXPECT_EQ(File("canc.dat"), "0\n1\n");
  std::vector<Sij> leaves = Leaves(tree_);
  ASSERT_EQ(leaves.size(), 4u);
  EXPECT_EQ(leaves[0], C);  // C took A's leaf in slot 0
  EXPECT_EQ(std::count(leaves.begin(), leaves.end(), D), 1);
  EXPECT_EQ(std::count(leaves.begin(), leaves.end(), E), 1);
}

TEST_F(LkhTest, EmptyCoverDeletesEverySubset) {
  Update({A, B, C});
  EXPECT_EQ(Update({}), 0);  // a root without children sends nothing
  EXPECT_TRUE(Leaves(tree_).empty());
  EXPECT_EQ(File("nsubset.dat"), "3\n0\n");
  EXPECT_EQ(File("subset.dat"), "(1,15) (2,30) (3,17) \n\n");
  EXPECT_EQ(tree_.nsubsets, 0);
  ASSERT_TRUE(tree_.subsets.has_value());
  EXPECT_TRUE(tree_.subsets->empty());
}

TEST_F(LkhTest, FailedUpdateKeepsTheLastSuccessfulCover) {
  Update({A, B});
  std::filesystem::remove("bil_hsd.dat");
  std::filesystem::create_directory("bil_hsd.dat");
  std::ofstream("bil_hsd.dat/x") << "x";
  EXPECT_EQ(Update({A, C}), -1);
  EXPECT_EQ(printed_, "ERRORE impossibile salvare i dati relativi al bilanciamento\n");
  EXPECT_EQ(tree_.subsets, (std::vector<Sij>{A, B}));
  EXPECT_EQ(tree_.nsubsets, 2);
  std::filesystem::remove_all("bil_hsd.dat");
  // The next update compares against {A, B} (C and F new, B gone), not
  // against the failed {A, C}.  The failed update had already turned B's
  // leaf into C, so this one cannot find B: a run ends at the first failure.
  EXPECT_EQ(Update({A, C, F}), -1);
  EXPECT_EQ(File("ins.dat"), "2\n1\n2\n");
  EXPECT_EQ(File("canc.dat"), "0\n1\n1\n");
}

// subset.dat's lines of successive covers, each in cover order or shuffled,
// that keep some subsets, change the j of others and bring new ones: every
// line is the cover written out.
TEST_F(LkhTest, SubsetLinesOfSuccessiveCovers) {
  std::mt19937 gen(5);
  std::vector<Sij> cover;
  std::string expected;
  for (int update = 0; update < 40; ++update) {
    std::vector<Sij> next;
    for (int32_t i = 0; i < 15; ++i) {
      const auto kept = std::find_if(cover.begin(), cover.end(),
                                     [i](const Sij& s) { return s.i == i; });
      const int choice = static_cast<int>(gen() % 4);
      if (choice == 0) continue;
      if (choice < 3 && kept != cover.end()) {
        next.push_back(*kept);
      } else {
        next.push_back(Sij{i, 15 + static_cast<int32_t>(gen() % 16)});
      }
    }
    if (gen() % 3 == 0) {
      std::shuffle(next.begin(), next.end(), gen);
    } else {
      std::sort(next.begin(), next.end(), [](const Sij& a, const Sij& b) {
        return CoverRank(a.i) < CoverRank(b.i);
      });
    }
    cover = next;
    std::ostringstream line;
    for (const Sij& s : cover) line << '(' << s.i << ',' << s.j << ") ";
    expected += line.str() + "\n";
    Update(cover);
    ASSERT_EQ(File("subset.dat"), expected) << "update " << update;
  }
}

TEST_F(LkhTest, CountsWithoutAndWithBalancing) {
  // Seven leaves with fan-out 3 leave the tree within the bound; the counts
  // without balancing go to the caller, with balancing to bil_hsd.dat.
  int64_t first = Update({A, B, C, D, E, F, G});
  EXPECT_GT(first, 0);
  EXPECT_EQ(File("bil_hsd.dat"), std::to_string(first) + "\n");
}

}  // namespace
