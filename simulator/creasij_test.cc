#include "simulator/creasij.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "simulator/errore.h"
#include "simulator/steiner.h"
#include "tests/testutil.h"

namespace {

using testutil::Capture;

// An SD tree of `n` leaves with its revoked list, kept as the users' module
// keeps them: the excluded leaves numero_utenti..n-1 first, ascending, then
// the revoked users in the order given.
struct Users {
  sdtree tree;
  l_revocati list;
};

Users MakeUsers(int32_t n, int32_t numero_utenti, const std::vector<int32_t>& revoked) {
  Users users;
  users.tree.numerofoglie = n;
  users.tree.albero.Reset(n);
  users.tree.prossimo = numero_utenti;
  users.tree.esclusi = n - numero_utenti;
  auto revoke = [&](int32_t u) {
    users.tree.albero[u].revocato = 1;
    users.list.revocati.push_back(u + n - 1);
  };
  for (int32_t u = numero_utenti; u < n; ++u) revoke(u);
  for (int32_t u : revoked) revoke(u);
  users.tree.tot_revocati = static_cast<int32_t>(revoked.size());
  users.list.tot_revocati = static_cast<int32_t>(users.list.revocati.size());
  users.list.revocati.resize(n);  // room for every leaf, as the driver allocates it
  users.list.primo_hsd = users.list.primo_lkh = users.tree.esclusi;
  return users;
}

// `draws` distinct users out of 0..numero_utenti-1, in the order drawn.
std::vector<int32_t> Draw(std::mt19937& gen, int32_t numero_utenti, int32_t draws) {
  std::vector<int32_t> pool(numero_utenti);
  for (int32_t u = 0; u < numero_utenti; ++u) pool[u] = u;
  for (int32_t k = 0; k < draws; ++k) {
    std::swap(pool[k], pool[k + gen() % (numero_utenti - k)]);
  }
  pool.resize(draws);
  return pool;
}

std::vector<int32_t> Steiner(const Users& users) {
  return stainer_tree(users.tree.numerofoglie, users.list.revocati,
                      users.list.tot_revocati);
}

// The leaves below x found by walking down the leftmost and rightmost paths,
// independently of the arithmetic under test.
std::pair<int64_t, int64_t> ModelLeaves(int64_t x, int64_t n) {
  int64_t first = x;
  int64_t last = x;
  while (first < n - 1) {
    first = 2 * first + 1;
    last = 2 * last + 2;
  }
  return {first, last};
}

// The cover holds each enabled user exactly once and no revoked user; each
// subset excludes a proper descendant of its top node (but for S(0,0) of a
// one-user tree); at most 2r-1 subsets for r revoked leaves.
void ExpectSoundCover(const Users& users, const copertura& cover) {
  const int64_t n = users.tree.numerofoglie;
  std::vector<int> hits(n, 0);
  for (const sij& s : cover.elementi) {
    const auto [fi, li] = ModelLeaves(s.i, n);
    const auto [fj, lj] = ModelLeaves(s.j, n);
    if (n > 1) {
      EXPECT_TRUE(s.j > s.i && fi <= fj && lj <= li) << "S(" << s.i << "," << s.j << ")";
    }
    for (int64_t x = fi; x <= li; ++x) {
      if (x < fj || x > lj) ++hits[x - (n - 1)];
    }
  }
  for (int64_t u = 0; u < n; ++u) {
    const int expected = users.tree.albero[u].revocato ? 0 : 1;
    if (hits[u] != expected) {
      ADD_FAILURE() << "user " << u << " held " << hits[u] << " times";
      break;
    }
  }
  EXPECT_LE(cover.dimensione(), 2 * users.list.tot_revocati - 1);
}

// The check accepts the cover and rejects it with one subset dropped, one
// duplicated, or one swapped for a subset holding a revoked user.
void ExpectCheckSeesFaults(const Users& users, const copertura& cover, uint32_t pick,
                           std::FILE* sink) {
  EXPECT_EQ(controlla_copertura(cover, users.list, users.tree, sink), 0);
  if (cover.elementi.empty() || users.tree.numerofoglie < 2) return;
  const size_t k = pick % cover.elementi.size();

  copertura dropped = cover;
  dropped.elementi.erase(dropped.elementi.begin() + k);
  EXPECT_NE(controlla_copertura(dropped, users.list, users.tree, sink), 0)
      << "dropped " << k;

  copertura doubled = cover;
  doubled.elementi.insert(doubled.elementi.begin() + k, cover.elementi[k]);
  EXPECT_NE(controlla_copertura(doubled, users.list, users.tree, sink), 0)
      << "doubled " << k;

  // S(parent(w), sibling(w)) holds the revoked leaf w alone.
  const int32_t w = users.list.revocati[0];
  const int32_t sibling = w % 2 == 1 ? w + 1 : w - 1;
  copertura swapped = cover;
  swapped.elementi[k] = sij{(w - 1) / 2, sibling};
  EXPECT_NE(controlla_copertura(swapped, users.list, users.tree, sink), 0)
      << "swapped " << k;
}

class NullSink {
 public:
  NullSink() : file_(std::fopen("/dev/null", "w")) {}
  ~NullSink() { std::fclose(file_); }
  NullSink(const NullSink&) = delete;
  NullSink& operator=(const NullSink&) = delete;
  std::FILE* file() { return file_; }

