/*
 * Checks the return value and exact text of verifica on four-leaf trees. FourUsers sets up keys
 * and marks, and Verify captures the output while asking for the key whose first byte is 1.
 */
#include "simulator/hsd.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "tests/testutil.h"

namespace {

// A 4-leaf tree whose users 0..3 hold the given keys, revoked as given.
sdtree FourUsers(std::initializer_list<int> holds, std::initializer_list<int> revoked) {
  sdtree tree;
  tree.numerofoglie = 4;
  tree.albero.Reset(4);
  // Everyone holds this second key, so a user without the session key still has a list that is not
  // empty.
  const chiave other{9};
  for (int u = 0; u < 4; ++u) tree.albero.Give(u, other);
  for (int u : holds) tree.albero.Give(u, chiave{1});
  for (int u : revoked) tree.albero[u].revocato = 1;
  return tree;
}

std::string Verify(const sdtree& tree, int* result) {
  testutil::Capture out;
  *result = verifica(chiave{1}, tree, out.file());
  return out.str();
}

TEST(Verifica, ReportsTheFirstOffendingUser) {
  // In the third case user 2 lacks the key too but is revoked, so only user 1 is at fault. In the
  // last, user 3 has no successor line.
  struct Case {
    sdtree tree;
    int result;
    std::string message;
  } cases[] = {
      {FourUsers({0, 1, 3}, {2}), 1, ""},
      {FourUsers({0, 1, 2, 3}, {2}), 0, "\nL'utente 2 ha la chiave ma e' revocato\n"},
      {FourUsers({0, 3}, {2}), 0,
       "\nL'utente 1 non ha la chiave ma e' legittimo (revocato vale 0)\n"
       "\nPer l'utente successivo 2 revocato vale 1\n"},
      {FourUsers({0, 1, 2}, {}), 0,
       "\nL'utente 3 non ha la chiave ma e' legittimo (revocato vale 0)\n"},
  };
  for (const Case& c : cases) {
    int result = -1;
    EXPECT_EQ(Verify(c.tree, &result), c.message);
    EXPECT_EQ(result, c.result);
  }
}

}  // namespace
