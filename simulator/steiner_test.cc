/*
 * Tests the choice, admission, listing and revocation of users at the leaves of a key tree, with
 * scripted draws in place of randomness so that each result can be worked out by hand. Fixture
 * builds the tree, the revoked list and the environment that refers to the tree; the tests then
 * set revocato flags or run rounds on them. User u sits at node u + leaves - 1, which links the
 * user numbers in the flags to the node ids in the list and in revocati.dat.
 */
#include "simulator/steiner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "simulator/ambiente.h"
#include "simulator/errore.h"
#include "tests/testutil.h"

namespace {

// A tree of `leaves` leaves for `users` real users, built as a run builds it.
struct Fixture {
  // The counts are filled in and the list gets one slot per leaf before initsd runs. env keeps a
  // pointer to this object's own tree, so a copied Fixture would still point at the original's
  // tree.
  Fixture(int32_t users, int32_t leaves) {
    tree.numerofoglie = leaves;
    tree.esclusi = leaves - users;
    tree.prossimo = users;
    list.revocati.assign(static_cast<size_t>(leaves), 0);
    initsd(tree, list);
    env.alberosd = &tree;
    env.numero_utenti = users;
    env.finale = users;
  }
  sdtree tree;
  l_revocati list;
  enviroment env;
};

using testutil::InTempDir;
using testutil::Slurp;

TEST(Initsd, ExcludedLeavesStartRevokedInAscendingOrder) {
  Fixture none(16, 16);
  EXPECT_EQ(none.list.tot_revocati, 0);
  EXPECT_EQ(none.list.primo_hsd, 0);
  EXPECT_EQ(none.list.primo_lkh, 0);

  Fixture ten(10, 16);
  ASSERT_EQ(ten.list.tot_revocati, 6);
  // With 16 leaves user 10 is node 10 + 15 = 25, so the six excluded leaves are 25 to 30.
  for (int k = 0; k < 6; ++k) EXPECT_EQ(ten.list.revocati[k], 25 + k);
  EXPECT_EQ(ten.list.primo_hsd, 6);
  EXPECT_EQ(ten.list.primo_lkh, 6);
  for (int u = 0; u < 16; ++u) {
    EXPECT_EQ(ten.tree.albero[u].revocato, u >= 10 ? 1 : 0);
    EXPECT_EQ(ten.tree.albero.KeyCount(u), 0u);
  }
}

TEST(FornisciUtenteRevocato, PicksTheDrawModuloEnabledAmongEnabledUsers) {
  Fixture f(10, 16);  // users 0..9 enabled, node ids 15..24
  f.tree.albero[0].revocato = 1;
  f.tree.albero[4].revocato = 1;
  // The flags above were written directly, so the enabled users are rebuilt before anything is
  // drawn.
  RebuildEnabledUsers(f.tree);
  // Enabled users: 1 2 3 5 6 7 8 9 (8 of them).
  struct Case {
    // The draw's magnitude modulo 8 indexes the enabled users: 15 gives index 7, user 9, node 24;
    // INT32_MIN has magnitude 2^31, which gives index 0, user 1, node 16.
    int32_t draw, node;
  } cases[] = {{0, 16},  {3, 20},         {-3, 20},       {8, 16},
               {15, 24}, {INT32_MIN, 16}, {INT32_MAX, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.draw);
    ScriptedRandom source({c.draw});
    EXPECT_EQ(fornisci_utente_revocato(f.tree, source), c.node);
  }
}

TEST(FornisciUtenteRevocato, OneEnabledLeafIsChosenWhateverTheBytes) {
  Fixture f(16, 16);
  for (int u = 0; u < 16; ++u) f.tree.albero[u].revocato = u != 11;
  RebuildEnabledUsers(f.tree);
  for (int32_t draw : {0, 1, -5, INT32_MIN, INT32_MAX}) {
    ScriptedRandom source({draw});
    EXPECT_EQ(fornisci_utente_revocato(f.tree, source), 26);
  }
}

TEST(FornisciUtenteRevocato, FailingSourceEndsWithItsText) {
  Fixture f(16, 16);
  // The script holds no draws, so the first request already fails with this text.
  ScriptedRandom source({}, "error:random source failed");
  try {
    fornisci_utente_revocato(f.tree, source);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), "error:random source failed");
    EXPECT_EQ(e.status(), kExitFatal);
  }
}