 private:
  std::FILE* file_;
};

TEST(Cover, WorkedExamples) {
  struct Case {
    const char* name;
    int32_t n;
    int32_t numero_utenti;
    std::vector<int32_t> revoked;  // user numbers, in drawing order
    std::vector<int32_t> steiner;
    std::vector<sij> cover;
  };
  std::vector<int32_t> all_users;
  std::vector<int32_t> all_nodes;
  for (int32_t u = 0; u < 16; ++u) all_users.push_back(u);
  for (int32_t x = 0; x <= 30; ++x) all_nodes.push_back(x);
  const Case cases[] = {
      {"one revoked", 16, 16, {3}, {0, 1, 3, 8, 18}, {{0, 18}}},
      {"two siblings", 16, 16, {1, 0}, {0, 1, 3, 7, 15, 16}, {{0, 7}}},
      {"first and last",
       16,
       16,
       {0, 15},
       {0, 1, 2, 3, 6, 7, 14, 15, 30},
       {{1, 15}, {2, 30}}},
      {"2 5 9",
       16,
       16,
       {9, 2, 5},
       {0, 1, 2, 3, 4, 5, 8, 9, 11, 17, 20, 24},
       {{3, 17}, {4, 20}, {2, 24}}},
      {"a whole subtree",
       16,
       16,
       {4, 5, 6, 7},
       {0, 1, 4, 9, 10, 19, 20, 21, 22},
       {{0, 4}}},
      {"1 6 7 12",
       16,
       16,
       {12, 1, 7, 6},
       {0, 1, 2, 3, 4, 6, 7, 10, 13, 16, 21, 22, 27},
       {{3, 16}, {4, 10}, {2, 27}}},
      {"left cherry first, though the right one is deeper",
       16,
       16,
       {14, 12, 7, 0},
       {0, 1, 2, 3, 4, 6, 7, 10, 13, 14, 15, 22, 27, 29},
       {{3, 15}, {4, 22}, {13, 27}, {14, 29}, {2, 6}}},
      {"all revoked", 16, 16, all_users, all_nodes, {}},
      {"12 users, user 0 revoked",
       16,
       12,
       {0},
       {0, 1, 2, 3, 6, 7, 13, 14, 15, 27, 28, 29, 30},
       {{1, 15}, {2, 6}}},
      {"one-user tree", 1, 1, {0}, {0}, {{0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Users users = MakeUsers(c.n, c.numero_utenti, c.revoked);
    EXPECT_EQ(Steiner(users), c.steiner);
    copertura cover;
    EXPECT_EQ(calcolasij(users.tree, cover, users.list),
              static_cast<int32_t>(c.cover.size()));
    EXPECT_EQ(cover.elementi, c.cover);
    Capture out;
    EXPECT_EQ(controlla_copertura(cover, users.list, users.tree, out.file()), 0);
    EXPECT_EQ(out.str(), "");
  }
}

// The steps of the 2, 5, 9 example one by one: the first cherry is node 1
// with leaves 17 and 20; after its collapse the root is the cherry, with
// leaves 1 and 24.
TEST(Cover, StepsOfOneConstruction) {
  std::vector<int32_t> arr = Steiner(MakeUsers(16, 16, {2, 5, 9}));
  int32_t v = 0;
  EXPECT_GT(trova2albero(0, arr, v), 1);
  EXPECT_EQ(v, 1);
  int32_t i = 0;
  int32_t j = 0;
  fogliediv(1, arr, i, j);
  EXPECT_EQ(i, 17);
  EXPECT_EQ(j, 20);

  std::vector<int32_t> marked = arr;
  marcanodi(marked, 4);
  marcanodi(marked, 3);
  EXPECT_EQ(marked, (std::vector<int32_t>{0, 1, 2, -1, -1, 5, -1, -1, 11, -1, -1, 24}));

  EXPECT_EQ(eliminanodi(arr, 1), 6);
  EXPECT_EQ(arr, (std::vector<int32_t>{0, 1, 2, 5, 11, 24}));
  v = 0;
  EXPECT_GT(trova2albero(0, arr, v), 1);
  EXPECT_EQ(v, 0);
  fogliediv(0, arr, i, j);
  EXPECT_EQ(i, 1);
  EXPECT_EQ(j, 24);
  EXPECT_EQ(eliminanodi(arr, 0), 1);

  // A single path has no cherry.
  std::vector<int32_t> path = Steiner(MakeUsers(16, 16, {3}));
  v = 0;
  EXPECT_EQ(trova2albero(0, path, v), 1);
  EXPECT_EQ(v, 0);

  // Fewer than two ids add nothing to what the cover holds.
  copertura cover;
  cover.elementi = {{1, 2}};
  std::vector<int32_t> root = {0};
  EXPECT_EQ(creasij(root, cover), 1);
  EXPECT_EQ(cover.elementi, (std::vector<sij>{{1, 2}}));
}

TEST(Cover, EveryRevokedSetOfSmallTrees) {
  NullSink sink;
  for (int32_t n = 1; n <= 16; n *= 2) {
    for (uint32_t mask = 1; mask < (1u << n); ++mask) {
      std::vector<int32_t> revoked;
      for (int32_t u = 0; u < n; ++u) {
        if (mask & (1u << u)) revoked.push_back(u);
      }
      const Users users = MakeUsers(n, n, revoked);
      copertura cover;
      calcolasij(users.tree, cover, users.list);
      SCOPED_TRACE(testing::Message() << "n=" << n << " mask=" << mask);
      ExpectSoundCover(users, cover);
      ExpectCheckSeesFaults(users, cover, mask, sink.file());
      if (HasFailure()) return;
    }
  }
}

TEST(Cover, RandomRevokedSetsWithExcludedLeaves) {
  NullSink sink;
  std::mt19937 gen(20240601);
  struct Size {
    int32_t n;
    int runs;
  };
  for (const Size size : {Size{64, 300}, Size{1024, 100}, Size{1 << 16, 20}}) {
    for (int run = 0; run < size.runs; ++run) {
      // Up to 255 excluded leaves at the top, then up to 300 users drawn.
      const int32_t excluded = static_cast<int32_t>(gen() % std::min(size.n, 256));
      const int32_t numero_utenti = size.n - excluded;
      int32_t draws = static_cast<int32_t>(gen() % (std::min(numero_utenti, 300) + 1));
      if (excluded == 0 && draws == 0) draws = 1;
      const Users users = MakeUsers(size.n, numero_utenti, Draw(gen, numero_utenti, draws));
      copertura cover;
      calcolasij(users.tree, cover, users.list);
      SCOPED_TRACE(testing::Message() << "n=" << size.n << " run=" << run);
      ExpectSoundCover(users, cover);
      ExpectCheckSeesFaults(users, cover, gen(), sink.file());
      if (HasFailure()) return;
    }
  }
}

// The subsets of `a` not in `b`, in the order of `a`.
std::vector<sij> Without(const std::vector<sij>& a, const std::vector<sij>& b) {
  std::vector<sij> rest;
  for (const sij& s : a) {
    if (std::find(b.begin(), b.end(), s) == b.end()) rest.push_back(s);
  }
  return rest;
}

// Rounds of random batches (mostly small, a few past kMaxAddedLeaves) and
// joins of excluded leaves, as a run makes them: after each batch the cover
// kept and extended since the last join equals the one built afresh, lists
// its subsets in ascending CoverRank, and the change names exactly the
// subsets that came and left, and their places.
TEST(Cover, ExtendedCoverEqualsTheCoverBuiltAfresh) {
  std::mt19937 gen(31);
  for (int32_t n : {2, 4, 16, 64, 1024, 4096}) {
    for (int run = 0; run < (n < 1024 ? 8 : 2); ++run) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " run=" << run);
      Users users = MakeUsers(n, n - static_cast<int32_t>(gen() % (n / 2 + 1)), {});
      RebuildEnabledUsers(users.tree);
      copertura kept;
      int32_t kept_entries = -1;
      while (users.tree.enabled_users.count() > 0) {
        if (users.tree.esclusi > 0 && gen() % 6 == 0) {
          // A join: the first excluded leaves become users; the list drops them.
          const int32_t m = 1 + static_cast<int32_t>(gen() % users.tree.esclusi);
          for (int32_t u = users.tree.prossimo; u < users.tree.prossimo + m; ++u) {
            users.tree.albero[u].revocato = 0;
            users.tree.enabled_users.Set(u, true);
          }
          auto& ids = users.list.revocati;
          users.list.tot_revocati -= m;
          std::copy(ids.begin() + m, ids.begin() + m + users.list.tot_revocati, ids.begin());
          users.tree.esclusi -= m;
          users.tree.prossimo += m;
          kept_entries = -1;
          continue;
        }
        const int32_t sizes[] = {1, 1, 1, 2, 3, 8, 64, 65};
        const int32_t batch =
            std::min(sizes[gen() % std::size(sizes)], users.tree.enabled_users.count());
        for (int32_t k = 0; k < batch; ++k) {
          const int32_t id = users.tree.enabled_users.Select(static_cast<int32_t>(
                                 gen() % users.tree.enabled_users.count())) +
                             n - 1;
          users.tree.albero[id - n + 1].revocato = 1;
          users.tree.enabled_users.Set(id - n + 1, false);
          users.list.revocati[users.list.tot_revocati++] = id;
        }
        if (users.list.tot_revocati == 0) continue;
        copertura fresh;
        calcolasij(users.tree, fresh, users.list);
        for (size_t k = 1; k < fresh.elementi.size(); ++k) {
          ASSERT_LT(CoverRank(fresh.elementi[k - 1].i), CoverRank(fresh.elementi[k].i));
        }
        if (kept_entries >= 0) {
          const std::vector<sij> old = kept.elementi;
          CoverChange change;
          const bool extended = ExtendCover(
              users.tree,
              std::span<const int32_t>(users.list.revocati.data() + kept_entries,
                                       static_cast<size_t>(users.list.tot_revocati -
                                                           kept_entries)),
              kept, change);
          ASSERT_EQ(extended, batch <= static_cast<int32_t>(kMaxAddedLeaves) && !old.empty());
          if (extended) {
            ASSERT_EQ(kept.elementi, fresh.elementi);
            ASSERT_EQ(change.came, Without(fresh.elementi, old));
            ASSERT_EQ(change.left, Without(old, fresh.elementi));
            // Where they were and go in the old cover, which the subset
            // line's splicing reads.
            ASSERT_EQ(change.left_at.size(), change.left.size());
            for (size_t t = 0; t < change.left.size(); ++t) {
              ASSERT_EQ(old[change.left_at[t]], change.left[t]);
            }
            ASSERT_EQ(change.came_at.size(), change.came.size());
            for (size_t t = 0; t < change.came.size(); ++t) {
              const uint64_t rank = CoverRank(change.came[t].i);
              ASSERT_EQ(change.came_at[t],
                        static_cast<size_t>(std::count_if(
                            old.begin(), old.end(),
                            [rank](const sij& o) { return CoverRank(o.i) < rank; })));
            }
          } else {
            ASSERT_EQ(kept.elementi, old);
          }
        }
        kept = fresh;
        kept_entries = users.list.tot_revocati;
      }
    }
  }
}

TEST(Cover, ExtendingACoverOfOtherUsersLeavesItAlone) {
  // User 0 of 8 revoked: the cover is S(0,7).  Told it is S(0,8) instead,
  // adding user 1 finds no S(0,7) to split.
  Users users = MakeUsers(8, 8, {0, 1});
  RebuildEnabledUsers(users.tree);
  copertura cover;
  cover.elementi = {sij{0, 8}};
  CoverChange change;
  const int32_t added[] = {8};
  EXPECT_FALSE(ExtendCover(users.tree, added, cover, change));
  EXPECT_EQ(cover.elementi, (std::vector<sij>{sij{0, 8}}));
  cover.elementi = {sij{0, 7}};
  ASSERT_TRUE(ExtendCover(users.tree, added, cover, change));
  EXPECT_EQ(cover.elementi, (std::vector<sij>{sij{0, 3}}));
  EXPECT_EQ(change.came, (std::vector<sij>{sij{0, 3}}));
  EXPECT_EQ(change.left, (std::vector<sij>{sij{0, 7}}));
}

// The cover built the way the construction is described: the Steiner list,
// then the leftmost cherry found from the root and collapsed, again and again.
copertura CoverCherryByCherry(const Users& users) {
  std::vector<int32_t> arr = Steiner(users);
  copertura cover;
  if (arr.size() == 1) {
    cover.elementi.push_back(sij{0, arr[0]});
  } else {
    creasij(arr, cover);
  }
  return cover;
}

// What the check returns and prints, for comparing its two ways.
std::pair<int, std::string> CheckResult(int (*check)(const copertura&, const l_revocati&,
                                                     const sdtree&, std::FILE*),
                                        const Users& users, const copertura& cover) {
  Capture out;
  const int result = check(cover, users.list, users.tree, out.file());
  return {result, out.str()};
}

TEST(Cover, AgreesWithTheCherryByCherryConstructionAndTheLongCheck) {
  std::mt19937 gen(77);
  for (int run = 0; run < 450; ++run) {
    const int32_t n = int32_t{1} << (gen() % 12);  // 1 to 2048 leaves
    const int32_t excluded = static_cast<int32_t>(gen() % n);
    const int32_t numero_utenti = n - excluded;
    // Few revoked users, about half of them, or all but a few.
    const int32_t most = numero_utenti - static_cast<int32_t>(gen() % 3);
    const int32_t limits[] = {std::min(numero_utenti, 12), numero_utenti / 2,
                              std::max(0, most)};
    int32_t draws = static_cast<int32_t>(gen() % (limits[run % 3] + 1));
    if (excluded == 0 && draws == 0) draws = 1;
    const Users users = MakeUsers(n, numero_utenti, Draw(gen, numero_utenti, draws));
    SCOPED_TRACE(testing::Message() << "n=" << n << " run=" << run);
    copertura cover;
    calcolasij(users.tree, cover, users.list);
    ASSERT_EQ(cover.elementi, CoverCherryByCherry(users).elementi);

    // The right cover and faulty ones: a subset dropped, doubled, replaced by
    // a random one, or a random subset added.
    std::vector<copertura> candidates(5, cover);
    if (!cover.elementi.empty()) {
      const size_t k = gen() % cover.elementi.size();
      candidates[1].elementi.erase(candidates[1].elementi.begin() + k);
      candidates[2].elementi.push_back(cover.elementi[k]);
      const int32_t i = static_cast<int32_t>(gen() % (2 * n - 1));
      const int32_t j = static_cast<int32_t>(gen() % (2 * n - 1));
      candidates[3].elementi[k] = sij{std::min(i, j), std::max(i, j)};
    }
    if (n > 1) {
      const int32_t inner = static_cast<int32_t>(gen() % (n - 1));
      candidates[4].elementi.push_back(sij{inner, 2 * inner + 1});
    }
    for (const copertura& candidate : candidates) {
      ASSERT_EQ(CheckResult(controlla_copertura, users, candidate),
                CheckResult(CheckCoverByExpansion, users, candidate));
    }
  }
}

TEST(Cover, LaterSmallerCoverLeavesNoStaleSubset) {
  const Users many = MakeUsers(16, 16, {1, 6, 7, 12});
  const Users one = MakeUsers(16, 16, {3});
  copertura cover;
  ASSERT_EQ(calcolasij(many.tree, cover, many.list), 3);
  const sij* storage = cover.elementi.data();
  EXPECT_EQ(calcolasij(one.tree, cover, one.list), 1);
  EXPECT_EQ(cover.dimensione(), 1);
  EXPECT_EQ(cover.elementi, (std::vector<sij>{{0, 18}}));
  EXPECT_EQ(cover.elementi.data(), storage);  // the array is reused
  NullSink sink;
  EXPECT_EQ(controlla_copertura(cover, one.list, one.tree, sink.file()), 0);
}

TEST(Cover, EmptyRevokedListEndsTheRun) {
  const Users users = MakeUsers(16, 16, {});
  copertura cover;
  cover.elementi = {{1, 15}};
  try {
    calcolasij(users.tree, cover, users.list);
    FAIL() << "no FatalError";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), "STEINER E' VUOTO\n");
    EXPECT_EQ(e.status(), kExitFatal);
  }
  EXPECT_EQ(cover.elementi, (std::vector<sij>{{1, 15}}));
  EXPECT_TRUE(stainer_tree(16, users.list.revocati, 0).empty());
}

