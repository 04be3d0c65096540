// The key tree engine against the plain model of tests/tree_reference.h: twin
// trees go through the same long random sequences of operations, one with
// each engine, and after every operation they must agree on every result, on
// the shape, slots, pairs, marks and keys, and on the users' key lists.
#include "tests/tree_reference.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "simulator/classiclkh.h"
#include "simulator/lkh.h"
#include "simulator/tree.h"
#include "simulator/tree_testutil.h"

namespace {

namespace ref = tree_reference;

void CollectNodes(albero* nodo, std::vector<albero*>& out) {
  out.push_back(nodo);
  for (int32_t s = 0; s < nodo->nfigli; ++s) CollectNodes(nodo->son(s), out);
}

std::vector<albero*> Nodes(albero* radice) {
  std::vector<albero*> out;
  CollectNodes(radice, out);
  return out;
}

// The slots leading from the root to `nodo`; {-1} for none.
std::vector<int32_t> PathOf(const albero* nodo) {
  if (nodo == nullptr) return {-1};
  std::vector<int32_t> path;
  for (; nodo->parent != nullptr; nodo = nodo->parent) {
    const albero* padre = nodo->parent;
    int32_t s = 0;
    while (padre->son(s) != nodo) ++s;
    path.insert(path.begin(), s);
  }
  return path;
}

// Empty when the two subtrees agree in shape, slots, pairs, marks and keys;
// otherwise where they first differ.
std::string Difference(const albero* a, const albero* b, const std::string& where) {
  if (a->nfigli != b->nfigli) return where + ": nfigli";
  if (a->iscorrupted != b->iscorrupted) return where + ": mark";
  if (a->key() != b->key()) return where + ": key";
  if ((a->mysubset() == nullptr) != (b->mysubset() == nullptr) ||
      (a->mysubset() != nullptr && !(*a->mysubset() == *b->mysubset()))) {
    return where + ": pair";
  }
  for (int32_t s = 0; s < a->nfigli; ++s) {
    std::string d =
        Difference(a->son(s), b->son(s), where + "/" + std::to_string(s));
    if (!d.empty()) return d;
  }
  return "";
}

void ExpectSameTree(albero* veloce, albero* modello, int32_t maxfigli) {
  std::string err;
  ASSERT_TRUE(VerifyTree(veloce, maxfigli, &err)) << err;
  ASSERT_EQ(Difference(veloce, modello, "root"), "")
      << tree_testutil::Describe(veloce) << "\nagainst\n"
      << tree_testutil::Describe(modello);
  ASSERT_EQ(NodesCreated(veloce), NodesCreated(modello));
}

void ExpectSameKeys(const UserArray& a, const UserArray& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t u = 0; u < a.size(); ++u) {
    const int32_t v = static_cast<int32_t>(u);
    const std::vector<chiave> ka = a.Keys(v);
    const std::vector<chiave> kb = b.Keys(v);
    ASSERT_EQ(ka.size(), kb.size()) << "user " << u;
    for (size_t p = 0; p < ka.size(); ++p) {
      ASSERT_EQ(ka[p], kb[p]) << "user " << u << ", entry " << p;
    }
  }
}

class TwinTrees : public ::testing::TestWithParam<std::tuple<int32_t, int32_t>> {
 protected:
  static constexpr int32_t kUsers = 64;  // SD tree: node ids 0..126, leaves 63..126
  static constexpr Sij kNeverCarried{-1, -1};

  int32_t maxfigli = std::get<0>(GetParam());
  int32_t sbilanciamento = std::get<1>(GetParam());
  std::mt19937 rng{static_cast<uint32_t>(31 * maxfigli + sbilanciamento)};
  RootPtr veloce;
  RootPtr modello;
  UserArray utenti_veloce = UserArray(kUsers);
  UserArray utenti_modello = UserArray(kUsers);
  std::vector<Sij> carried;  // the pairs the trees carry
  bool users_only = false;   // pairs (v, v) only, as in the Classic LKH tree

  int32_t Draw(int32_t bound) { return static_cast<int32_t>(rng() % bound); }