TEST(Inserisci, AdmitsWithinRangeAndNeverPastTheLastLeaf) {
  struct Case {
    int32_t min, max, ultimo, draw, expected;
  } cases[] = {
      {2, 2, 14, 12345, 2},  // min = max: no modulo, draw still made
      {2, 2, 15, 0, 1},      // clamped to the one leaf left
      {0, 0, 10, 0, 0},
      {0, 3, 10, 4, 0},   // 0 + 4 mod 4
      {1, 4, 10, -6, 3},  // 1 + 6 mod 4
      {1, 4, 10, INT32_MIN, 1},
      {5, 2, 10, 4, 2},  // max below min draws from [2, 5]: 2 + 4 mod 4
      {5, 2, 10, 7, 5},  // 2 + 7 mod 4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.min << " " << c.max << " " << c.ultimo);
    // Leaves from ultimo on start revoked; the n admitted ones are enabled from ultimo upwards.
    Fixture f(c.ultimo, 16);
    ScriptedRandom source({c.draw});
    int32_t n = inserisci(f.tree.albero, c.min, c.max, c.ultimo, 16, source);
    EXPECT_EQ(n, c.expected);
    EXPECT_EQ(source.draws(), 1u);
    for (int u = 0; u < 16; ++u) {
      EXPECT_EQ(f.tree.albero[u].revocato, u >= c.ultimo + n ? 1 : 0) << u;
    }
  }
}

TEST(Abilitati, ListsEnabledUserNumbersAscending) {
  Fixture f(10, 16);
  f.tree.albero[3].revocato = 1;
  // The old contents must be replaced, not appended to.
  std::vector<int32_t> out = {99, 98};
  EXPECT_EQ(abilitati(out, f.tree.albero, 16), 9);
  EXPECT_EQ(out, (std::vector<int32_t>{0, 1, 2, 4, 5, 6, 7, 8, 9}));
  // The last argument bounds the scan: only users 0, 1 and 2 are looked at.
  EXPECT_EQ(abilitati(out, f.tree.albero, 3), 3);
}

using Revoca = InTempDir;

TEST_F(Revoca, DrawsTheQuotaAndWritesOneLinePerRound) {
  Fixture f(10, 16);
  f.env.lotto_hsd = 3;
  f.env.lotto_lkh = 5;
  f.env.finale = 4;
  // Round 1: draws 0, 0, 0 take users 0, 1, 2; round 2 stops at the target.
  ScriptedRandom source({0, 0, 0, 6});
  // The result counts the six excluded leaves too: 6 + 3 = 9, while tree.tot_revocati leaves them
  // out.
  EXPECT_EQ(revoca(f.env, f.list, source), 9);
  EXPECT_EQ(revoca(f.env, f.list, source), 10);
  EXPECT_EQ(f.tree.tot_revocati, 4);
  EXPECT_EQ(Slurp("revocati.dat"), "15 16 17 \n24 \n");
  EXPECT_EQ(f.list.revocati[6], 15);
  EXPECT_EQ(f.list.revocati[9], 24);
  EXPECT_EQ(f.tree.albero[9].revocato, 1);
  EXPECT_EQ(revoca(f.env, f.list, source), 10);  // target reached: an empty line
  EXPECT_EQ(Slurp("revocati.dat"), "15 16 17 \n24 \n\n");
}

TEST_F(Revoca, StopsDrawingWhenNoLeafIsEnabled) {
  Fixture f(2, 4);  // joins on: the target is every leaf
  f.env.finale = 4;
  f.env.lotto_hsd = f.env.lotto_lkh = 4;
  // Two draws are enough: the quota and the target are four, but only users 0 and 1 are enabled.
  ScriptedRandom source({0, 0});
  EXPECT_EQ(revoca(f.env, f.list, source), 4);
  EXPECT_EQ(f.tree.tot_revocati, 2);
  EXPECT_EQ(Slurp("revocati.dat"), "3 4 \n");
}

TEST_F(Revoca, UnwritableFileEndsTheRun) {
  // A directory of that name makes opening the file for writing fail.
  std::filesystem::create_directory("revocati.dat");
  Fixture f(16, 16);
  ScriptedRandom source({0});
  EXPECT_THROW(revoca(f.env, f.list, source), FatalError);
}

}  // namespace