// The largest tree accepted: ids near 2^31 and children of the last leaf
// past it.  Only the size of the tree is read, not its users.
TEST(Cover, LargestTree) {
  sdtree tree;
  tree.numerofoglie = 1 << 30;
  const int32_t last_leaf = INT32_MAX - 1;  // 2^31 - 2
  const int32_t first_leaf = (1 << 30) - 1;
  l_revocati list;
  list.revocati = {last_leaf, first_leaf};
  list.tot_revocati = 2;
  const std::vector<int32_t> steiner = stainer_tree(tree.numerofoglie, list.revocati, 2);
  ASSERT_EQ(steiner.size(), 61u);  // two paths of 31 ids sharing the root
  EXPECT_EQ(steiner.front(), 0);
  EXPECT_EQ(steiner.back(), last_leaf);
  copertura cover;
  EXPECT_EQ(calcolasij(tree, cover, list), 2);
  EXPECT_EQ(cover.elementi, (std::vector<sij>{{1, first_leaf}, {2, last_leaf}}));
}

TEST(LeafRanges, DepthAndLeavesAtTheTopOfTheRange) {
  for (int d = 0; d <= 30; ++d) {
    SCOPED_TRACE(d);
    EXPECT_EQ(NodeDepth((int64_t{1} << d) - 1), d);
    EXPECT_EQ(NodeDepth((int64_t{1} << (d + 1)) - 2), d);  // last node of the level
  }
  struct Case {
    int32_t n;
    int64_t node;
    int64_t first;
    int64_t last;
  };
  const int64_t m21 = int64_t{1} << 21;
  const int64_t m30 = int64_t{1} << 30;
  const Case cases[] = {
      {1, 0, 0, 0},
      {16, 0, 15, 30},
      {16, 4, 19, 22},
      {16, 18, 18, 18},
      {1 << 21, m21 - 2, 2 * m21 - 3, 2 * m21 - 2},
      {1 << 21, 0, m21 - 1, 2 * m21 - 2},
      {1 << 30, 0, m30 - 1, 2 * m30 - 2},
      {1 << 30, 2, m30 - 1 + m30 / 2, 2 * m30 - 2},
      {1 << 30, m30 - 2, 2 * m30 - 3, 2 * m30 - 2},
      {1 << 30, 2 * m30 - 2, 2 * m30 - 2, 2 * m30 - 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " node=" << c.node);
    const LeafRange r = LeavesBelow(c.node, c.n);
    EXPECT_EQ(r.first, c.first);
    EXPECT_EQ(r.last, c.last);
  }
}