  bool Carried(const Sij& p) const {
    for (const Sij& q : carried) {
      if (q == p) return true;
    }
    return false;
  }
  // A pair no leaf carries: a user's leaf (v, v) or a subset (i, j).
  Sij AbsentPair() {
    for (;;) {
      const int32_t v = kUsers - 1 + Draw(kUsers);
      Sij p{v, v};
      if (!users_only && Draw(2) == 0) p = Sij{Draw(kUsers - 1), Draw(2 * kUsers - 1)};
      if (p.i < kUsers - 1 && p.i == p.j) continue;  // (v, v) names a user's leaf
      if (!Carried(p)) return p;
    }
  }
  // A carried pair: the leftmost leaf's (deleting it again and again opens a
  // shallow place beside deep leaves), or any.
  Sij PresentPair() {
    if (Draw(3) == 0) {
      albero* nodo = veloce.get();
      while (nodo->nfigli > 0) nodo = nodo->son(0);
      return *nodo->mysubset();
    }
    return carried[Draw(static_cast<int32_t>(carried.size()))];
  }
  void Forget(const Sij& p) {
    for (size_t k = 0; k < carried.size(); ++k) {
      if (carried[k] == p) {
        carried.erase(carried.begin() + k);
        return;
      }
    }
  }

  // The same node in both trees, drawn among all nodes.
  std::pair<albero*, albero*> SomeNode() {
    const std::vector<albero*> a = Nodes(veloce.get());
    const std::vector<albero*> b = Nodes(modello.get());
    const size_t k = Draw(static_cast<int32_t>(a.size()));
    return {a[k], b[k]};
  }

  // Room for one more pair: every user has a leaf, or the trees are big enough.
  bool Full() const {
    return static_cast<int32_t>(carried.size()) >= (users_only ? kUsers : 3 * kUsers);
  }

  void Insert() {
    if (Full()) return;
    const Sij p = AbsentPair();
    ASSERT_EQ(Inserisci(veloce.get(), p, maxfigli), 1);
    ASSERT_EQ(ref::Inserisci(modello.get(), p, maxfigli), 1);
    carried.push_back(p);
  }
  void Remove() {
    const Sij p = carried.empty() || Draw(10) == 0 ? kNeverCarried : PresentPair();
    const int esito = ref::Delete(modello.get(), p);
    ASSERT_EQ(Delete(veloce.get(), p), esito);
    if (esito == 1) Forget(p);
  }
  void Replace() {
    if (Full()) return;
    const Sij vecchio = carried.empty() || Draw(10) == 0 ? kNeverCarried : PresentPair();
    const Sij nuovo = AbsentPair();
    const int esito = ref::Substitute(modello.get(), vecchio, nuovo);
    ASSERT_EQ(Substitute(veloce.get(), vecchio, nuovo), esito);
    if (esito == 1) {
      Forget(vecchio);
      carried.push_back(nuovo);
    }
  }
  void Searches() {
    auto [a, b] = SomeNode();
    int32_t la = -5, lb = -5, fa = -5, fb = -5;
    EXPECT_EQ(PathOf(LastLeaf(a, &la, maxfigli)),
              PathOf(ref::LastLeaf(b, &lb, maxfigli)));
    EXPECT_EQ(la, lb);
    EXPECT_EQ(PathOf(MaxLeaf(a, &la, &fa)), PathOf(ref::MaxLeaf(b, &lb, &fb)));
    EXPECT_EQ(la, lb);
    EXPECT_EQ(fa, fb);
    for (int32_t livello = 0; livello <= la + 1; ++livello) {
      SCOPED_TRACE("BestJoin at level " + std::to_string(livello));
      EXPECT_EQ(PathOf(BestJoin(a, livello, maxfigli)),
                PathOf(ref::BestJoin(b, livello, maxfigli)));
    }
    EXPECT_EQ(Leafs(a), ref::Leafs(b));
  }
  void Mark() {
    auto [a, b] = SomeNode();
    Corrompi(a);
    ref::Corrompi(b);
  }
  void Unmark() {
    auto [a, b] = SomeNode();
    Ripristina(a);
    ref::Ripristina(b);
  }
  void Count() {
    EXPECT_EQ(SimulaRekeying(veloce.get(), utenti_veloce, kUsers, 0),
              ref::SimulaRekeying(modello.get()));
  }
  void Rebalance() {
    int32_t l = 0, d = 0, fratelli = 0;
    ref::LastLeaf(modello.get(), &l, maxfigli);
    ref::MaxLeaf(modello.get(), &d, &fratelli);
    if (d - l >= 2 && Draw(2) == 0) {
      ASSERT_EQ(SingleBalance(veloce.get(), maxfigli), 1);
      ASSERT_EQ(ref::SingleBalance(modello.get(), maxfigli), 1);
    } else {
      ASSERT_EQ(Balance(veloce.get(), sbilanciamento, maxfigli), 1);
      ASSERT_EQ(ref::Balance(modello.get(), sbilanciamento, maxfigli), 1);
    }
  }
  void Rekey() {
    EXPECT_EQ(Rekeying(veloce.get(), utenti_veloce, kUsers, 0),
              ref::Rekeying(modello.get(), utenti_modello, kUsers, 0));
    ExpectSameKeys(utenti_veloce, utenti_modello);
  }
  // An update as the schemes run it.
  void Update() {
    Count();
    Rebalance();
    Rekey();
  }

