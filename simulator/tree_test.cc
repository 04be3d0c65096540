#include "simulator/tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "simulator/allocation_failure.h"
#include "simulator/key.h"
#include "simulator/tree_testutil.h"

namespace {

using tree_testutil::BuildTree;
using tree_testutil::Describe;

Sij P(char letter) { return Sij{letter - 'A', letter - 'A'}; }

void ExpectValid(const albero* radice, int32_t maxfigli) {
  std::string err;
  EXPECT_TRUE(VerifyTree(radice, maxfigli, &err)) << err << " in " << Describe(radice);
}

// The node in slot s1 of the root, then slot s2 of that node, and so on.
albero* At(albero* nodo, std::initializer_list<int> slots) {
  for (int s : slots) nodo = nodo->son(s);
  return nodo;
}

// ---- The invariant checker ------------------------------------------------------

TEST(VerifyTree, DetectsEachBrokenInvariant) {
  struct Case {
    const char* what;
    void (*breakit)(albero& radice);
    int32_t maxfigli = 3;  // the tables have room for 3
  };
  const Case cases[] = {
      {"wrong parent link",
       [](albero& r) {
         At(&r, {0, 1})->parent = &r;
       }},
      {"nfigli past the slots in use", [](albero& r) { At(&r, {0})->nfigli = 3; }},
      {"slot past nfigli in use", [](albero& r) { r.nfigli = 1; }},
      {"inner node with one child",
       [](albero& r) {
         SetSon(At(&r, {0}), 1, nullptr);
         At(&r, {0})->nfigli = 1;
       }},
      // A pair on an inner node or on the root cannot be made: a node carries
      // a pair in place of its table of children.
      {"leaf without pair", [](albero& r) { SetSon(&r, 1, MakeInner(r)); }},
      {"pair carried twice", [](albero& r) { SetPair(At(&r, {1}), P('A')); }},
      {"marked under an unmarked parent",
       [](albero& r) {
         At(&r, {0, 0})->iscorrupted = 1;
       }},
      {"mark other than 0 or 1", [](albero& r) { r.iscorrupted = 2; }},
      {"tables of another size", [](albero&) {}, 4},
      {"stale summary",
       [](albero& r) {
         At(&r, {0})->iscorrupted = 1;  // marks closed upwards, summaries not redone
         r.iscorrupted = 1;
       }},
      {"pair missing from the index", [](albero& r) { SetPair(At(&r, {1}), Sij{9, 9}); }},
      {"index entry of no leaf",
       [](albero& r) {
         SetSon(&r, 1, nullptr);  // C leaves the tree, not the index
         r.nfigli = 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto radice = BuildTree("((A B) C)", 3);
    std::string err;
    EXPECT_TRUE(VerifyTree(radice.get(), 3, &err)) << err;
    c.breakit(*radice);
    EXPECT_FALSE(VerifyTree(radice.get(), c.maxfigli, &err));
    EXPECT_FALSE(err.empty());
  }
}

// ---- Node keys ----------------------------------------------------------------

TEST(MakeNode, StartingKeyIsTagAndCountOfNodesCreatedInTheTree) {
  auto radice = MakeRoot(3, kHsdRootKey);
  ASSERT_NE(radice, nullptr);
  albero* primo = MakeInner(*radice);
  albero* secondo = MakeLeaf(*radice, P('A'));
  chiave atteso{};
  std::memcpy(atteso.data(), "nodo albero:", 12);
  atteso[19] = 2;
  EXPECT_EQ(secondo->key(), atteso);
  atteso[19] = 1;
  EXPECT_EQ(primo->key(), atteso);
  for (int32_t s = 0; s < 3; ++s) EXPECT_EQ(primo->son(s), nullptr);
  EXPECT_EQ(*secondo->mysubset(), P('A'));
  EXPECT_EQ(NodesCreated(radice.get()), 2u);

  // Neither root key can equal such a key: their first 12 bytes differ.
  EXPECT_NE(std::memcmp(kClassicLkhRootKey.data(), "nodo albero:", 12), 0);
  EXPECT_NE(std::memcmp(kHsdRootKey.data(), "nodo albero:", 12), 0);
  chiave classica{};
  std::memcpy(classica.data(), "chiaveradice", 12);
  EXPECT_EQ(kClassicLkhRootKey, classica);
}

// ---- Marks ---------------------------------------------------------------------

TEST(PrimoAntenatoCorrotto, CountsStepsUpToTheFirstMark) {
  // The marked node under an unmarked one breaks the tree's invariants on
  // purpose: the walk must stop at the first mark it meets.
  auto radice = BuildTree("*((A *(B C)) D)", 3);
  albero* interno = At(radice.get(), {0});
  EXPECT_EQ(PrimoAntenatoCorrotto(radice.get()), 0);
  EXPECT_EQ(PrimoAntenatoCorrotto(interno), 1);
  EXPECT_EQ(PrimoAntenatoCorrotto(At(radice.get(), {0, 0})), 2);
  EXPECT_EQ(PrimoAntenatoCorrotto(At(radice.get(), {0, 1})), 0);
  EXPECT_EQ(PrimoAntenatoCorrotto(At(radice.get(), {0, 1, 0})), 1);
  EXPECT_EQ(PrimoAntenatoCorrotto(nullptr), 0);
  auto pulito = BuildTree("((A B) C)", 3);
  EXPECT_EQ(PrimoAntenatoCorrotto(At(pulito.get(), {0, 1})), -1);

  Corrompi(At(pulito.get(), {0, 1}));
  EXPECT_EQ(Describe(pulito.get()), "*(*(A *B) C)");
  EXPECT_EQ(IsLeaf(At(pulito.get(), {1})), 1);
  EXPECT_EQ(IsLeaf(pulito.get()), 0);
  EXPECT_EQ(IsLeaf(nullptr), 0);
}

// ---- Inserisci, LastLeaf, BestJoin ------------------------------------------

TEST(Inserisci, IntoAChildlessRootAttachesToTheRoot) {
  auto radice = BuildTree("()", 3);
  EXPECT_EQ(Inserisci(radice.get(), P('A'), 3), 1);
  EXPECT_EQ(Describe(radice.get()), "*(*A)");
  ExpectValid(radice.get(), 3);
}

TEST(Inserisci, FillsLevelByLevelNearestTheMarks) {
  auto radice = BuildTree("(A B C)", 3);
  const chiave chiave_b = At(radice.get(), {1})->key();
  struct Step {
    char leaf;
    const char* after;
  };
  const Step steps[] = {
      // A, B and C tie on mark distance and children: A, the first, splits.
      {'D', "*(*(A *D) B C)"},
      // The new node is the only open node at level 2 with mark distance 0.
      {'E', "*(*(A *D *E) B C)"},
      // B and C: distance 1, no children; B comes first and keeps its mark.
      {'F', "*(*(A *D *E) *(B *F) C)"},
      {'G', "*(*(A *D *E) *(B *F *G) C)"},
      {'H', "*(*(A *D *E) *(B *F *G) *(C *H))"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.leaf);
    EXPECT_EQ(Inserisci(radice.get(), P(step.leaf), 3), 1);
    EXPECT_EQ(Describe(radice.get()), step.after);
    ExpectValid(radice.get(), 3);
  }
  // The split leaf is the same node, with its key, one level down.
  EXPECT_EQ(At(radice.get(), {1, 0})->key(), chiave_b);
}

TEST(LastLeaf, ChoosesTheShallowestOpenNode) {
  struct Case {
    const char* tree;
    int32_t maxfigli;
    int32_t level;
    const char* found;  // Describe of the node found
  };
  const Case cases[] = {
      {"(A B)", 3, 1, "(A B)"},  // the root itself is open
      {"()", 2, 1, "()"},
      // A full root with an open inner node and two leaves: the last leaf.
      {"((A B) C D)", 3, 2, "D"},
      // No leaf child: the first open inner child.
      {"((A B C) (D E) (F G))", 3, 2, "(D E)"},
      // All children full: the subtree with the shallowest open node.
      {"((A B) ((C D) E))", 2, 3, "B"},
      {"(((C D) (E F)) (G H))", 2, 3, "H"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tree);
    auto radice = BuildTree(c.tree, c.maxfigli);
    int32_t level = -5;
    albero* found = LastLeaf(radice.get(), &level, c.maxfigli);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(Describe(found), c.found);
  }
  int32_t level = -5;
  EXPECT_EQ(LastLeaf(nullptr, &level, 3), nullptr);
  EXPECT_EQ(level, 0);
}

TEST(BestJoin, PrefersNearestMarkThenFewestChildren) {
  struct Case {
    const char* tree;
    int32_t livello;
    const char* found;  // nullptr: none
  };
  const Case cases[] = {
      // No marks: every distance is -1; the leaf (0 children) before the
      // open inner node.
      {"((A B) C (D E F))", 2, "C"},
      // The open inner node is marked: distance 0 beats the leaf's 1.
      {"*(*(A *B) C (D E F))", 2, "*(A *B)"},
      // Equal distances and children: the first.
      {"(A B C)", 2, "A"},
      {"(A B C)", 1, nullptr},  // the root is full
      {"(A B C)", 3, nullptr},  // nothing that deep
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tree) + " at " + std::to_string(c.livello));
    auto radice = BuildTree(c.tree, 3);
    albero* found = BestJoin(radice.get(), c.livello, 3);
    if (c.found == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(Describe(found), c.found);
    }
  }
}

// ---- Delete and Substitute ---------------------------------------------------

TEST(Delete, LastChildTakesTheSlotAndLoneChildIsAbsorbed) {
  struct Case {
    const char* before;
    char leaf;
    const char* after;
  };
  const Case cases[] = {
      {"(A B C)", 'A', "*(C B)"},
      {"(A B C)", 'C', "*(A B)"},
      {"(A)", 'A', "*()"},  // the root is never absorbed
      {"((A B))", 'A', "*(B)"},
      // The parent keeps its key and takes the remaining leaf's mark (0).
      {"((A B) C)", 'A', "*(B C)"},
      {"*(*(*A *B) C)", 'B', "*(*A C)"},
      // An inner remaining child hands over its children and its mark.
      {"((A (B C D)) E)", 'A', "*((B C D) E)"},
      {"*(*(A *(*B C D)) E)", 'A', "*(*(*B C D) E)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " - " + c.leaf);
    auto radice = BuildTree(c.before, 3);
    const chiave chiave_slot0 =
        radice->nfigli > 0 ? At(radice.get(), {0})->key() : chiave{};
    const bool slot0_inner = radice->nfigli > 0 && At(radice.get(), {0})->nfigli > 0;
    EXPECT_EQ(Delete(radice.get(), P(c.leaf)), 1);
    EXPECT_EQ(Describe(radice.get()), c.after);
    ExpectValid(radice.get(), 3);
    if (slot0_inner) {
      EXPECT_EQ(At(radice.get(), {0})->key(), chiave_slot0);
    }
  }
}

TEST(DeleteSubstitute, UnknownPairChangesNothing) {
  auto radice = BuildTree("((A B) C)", 3);
  EXPECT_EQ(Delete(radice.get(), P('Z')), 0);
  EXPECT_EQ(Substitute(radice.get(), P('Z'), P('Y')), 0);
  EXPECT_EQ(Describe(radice.get()), "((A B) C)");
  auto vuoto = BuildTree("()", 3);
  EXPECT_EQ(Delete(vuoto.get(), P('A')), 0);
  EXPECT_EQ(Substitute(vuoto.get(), P('A'), P('B')), 0);
  EXPECT_EQ(Describe(vuoto.get()), "()");
  EXPECT_EQ(Delete(nullptr, P('A')), 0);
  EXPECT_EQ(Inserisci(nullptr, P('A'), 3), 0);
}

TEST(Substitute, KeepsTheSlotAndMarksThePath) {
  auto radice = BuildTree("((A B) C)", 3);
  const chiave chiave_b = At(radice.get(), {0, 1})->key();
  EXPECT_EQ(Substitute(radice.get(), P('B'), Sij{7, 9}), 1);
  EXPECT_EQ(Describe(radice.get()), "*(*(A *[7,9]) C)");
  EXPECT_EQ(At(radice.get(), {0, 1})->key(), chiave_b);
  ExpectValid(radice.get(), 3);
  EXPECT_EQ(FindLeaf(radice.get(), Sij{7, 9}), At(radice.get(), {0, 1}));
  EXPECT_EQ(FindLeaf(radice.get(), P('B')), nullptr);
}

// ---- Balancing -------------------------------------------------------------------

TEST(MaxLeaf, DeepestThenNearestMarkThenMostSiblings) {
  struct Case {
    const char* tree;
    const char* found;
    int32_t level;
    int32_t siblings;
  };
  const Case cases[] = {
      {"(A (B C) D)", "B", 3, 1},
      {"((A B) (C D E))", "C", 3, 2},    // more siblings
      {"*((A B) *(C D E))", "C", 3, 2},  // nearer mark (1 against 2)
      {"*(*(A B C) (D E))", "A", 3, 2},  // nearer mark wins first
      {"*(*(A B) (C D E))", "A", 3, 1},  // ... even with fewer siblings
      {"((A B) (C (D E)))", "D", 4, 1},  // deeper
      {"()", "()", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tree);
    auto radice = BuildTree(c.tree, 3);
    int32_t level = -5, siblings = -5;
    albero* found = MaxLeaf(radice.get(), &level, &siblings);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(Describe(found), c.found);
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(siblings, c.siblings);
  }
}

TEST(SingleBalance, MovesLeavesUpAndMarksWhatChanged) {
  struct Case {
    const char* before;
    int32_t maxfigli;
    const char* after;
  };
  const Case cases[] = {
      // The root has room: A moves up, C takes its parent's slot unmarked.
      {"*((A C))", 2, "*(C *A)"},
      // E is split (and marked), D joins it, H takes Q's slot unmarked.
      {"*(E *(G (D H)))", 2, "*(*(*E *D) *(G H))"},
      // The root fills up with A; N keeps D and G, all marked.
      {"*((A D G) F)", 3, "*(*(*D *G) F *A)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    auto radice = BuildTree(c.before, c.maxfigli);
    EXPECT_EQ(SingleBalance(radice.get(), c.maxfigli), 1);
    EXPECT_EQ(Describe(radice.get()), c.after);
    ExpectValid(radice.get(), c.maxfigli);
    // One step brought the tree within the bound.
    EXPECT_EQ(Balance(radice.get(), 1, c.maxfigli), 1);
    EXPECT_EQ(Describe(radice.get()), c.after);
  }
}

TEST(Balance, TreeWithinTheBoundIsUntouched) {
  const char* trees[] = {"()", "(A B)", "((A B) C)", "(((A B) C) D)"};
  for (const char* tree : trees) {
    SCOPED_TRACE(tree);
    auto radice = BuildTree(tree, 2);
    EXPECT_EQ(Balance(radice.get(), 2, 2), 1);
    EXPECT_EQ(Describe(radice.get()), tree);
  }
  EXPECT_EQ(Balance(nullptr, 1, 2), 1);
}

TEST(Balance, RunsStepsUntilWithinTheBound) {
  // A chain of full nodes: D = 6 while the root has room (L = 1).
  auto radice = BuildTree("(((((A B) C) D) E))", 2);
  EXPECT_EQ(Balance(radice.get(), 1, 2), 1);
  ExpectValid(radice.get(), 2);
  int32_t l = 0, d = 0, fratelli = 0;
  LastLeaf(radice.get(), &l, 2);
  MaxLeaf(radice.get(), &d, &fratelli);
  EXPECT_LE(d - l, 1);
}

// ---- Counting and re-keying --------------------------------------------------------

class RekeyingTest : public ::testing::Test {
 protected:
  // n = 4: node ids 0..6, leaves 3..6 are users 0..3.
  UserArray utenti = UserArray(4);

  void Give(int utente, const chiave& k) { utenti.Give(utente, k); }
  std::vector<chiave> Keys(int utente) const {
    std::vector<chiave> out;
    for (size_t p = 0; p < utenti.KeyCount(utente); ++p) {
      out.push_back(utenti.KeyAt(utente, p));
    }
    return out;
  }
  static chiave Renewed(chiave k) {
    GetNewKey(k);
    return k;
  }
};

TEST_F(RekeyingTest, CountsChildrenOfMarkedInnerNodes) {
  // D, E, F, G are the leaves 3..6 of the users 0..3.
  const char* tree = "*(*(*D E) F *G)";
  auto radice = BuildTree(tree, 3);
  EXPECT_EQ(SimulaRekeying(radice.get(), utenti, 4, 0), 5);
  // Leaves are unmarked, inner nodes keep their marks: the count repeats.
  EXPECT_EQ(Describe(radice.get()), "*(*(D E) F G)");
  EXPECT_EQ(SimulaRekeying(radice.get(), utenti, 4, 0), 5);
  auto stessa = BuildTree(tree, 3);
  EXPECT_EQ(Rekeying(stessa.get(), utenti, 4, 0), 5);
  EXPECT_EQ(Describe(stessa.get()), "((D E) F G)");
}

TEST_F(RekeyingTest, NothingMarkedNothingDone) {
  auto radice = BuildTree("((D E) F)", 3);
  const chiave prima = radice->key();
  EXPECT_EQ(SimulaRekeying(radice.get(), utenti, 4, 0), 0);
  EXPECT_EQ(Rekeying(radice.get(), utenti, 4, 0), 0);
  EXPECT_EQ(radice->key(), prima);
  for (int u = 0; u < 4; ++u) EXPECT_EQ(utenti.KeyCount(u), 0u);
}

TEST_F(RekeyingTest, MarkedEmptyRootIsOnlyUnmarked) {
  auto radice = BuildTree("*()", 3);
  EXPECT_EQ(SimulaRekeying(radice.get(), utenti, 4, 0), 0);
  EXPECT_EQ(Describe(radice.get()), "()");
  radice->iscorrupted = 1;
  Give(0, kClassicLkhRootKey);
  EXPECT_EQ(Rekeying(radice.get(), utenti, 4, 0), 0);
  EXPECT_EQ(Describe(radice.get()), "()");
  EXPECT_EQ(radice->key(), kClassicLkhRootKey);
  EXPECT_EQ(Keys(0), std::vector<chiave>{kClassicLkhRootKey});
}

TEST_F(RekeyingTest, RenewsWithdrawsAndDeliversChildrenFirst) {
  // Users 0 and 1 sit under inner node N, user 2 is a leaf of the root; user 3
  // was revoked earlier but still holds the old keys.
  auto radice = BuildTree("*(*(D E) F)", 3);
  albero* n = At(radice.get(), {0});
  const chiave vecchia_r = radice->key(), vecchia_n = n->key();
  for (int u : {0, 1, 3}) {
    Give(u, vecchia_n);
    Give(u, vecchia_r);
  }
  Give(2, vecchia_r);
  Give(2, vecchia_r);  // a duplicate: only the newer copy goes

  EXPECT_EQ(Rekeying(radice.get(), utenti, 4, 0), 2 + 2);
  const chiave nuova_r = Renewed(vecchia_r), nuova_n = Renewed(vecchia_n);
  EXPECT_EQ(radice->key(), nuova_r);
  EXPECT_EQ(n->key(), nuova_n);
  EXPECT_EQ(Keys(0), (std::vector<chiave>{nuova_r, nuova_n}));
  EXPECT_EQ(Keys(1), (std::vector<chiave>{nuova_r, nuova_n}));
  EXPECT_EQ(Keys(2), (std::vector<chiave>{nuova_r, vecchia_r}));
  EXPECT_TRUE(Keys(3).empty());  // lost the old keys, got no new one
  EXPECT_EQ(Describe(radice.get()), "((D E) F)");
}

TEST(Leafs, PairsLeftToRight) {
  auto radice = BuildTree("(([1,2] [3,4]) [5,6] ([7,8] [9,10]))", 3);
  std::optional<listasij> foglie = Leafs(radice.get());
  ASSERT_TRUE(foglie.has_value());
  EXPECT_EQ(std::vector<Sij>(foglie->begin(), foglie->end()),
            (std::vector<Sij>{{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}}));
  foglie = Leafs(At(radice.get(), {1}));
  ASSERT_TRUE(foglie.has_value());
  EXPECT_EQ(foglie->size(), 1u);
  EXPECT_FALSE(Leafs(nullptr).has_value());
  auto vuoto = BuildTree("()", 3);
  EXPECT_FALSE(Leafs(vuoto.get()).has_value());
}

// ---- Running out of memory ---------------------------------------------------------

TEST(OutOfMemory, InserisciLeavesTheTreeAsItWas) {
  const char* trees[] = {"()", "((A B) C)", "(A B C)"};  // root, inner node, split
  for (const char* tree : trees) {
    SCOPED_TRACE(tree);
    for (int64_t allowed = 0;; ++allowed) {
      SCOPED_TRACE(allowed);
      auto radice = BuildTree(tree, 3);
      tree_testutil::ExhaustNodeMemory(*radice);  // every node needs fresh memory
      int esito;
      {
        FailingAllocations scope(allowed);
        esito = Inserisci(radice.get(), P('Z'), 3);
      }
      ExpectValid(radice.get(), 3);
      if (esito == 1) break;
      EXPECT_EQ(esito, 0);
      EXPECT_EQ(Describe(radice.get()), tree);
    }
  }
  RootPtr radice;
  {
    FailingAllocations scope(0);
    radice = MakeRoot(3, kHsdRootKey);
  }
  EXPECT_EQ(radice, nullptr);
}

TEST(OutOfMemory, BalanceStopsWithTheTreeUnchanged) {
  auto radice = BuildTree("*(E *(G (D H)))", 2);  // the step must split E
  tree_testutil::ExhaustNodeMemory(*radice);
  int esito;
  {
    FailingAllocations scope(0);
    esito = Balance(radice.get(), 1, 2);
  }
  EXPECT_EQ(esito, 0);
  EXPECT_EQ(Describe(radice.get()), "*(E *(G (D H)))");
  ExpectValid(radice.get(), 2);
}

TEST_F(RekeyingTest, OutOfMemoryDuringDelivery) {
  // Whatever allocation fails, the outcome is one of: the key list of the
  // node could not be built (key renewed, reaches nobody, count as usual), or
  // delivery stopped part-way (-1, the node stays marked, users served in
  // list order keep the key).
  for (int64_t allowed = 0;; ++allowed) {
    SCOPED_TRACE(allowed);
    utenti = UserArray(4);
    auto radice = BuildTree("*(D E G)", 3);
    const chiave nuova = Renewed(radice->key());
    int64_t esito;
    {
      FailingAllocations scope(allowed);
      esito = Rekeying(radice.get(), utenti, 4, 0);
    }
    EXPECT_EQ(radice->key(), nuova);
    std::vector<int> serviti;
    for (int u : {0, 1, 3}) {
      if (utenti.Holds(u, nuova)) serviti.push_back(u);
    }
    const std::vector<int> tutti = {0, 1, 3};
    EXPECT_EQ(serviti, std::vector<int>(tutti.begin(), tutti.begin() + serviti.size()));
    if (esito == -1) {
      EXPECT_EQ(radice->iscorrupted, 1);
      EXPECT_LT(serviti.size(), 3u);
    } else {
      EXPECT_EQ(esito, 3);
      EXPECT_EQ(radice->iscorrupted, 0);
      if (!serviti.empty()) {
        EXPECT_EQ(serviti.size(), 3u);
        break;
      }
    }
  }
}

// ---- Random sequences against a model ------------------------------------------

void CollectNodes(albero* nodo, std::vector<albero*>& out) {
  out.push_back(nodo);
  for (int32_t s = 0; s < nodo->nfigli; ++s) CollectNodes(nodo->son(s), out);
}

// The messages a re-keying would send, worked out independently.
int64_t MarkedChildren(albero* radice) {
  std::vector<albero*> nodi;
  CollectNodes(radice, nodi);
  int64_t total = 0;
  for (albero* nodo : nodi) {
    if (nodo->iscorrupted == 1) total += nodo->nfigli;
  }
  return total;
}

albero* FindLeaf(albero* radice, const Sij& p) {
  std::vector<albero*> nodi;
  CollectNodes(radice, nodi);
  for (albero* nodo : nodi) {
    if (nodo->nfigli == 0 && nodo->mysubset() != nullptr && *nodo->mysubset() == p)
      return nodo;
  }
  return nullptr;
}

int32_t DepthFromRoot(const albero* nodo) {
  int32_t depth = 0;
  for (; nodo != nullptr; nodo = nodo->parent) ++depth;
  return depth;
}

int32_t Imbalance(albero* radice, int32_t maxfigli) {
  int32_t l = 0, d = 0, fratelli = 0;
  LastLeaf(radice, &l, maxfigli);
  MaxLeaf(radice, &d, &fratelli);
  return d - l;
}

class RandomSequences : public ::testing::TestWithParam<std::tuple<int32_t, int32_t>> {
 protected:
  static constexpr int32_t kUsers = 256;  // SD tree leaves: node ids 255..510
  static constexpr int kOperations = 1200;

  int32_t maxfigli = std::get<0>(GetParam());
  int32_t sbilanciamento = std::get<1>(GetParam());
  std::mt19937 rng{static_cast<uint32_t>(100 * maxfigli + sbilanciamento)};
  RootPtr radice = MakeRoot(maxfigli, kClassicLkhRootKey);
  UserArray utenti = UserArray(kUsers);
  std::set<std::pair<int32_t, int32_t>> model;  // the pairs the tree should carry
  std::vector<Sij> by_age;                      // the same, oldest first

  int32_t Draw(int32_t bound) { return static_cast<int32_t>(rng() % bound); }

  // A random pair of the tree, its oldest or its leftmost.  Deleting the
  // leftmost leaves again and again empties the first subtree of the root,
  // which opens a shallow place beside deep leaves: the tree gets unbalanced.
  Sij PresentPair() {
    switch (Draw(3)) {
      case 0:
        return by_age.front();
      case 1: {
        albero* nodo = radice.get();
        while (nodo->nfigli > 0) nodo = nodo->son(0);
        return *nodo->mysubset();
      }
      default:
        return by_age[Draw(static_cast<int32_t>(by_age.size()))];
    }
  }
  void Add(const Sij& p) {
    model.insert({p.i, p.j});
    by_age.push_back(p);
  }
  void Remove(const Sij& p) {
    model.erase({p.i, p.j});
    by_age.erase(std::find(by_age.begin(), by_age.end(), p));
  }
  Sij AbsentPair() {
    for (;;) {
      const int32_t v = kUsers - 1 + Draw(kUsers);
      if (model.count({v, v}) == 0) return Sij{v, v};
    }
  }

  void CheckTree() {
    std::string err;
    ASSERT_TRUE(VerifyTree(radice.get(), maxfigli, &err))
        << err << " in " << Describe(radice.get());
    std::vector<albero*> nodi;
    CollectNodes(radice.get(), nodi);
    std::set<std::pair<int32_t, int32_t>> carried;
    std::set<chiave> keys;
    for (albero* nodo : nodi) {
      keys.insert(nodo->key());
      if (nodo->mysubset() != nullptr)
        carried.insert({nodo->mysubset()->i, nodo->mysubset()->j});
    }
    EXPECT_EQ(carried, model);
    EXPECT_EQ(keys.size(), nodi.size()) << "two nodes share a key";
  }

  void DoInserisci() {
    if (static_cast<int32_t>(model.size()) == kUsers) return;
    const Sij p = AbsentPair();
    int32_t livello = 0;
    LastLeaf(radice.get(), &livello, maxfigli);
    ASSERT_EQ(Inserisci(radice.get(), p, maxfigli), 1);
    Add(p);
    albero* foglia = FindLeaf(radice.get(), p);
    ASSERT_NE(foglia, nullptr);
    EXPECT_EQ(DepthFromRoot(foglia),
              livello + 1);  // just below the shallowest open level
    EXPECT_EQ(foglia->iscorrupted, 1);
  }

  void DoDelete() {
    if (model.empty() || Draw(10) == 0) {
      const std::string before = Describe(radice.get());
      // (0, 1) is never carried: the pool holds only leaf pairs (v, v).
      EXPECT_EQ(Delete(radice.get(), Sij{0, 1}), 0);
      EXPECT_EQ(Describe(radice.get()), before);
      return;
    }
    const Sij p = PresentPair();
    ASSERT_EQ(Delete(radice.get(), p), 1);
    Remove(p);
  }

  void DoSubstitute() {
    if (model.empty() || static_cast<int32_t>(model.size()) == kUsers) return;
    const Sij vecchio = PresentPair(), nuovo = AbsentPair();
    albero* foglia = FindLeaf(radice.get(), vecchio);
    ASSERT_EQ(Substitute(radice.get(), vecchio, nuovo), 1);
    Remove(vecchio);
    Add(nuovo);
    EXPECT_EQ(FindLeaf(radice.get(), nuovo), foglia);
    EXPECT_EQ(foglia->iscorrupted, 1);
  }

  // Returns whether a balancing step ran.
  bool DoBalance() {
    const std::string before = Describe(radice.get());
    const bool within = Imbalance(radice.get(), maxfigli) <= sbilanciamento;
    EXPECT_EQ(Balance(radice.get(), sbilanciamento, maxfigli), 1);
    EXPECT_LE(Imbalance(radice.get(), maxfigli), sbilanciamento);
    if (within) {
      EXPECT_EQ(Describe(radice.get()), before);
    }
    return !within;
  }

  int64_t DoSimulaRekeying() {
    const int64_t atteso = MarkedChildren(radice.get());
    const int64_t count = SimulaRekeying(radice.get(), utenti, kUsers, 0);
    EXPECT_EQ(count, atteso);
    std::vector<albero*> nodi;
    CollectNodes(radice.get(), nodi);
    for (albero* nodo : nodi) {
      if (nodo->nfigli == 0 && nodo->parent != nullptr) {
        EXPECT_EQ(nodo->iscorrupted, 0);
      }
    }
    EXPECT_EQ(MarkedChildren(radice.get()), atteso);  // inner marks stay
    return count;
  }

  int64_t DoRekeying() {
    const int64_t atteso = MarkedChildren(radice.get());
    std::vector<albero*> nodi;
    CollectNodes(radice.get(), nodi);
    std::map<albero*, chiave> vecchie;  // old keys of the nodes to re-key
    for (albero* nodo : nodi) {
      if (nodo->iscorrupted == 1 && nodo->nfigli > 0) vecchie[nodo] = nodo->key();
    }
    const int64_t count = Rekeying(radice.get(), utenti, kUsers, 0);
    EXPECT_EQ(count, atteso);
    for (albero* nodo : nodi) EXPECT_EQ(nodo->iscorrupted, 0);
    for (const auto& [nodo, vecchia] : vecchie) {
      chiave nuova = vecchia;
      GetNewKey(nuova);
      EXPECT_EQ(nodo->key(), nuova);
      for (int32_t u = 0; u < kUsers; ++u) {
        EXPECT_FALSE(utenti.Holds(u, vecchia)) << "user " << u;
      }
    }
    // Every user of a leaf holds the new keys of its re-keyed ancestors at the
    // head of its list, the root's first.
    for (albero* nodo : nodi) {
      if (nodo->nfigli > 0 || nodo->mysubset() == nullptr) continue;
      std::vector<chiave> attese;
      for (albero* a = nodo->parent; a != nullptr; a = a->parent) {
        if (vecchie.count(a)) attese.insert(attese.begin(), a->key());
      }
      const int32_t utente = nodo->mysubset()->i - (kUsers - 1);
      if (utenti.KeyCount(utente) < attese.size()) {
        ADD_FAILURE() << "user of " << Describe(nodo) << " lacks keys";
        continue;
      }
      for (size_t k = 0; k < attese.size(); ++k) {
        EXPECT_EQ(utenti.KeyAt(utente, k), attese[k]);
      }
      if (vecchie.count(radice.get())) {
        EXPECT_EQ(utenti.KeyAt(utente, 0), radice->key());
      }
    }
    return count;
  }

  // One update as the schemes run it.
  void DoUpdate() {
    const int64_t senza = DoSimulaRekeying();
    const bool stepped = DoBalance();
    const int64_t con = DoRekeying();
    if (!stepped) {
      EXPECT_EQ(con, senza);
    }
  }
};

TEST_P(RandomSequences, KeepInvariantsCountsAndDeliveries) {
  ASSERT_NE(radice, nullptr);
  // Phases that mostly grow the tree alternate with phases that mostly
  // shrink it; in some phases nothing balances, so that imbalance builds up.
  bool growing = true;
  bool balancing = true;
  int phase_end = 0;
  for (int op = 0; op < kOperations; ++op) {
    if (op == phase_end) {
      growing = !growing || model.size() < kUsers / 4;
      balancing = Draw(2) == 0;
      phase_end = op + 30 + Draw(300);
    }
    const int32_t scelta = Draw(100);
    const int32_t inserimenti = growing ? 60 : 10;  // then deletions up to 70
    SCOPED_TRACE("operation " + std::to_string(op) + ", draw " + std::to_string(scelta));
    if (scelta < inserimenti) {
      DoInserisci();
    } else if (scelta < 70) {
      DoDelete();
    } else if (scelta < 75) {
      DoSubstitute();
    } else if (scelta < 80 && balancing) {
      DoBalance();
    } else if (scelta < 85) {
      DoSimulaRekeying();
    } else if (scelta < 90 || !balancing) {
      DoRekeying();
    } else {
      DoUpdate();
    }
    CheckTree();
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(AllShapes, RandomSequences,
                         ::testing::Combine(::testing::Range(2, 7),
                                            ::testing::Range(1, 4)));

// Random shapes, far more uneven than membership changes alone make them:
// every balancing step keeps the invariants, never deepens the tree and
// lowers the number of leaves at the greatest depth, and Balance ends within
// the bound with the same leaves and the earlier marks still set.
class RandomShapes : public ::testing::TestWithParam<std::tuple<int32_t, int32_t>> {
 protected:
  int32_t maxfigli = std::get<0>(GetParam());
  int32_t sbilanciamento = std::get<1>(GetParam());
  std::mt19937 rng{static_cast<uint32_t>(7 + 100 * maxfigli + sbilanciamento)};
  int32_t next_leaf = 0;

  int32_t Draw(int32_t bound) { return static_cast<int32_t>(rng() % bound); }

  // The text of a random subtree whose root is at `depth`; marked only when
  // its parent is.
  std::string RandomText(int32_t depth, bool parent_marked) {
    std::string out = parent_marked && Draw(2) == 0 ? "*" : "";
    const bool marked = !out.empty();
    // Past 80 leaves every further node is a leaf: the first subtrees are the
    // deep ones.  Binary trees need fewer leaves to grow deep.
    const int32_t leaf_odds = maxfigli == 2 ? 3 : 2;
    if (depth > 1 && (depth == 8 || next_leaf >= 80 || Draw(leaf_odds) == 0)) {
      return out + "[" + std::to_string(next_leaf++) + ",0]";
    }
    const int32_t children = depth == 1 ? Draw(maxfigli + 1) : 2 + Draw(maxfigli - 1);
    out += "(";
    for (int32_t k = 0; k < children; ++k) out.append(" ").append(RandomText(depth + 1, marked));
    return out + ")";
  }

  static std::vector<albero*> Nodes(albero* radice) {
    std::vector<albero*> nodi;
    CollectNodes(radice, nodi);
    return nodi;
  }
  static std::set<std::pair<int32_t, int32_t>> Pairs(albero* radice) {
    std::set<std::pair<int32_t, int32_t>> out;
    for (albero* nodo : Nodes(radice)) {
      if (nodo->mysubset() != nullptr) out.insert({nodo->mysubset()->i, nodo->mysubset()->j});
    }
    return out;
  }
  static int32_t LeavesAtDepth(albero* radice, int32_t depth) {
    int32_t n = 0;
    for (albero* nodo : Nodes(radice)) {
      n += nodo->nfigli == 0 && nodo->parent != nullptr && DepthFromRoot(nodo) == depth;
    }
    return n;
  }
};

TEST_P(RandomShapes, BalanceStepsMakeProgressAndKeepInvariants) {
  for (int round = 0; round < 150; ++round) {
    next_leaf = 0;
    const std::string text = RandomText(1, true);
    SCOPED_TRACE(text);
    auto radice = BuildTree(text, maxfigli);
    const auto pairs = Pairs(radice.get());
    std::set<albero*> marked;
    for (albero* nodo : Nodes(radice.get())) {
      if (nodo->iscorrupted) marked.insert(nodo);
    }
    auto copia = BuildTree(text, maxfigli);
    ASSERT_EQ(Balance(copia.get(), sbilanciamento, maxfigli), 1);

    while (Imbalance(radice.get(), maxfigli) > sbilanciamento) {
      int32_t d = 0, fratelli = 0;
      MaxLeaf(radice.get(), &d, &fratelli);
      const int32_t deepest = LeavesAtDepth(radice.get(), d);
      ASSERT_EQ(SingleBalance(radice.get(), maxfigli), 1);
      std::string err;
      ASSERT_TRUE(VerifyTree(radice.get(), maxfigli, &err)) << err;
      int32_t d_after = 0;
      MaxLeaf(radice.get(), &d_after, &fratelli);
      ASSERT_LE(d_after, d);
      if (d_after == d) {
        ASSERT_LT(LeavesAtDepth(radice.get(), d), deepest);
      }
    }
    // Balance makes exactly these steps.
    EXPECT_EQ(Describe(copia.get()), Describe(radice.get()));
    EXPECT_EQ(Pairs(radice.get()), pairs);
    for (albero* nodo : Nodes(radice.get())) {
      if (marked.count(nodo)) {
        EXPECT_EQ(nodo->iscorrupted, 1);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllShapes, RandomShapes,
                         ::testing::Combine(::testing::Range(2, 7),
                                            ::testing::Range(1, 4)));

}  // namespace