// In a tree of 2^21 leaves the check expands S(0, 2^21-2), whose excluded
// node is the last of depth 20, over the last two leaves.
TEST(LeafRanges, CheckOfATreeOf2To21Leaves) {
  const int32_t n = 1 << 21;
  const Users users = MakeUsers(n, n - 2, {});
  copertura cover;
  ASSERT_EQ(calcolasij(users.tree, cover, users.list), 1);
  EXPECT_EQ(cover.elementi, (std::vector<sij>{{0, n - 2}}));
  NullSink sink;
  EXPECT_EQ(controlla_copertura(cover, users.list, users.tree, sink.file()), 0);
  cover.elementi = {{0, 2 * n - 2}};  // also holds the revoked leaf 2^22-3
  EXPECT_EQ(controlla_copertura(cover, users.list, users.tree, sink.file()), 1);
}

// Sixteen leaves with user 3 (node 18) revoked: 15 users to cover.
TEST(CoverCheck, Reports) {
  const Users users = MakeUsers(16, 16, {3});
  struct Case {
    const char* name;
    std::vector<sij> cover;
    int result;
    std::string report;
  };
  const Case cases[] = {
      {"right", {{0, 18}}, 0, ""},
      {"too big: stops at the first user too many",
       {{0, 18}, {1, 3}},
       1,
       "\tLa copertura trovata \xE8"
       " troppo grande\n"
       "\tnumeroabilitati vale: 15, ultimo: 16\n"
       "\tGli abilitati sono:\n"
       "\t15\t16\t17\t19\t20\t21\t22\t23\t24\t25\t26\t27\t28\t29\t30\t\n"},
      {"too few: unfilled entries print as 0",
       {{1, 18}},
       1,
       "\tLe coperture non coincidono: ultimo=7\t,n abilitati=15\n"
       "\tGli abilitati sono:\n"
       "\t15\t16\t17\t19\t20\t21\t22\t0\t0\t0\t0\t0\t0\t0\t0\t\n"},
      {"right count, a revoked user instead of an enabled one", {{0, 17}}, 1, ""},
      {"empty subset adds no user", {{0, 18}, {5, 5}}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    copertura cover;
    cover.elementi = c.cover;
    Capture out;
    EXPECT_EQ(controlla_copertura(cover, users.list, users.tree, out.file()), c.result);
    EXPECT_EQ(out.str(), c.report);
  }
}

TEST(CoverCheck, CoverSizeBoundAndOrdering) {
  EXPECT_EQ(NumeroSubset(5, 9, 2), 1);
  EXPECT_EQ(NumeroSubset(5, 10, 2), 0);
  EXPECT_EQ(NumeroSubset(0, 2, 1), 1);
  EXPECT_EQ(comparatore(-1, 0), -1);
  EXPECT_EQ(comparatore(7, 0), 1);
  EXPECT_EQ(comparatore(7, 7), 0);
  EXPECT_EQ(comparatore(INT32_MIN, INT32_MAX), -1);
}

}  // namespace