  // Phases that mostly grow the trees alternate with phases that mostly
  // shrink them; in some nothing balances, so that imbalance builds up.
  void Run(int operations) {
    bool growing = true;
    bool balancing = true;
    int phase_end = 0;
    for (int op = 0; op < operations; ++op) {
      if (op == phase_end) {
        growing = !growing || carried.size() < 8;
        balancing = Draw(2) == 0;
        phase_end = op + 20 + Draw(150);
      }
      const int32_t scelta = Draw(100);
      SCOPED_TRACE("operation " + std::to_string(op) + ", draw " +
                   std::to_string(scelta));
      if (scelta < (growing ? 45 : 10)) {
        Insert();
      } else if (scelta < 55) {
        Remove();
      } else if (scelta < 62) {
        Replace();
      } else if (scelta < 72) {
        Searches();
      } else if (scelta < 77) {
        Mark();
      } else if (scelta < 79) {
        Unmark();
      } else if (scelta < 85) {
        Count();
      } else if (scelta < 90 && balancing) {
        Rebalance();
      } else if (scelta < 95 || !balancing) {
        Rekey();
      } else {
        Update();
      }
      ExpectSameTree(veloce.get(), modello.get(), maxfigli);
      if (HasFailure()) return;
    }
  }
};

TEST_P(TwinTrees, SubsetTreesAgreeOnEveryOperation) {
  veloce = MakeRoot(maxfigli, kHsdRootKey);
  modello = MakeRoot(maxfigli, kHsdRootKey);
  Run(1500);
}

TEST_P(TwinTrees, UserTreesBuiltAtStartAgreeThroughJoinsAndRevocations) {
  users_only = true;
  const int32_t membri = 20 + Draw(kUsers - 20);
  lkh descrittore;
  UserArray utenti(kUsers);
  ASSERT_EQ(InitClassicLkh(&descrittore, kUsers - 1, membri, maxfigli, sbilanciamento,
                           utenti, stdout),
            1);
  veloce = std::move(descrittore.root);
  modello = ref::ClassicTree(kUsers - 1, membri, maxfigli);
  ExpectSameTree(veloce.get(), modello.get(), maxfigli);
  for (int32_t v = kUsers - 1; v < kUsers - 1 + membri; ++v) carried.push_back(Sij{v, v});
  Run(1500);
}

INSTANTIATE_TEST_SUITE_P(AllShapes, TwinTrees,
                         ::testing::Combine(::testing::Range(2, 7),
                                            ::testing::Range(1, 4)));

// InitClassicLkh builds the tree that inserting the users one by one, and
// clearing every mark after each, builds.
TEST(InitClassicLkh, SameTreeAsInsertingAndClearingEachUser) {
  for (int32_t maxfigli = 2; maxfigli <= 6; ++maxfigli) {
    // Every level full (d^k users) or cut short anywhere in its passes.
    for (int32_t membri : {1, 2, 3, 4, 5, 8, 9, 13, 25, 27, 64, 81, 100, 125, 243, 500}) {
      SCOPED_TRACE(std::to_string(maxfigli) + " children, " + std::to_string(membri) +
                   " users");
      const int32_t foglie = 512;
      lkh descrittore;
      UserArray utenti(foglie);
      ASSERT_EQ(
          InitClassicLkh(&descrittore, foglie - 1, membri, maxfigli, 1, utenti, stdout),
          1);
      auto modello = ref::ClassicTree(foglie - 1, membri, maxfigli);
      ExpectSameTree(descrittore.root.get(), modello.get(), maxfigli);
    }
  }
}

}  // namespace
