// The simulator against two results of the literature, on the seeded runs of
// scripts/validate (run k of every case draws with the seed kSeme + k, as
// `progetto ... -s kSeme+k` does):
//
//  - the subset-difference cover of r users revoked at random among N has at
//    most 2r - 1 subsets, and about 1.25 r on average when r is much smaller
//    than N;
//  - one batch of L random revocations in a full key tree of fan-out d takes,
//    on average, the number of re-keying messages given by the closed
//    formulas below.
//
// The runs are driven in-process through the steps of the simulator's first
// round -- crea_ambiente, initsd, revoca with the seeded source, then
// calcolasij, or the Classic LKH deletions and the count without balancing --
// so they measure exactly what line 1 of nsubset.dat and of lkh.dat holds in a
// real run; ValidationRuns compares the two on smaller groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "simulator/ambiente.h"
#include "simulator/casuale.h"
#include "simulator/classiclkh.h"
#include "simulator/creasij.h"
#include "simulator/lkh.h"
#include "simulator/steiner.h"
#include "simulator/tree.h"
#include "tests/testutil.h"

namespace {

// The first seed of scripts/validate.
constexpr int32_t kSeme = 1;

// ---- Statistics -----------------------------------------------------------

// P(|T| <= t) for Student's t with `df` degrees of freedom, by the finite
// series for integer df (Abramowitz and Stegun 26.7.3 and 26.7.4).
double StudentCentral(double t, int64_t df) {
  const double theta = std::atan(t / std::sqrt(static_cast<double>(df)));
  const double c2 = std::cos(theta) * std::cos(theta);
  double term = 1;
  double sum = 1;
  if (df % 2 == 0) {
    for (int64_t k = 2; k <= df - 2; k += 2) {
      term *= c2 * static_cast<double>(k - 1) / static_cast<double>(k);
      sum += term;
    }
    return std::sin(theta) * sum;
  }
  if (df == 1) return 2 * theta / M_PI;
  for (int64_t k = 3; k <= df - 2; k += 2) {
    term *= c2 * static_cast<double>(k - 1) / static_cast<double>(k);
    sum += term;
  }
  return 2 / M_PI * (theta + std::sin(theta) * std::cos(theta) * sum);
}

// The factor of the half-width of a two-sided 99% confidence interval: the
// 0.995 quantile of Student's t with `df` degrees of freedom.
double StudentQuantile995(int64_t df) {
  double lo = 0;
  double hi = 1000;
  for (int i = 0; i < 100; ++i) {
    const double mid = (lo + hi) / 2;
    (StudentCentral(mid, df) < 0.99 ? lo : hi) = mid;
  }
  return (lo + hi) / 2;
}

struct Interval {
  double mean = 0;
  double lo = 0;
  double hi = 0;
  // The expected values are computed in floating point: an interval of zero
  // width (every run gave the same count) must still contain its own value.
  bool Contains(double v) const { return v >= lo - 1e-9 && v <= hi + 1e-9; }
};

std::ostream& operator<<(std::ostream& os, const Interval& ci) {
  return os << ci.mean << " [" << ci.lo << ", " << ci.hi << "]";
}

// The mean of `values` with its 99% confidence interval (Student's t, n - 1
// degrees of freedom).  REQUIRES: at least two values.
Interval ConfidenceInterval99(const std::vector<int64_t>& values) {
  const double n = static_cast<double>(values.size());
  double sum = 0;
  for (int64_t v : values) sum += static_cast<double>(v);
  const double mean = sum / n;
  double squares = 0;
  for (int64_t v : values) {
    squares += (static_cast<double>(v) - mean) * (static_cast<double>(v) - mean);
  }
  const double half = StudentQuantile995(static_cast<int64_t>(values.size()) - 1) *
                      std::sqrt(squares / (n - 1) / n);
  return {mean, mean - half, mean + half};
}

// ---- The expected cost of one batch ----------------------------------------
//
// A full tree of fan-out d and height h has N = d^h users; a node at level l
// (the root is level 0) has N / d^l users below it.  A batch revokes L of the
// N users, drawn uniformly without replacement, so the chance that given
// users are or are not all among them is hypergeometric.

// The chance that none of m given users is revoked.
long double NoneRevoked(int64_t n, int64_t batch, int64_t m) {
  if (n - m < batch) return 0;
  long double p = 1;
  for (int64_t i = 0; i < batch; ++i) {
    p *= static_cast<long double>(n - m - i) / static_cast<long double>(n - i);
  }
  return p;
}

// The chance that all of m given users are revoked.
long double AllRevoked(int64_t n, int64_t batch, int64_t m) {
  if (m > batch) return 0;
  long double p = 1;
  for (int64_t i = 0; i < m; ++i) {
    p *= static_cast<long double>(batch - i) / static_cast<long double>(n - i);
  }
  return p;
}

int64_t Power(int64_t d, int h) {
  int64_t p = 1;
  while (h-- > 0) p *= d;
  return p;
}

// The published formulas.  For d >= 3 every node with a revoked user below
// renews its key and sends it to its d children, less one message for each
// revoked leaf:
//   E(N, L, d) = d * sum_l d^l (1 - P(no revoked user below a level-l node)) - L.
// For d = 2 a node left with one child merges into it, so a node sends its two
// messages only when both halves keep an enabled user:
//   E2(N, L) = 2 * sum_l 2^l (P(some revoked below) - 2 P(one half all revoked)
//                              + P(both halves all revoked)).
double PublishedFormula(int64_t n, int64_t batch, int64_t d, int h) {
  long double sum = 0;
  for (int l = 0; l < h; ++l) {
    const int64_t below = n / Power(d, l);
    const long double some = 1 - NoneRevoked(n, batch, below);
    if (d == 2) {
      sum += 2.0L * Power(2, l) *
             (some - 2 * AllRevoked(n, batch, below / 2) + AllRevoked(n, batch, below));
    } else {
      sum += static_cast<long double>(d) * Power(d, l) * some;
    }
  }
  return static_cast<double>(d == 2 ? sum : sum - batch);
}

// The expectation of what this key tree counts, for any d.  Delete merges
// every node other than the root that is left with one child into that child,
// for d >= 3 as for d = 2, and a child subtree whose users are all revoked
// leaves its parent's table.  So the count is the sum, over the nodes with a
// revoked user below and at least two children still holding an enabled user
// (the root: at least one), of the number of such children:
//   sum_l d^l (d P(some revoked below) - d P(a given child all revoked)
//              - [l > 0] d (P(d-1 given children all revoked)
//                           - P(all d children all revoked))).
// For d = 2 this is E2 (the root differs only when a half of all users is
// revoked); for d >= 3 it is E less the merges and the emptied inner
// subtrees that E leaves out, about 1.1 messages for d = 3, L = 256.
double EngineExpectation(int64_t n, int64_t batch, int64_t d, int h) {
  long double sum = 0;
  for (int l = 0; l < h; ++l) {
    const int64_t child = n / Power(d, l + 1);
    long double node = d * (1 - NoneRevoked(n, batch, d * child)) -
                       d * AllRevoked(n, batch, child);
    if (l > 0) {
      node -= d * (AllRevoked(n, batch, (d - 1) * child) - AllRevoked(n, batch, d * child));
    }
    sum += static_cast<long double>(Power(d, l)) * node;
  }
  return static_cast<double>(sum);
}

// ---- First rounds of seeded runs -------------------------------------------

// A run's state after start-up for the command line `args` (without -s), and
// its first round drawn for any seed: the draws are those of
// `progetto args -s seme`, which draws nothing before its first round.
class FirstRound {
 public:
  explicit FirstRound(std::vector<std::string> args) {
    args.insert(args.begin(), "progetto");
    testutil::Argv argv(std::move(args));
    ambiente_.alberosd = &alberosd_;
    crea_ambiente(argv.argc(), argv.argv(), &ambiente_);
    lista_revocati_.revocati.assign(static_cast<size_t>(alberosd_.numerofoglie), 0);
    initsd(alberosd_, lista_revocati_);
    esclusi_ = lista_revocati_.tot_revocati;
  }

  // Draws the first round of the run seeded `seme` and returns the node ids
  // drawn.  The previous draw is undone first, which leaves the SD tree as
  // initsd left it: no key has been delivered, so only the marks changed.
  std::vector<int32_t> Draw(int32_t seme) {
    for (int32_t k = esclusi_; k < lista_revocati_.tot_revocati; ++k) {
      const int32_t u = lista_revocati_.revocati[k] - alberosd_.numerofoglie + 1;
      alberosd_.albero[u].revocato = 0;
      alberosd_.enabled_users.Set(u, true);
    }
    lista_revocati_.tot_revocati = esclusi_;
    alberosd_.tot_revocati = 0;
    SeededRandom source(seme);
    revoca(ambiente_, lista_revocati_, source);
    return std::vector<int32_t>(lista_revocati_.revocati.begin() + esclusi_,
                                lista_revocati_.revocati.begin() + lista_revocati_.tot_revocati);
  }

  // The first cover of the run seeded `seme` (nsubset.dat, line 1).
  int64_t Cover(int32_t seme) {
    Draw(seme);
    return calcolasij(alberosd_, cover_, lista_revocati_);
  }

  const sdtree& alberosd() const { return alberosd_; }

 private:
  enviroment ambiente_;
  sdtree alberosd_;
  l_revocati lista_revocati_;
  copertura cover_;
  int32_t esclusi_ = 0;
};

// The Classic LKH tree of a run's start-up, built as InitClassicLkh builds it;
// each run deletes its first batch from a fresh start-up tree and counts the
// messages without balancing, as ClassicLkh does.  The start-up tree is built
// in one pass, so building it again costs less than bringing a used one back.
class FirstBatch {
 public:
  FirstBatch(const sdtree& alberosd, int32_t utenti, int32_t d)
      : numerofoglie_(alberosd.numerofoglie), utenti_(utenti), d_(d) {
    Build(&start_);
  }

  // The count without balancing after deleting the users `revocati` (node
  // ids) from the start-up tree.
  int64_t Count(const std::vector<int32_t>& revocati, const sdtree& alberosd) {
    lkh centrale;
    Build(&centrale);
    for (int32_t v : revocati) EXPECT_EQ(Delete(centrale.root.get(), Sij{v, v}), 1) << v;
    return SimulaRekeying(centrale.root.get(), alberosd.albero, alberosd.numerofoglie, 0);
  }

  const albero& start() const { return *start_.root; }

 private:
  void Build(lkh* centrale) const {
    UserArray utenticlkh(static_cast<size_t>(numerofoglie_));
    testutil::Capture out;
    ASSERT_EQ(InitClassicLkh(centrale, numerofoglie_ - 1, utenti_, d_, 1, utenticlkh,
                             out.file()),
              1);
  }

  int32_t numerofoglie_;
  int32_t utenti_;
  int32_t d_;
  lkh start_;
};

// Whether the tree below `nodo` is a full d-ary tree whose leaves all lie
// `levels` levels below it.
bool FullTree(const albero& nodo, int32_t d, int levels) {
  if (levels == 0) return nodo.nfigli == 0;
  if (nodo.nfigli != d) return false;
  for (int32_t s = 0; s < d; ++s) {
    if (!FullTree(*nodo.son(s), d, levels - 1)) return false;
  }
  return true;
}

class Validation : public testutil::InTempDir {
 protected:
  // revoca appends every draw to revocati.dat in the working directory.
  Validation() : InTempDir(testutil::MemoryFolder()) {}
};

// 30 runs for each r, as scripts/validate makes them.
TEST_F(Validation, CoverOfRandomRevocationsAmongAMillionUsers) {
  constexpr int kRuns = 30;
  for (int32_t r : {16, 64, 256, 1024}) {
    SCOPED_TRACE("r = " + std::to_string(r));
    FirstRound first({"-n", "1048576", "-t", std::to_string(r), "-r", std::to_string(r),
                      "-a", "hsd"});
    std::vector<int64_t> sizes;
    for (int32_t k = 0; k < kRuns; ++k) {
      sizes.push_back(first.Cover(kSeme + k));
      EXPECT_LE(sizes.back(), 2 * r - 1) << "seed " << kSeme + k;
    }
    if (r >= 256) {
      // The published average, 1.25 r (later analyses: 1.24 r to 1.25 r).
      const Interval ci = ConfidenceInterval99(sizes);
      EXPECT_GE(ci.mean / r, 1.20) << ci;
      EXPECT_LE(ci.mean / r, 1.30) << ci;
    }
  }
}

// 40 runs for each d and L, as scripts/validate makes them; N = d^h is the
// largest power of d not above 2^16.
TEST_F(Validation, FirstBatchOfClassicLkhCostsWhatTheFormulasGive) {
  constexpr int kRuns = 40;
  struct Tree {
    int32_t d;
    int h;
  };
  for (Tree tree : {Tree{2, 16}, Tree{3, 10}, Tree{4, 8}}) {
    const int32_t n = static_cast<int32_t>(Power(tree.d, tree.h));
    SCOPED_TRACE("d = " + std::to_string(tree.d));
    // The formulas hold for a full tree: N = d^h users, inserted one by one
    // at start-up, must fill every level.
    FirstRound start({"-n", std::to_string(n), "-f", std::to_string(tree.d)});
    FirstBatch batch(start.alberosd(), n, tree.d);
    ASSERT_TRUE(FullTree(batch.start(), tree.d, tree.h));
    for (int32_t lotto : {1, 16, 256}) {
      SCOPED_TRACE("L = " + std::to_string(lotto));
      // -t 1 would revoke every user: one revocation is the first batch of
      // a run of two.
      FirstRound first({"-n", std::to_string(n), "-f", std::to_string(tree.d), "-a", "lkh",
                        "-t", std::to_string(std::max(lotto, 2)), "-r",
                        std::to_string(lotto)});
      std::vector<int64_t> counts;
      for (int32_t k = 0; k < kRuns; ++k) {
        counts.push_back(batch.Count(first.Draw(kSeme + k), first.alberosd()));
      }
      const Interval ci = ConfidenceInterval99(counts);
      EXPECT_TRUE(ci.Contains(PublishedFormula(n, lotto, tree.d, tree.h)))
          << ci << " formula " << PublishedFormula(n, lotto, tree.d, tree.h);
      EXPECT_TRUE(ci.Contains(EngineExpectation(n, lotto, tree.d, tree.h)))
          << ci << " expectation " << EngineExpectation(n, lotto, tree.d, tree.h);
    }
  }
}

// The closed forms for one revocation: every level sends d messages, less
// the revoked leaf's; for d = 2 the leaf's parent merges into its sibling.
TEST(ValidationFormulas, OneRevocationCostsDhLessOne) {
  for (int64_t d : {3, 4, 5}) {
    for (int h : {1, 4, 8}) {
      EXPECT_NEAR(PublishedFormula(Power(d, h), 1, d, h), d * h - 1, 1e-9);
      EXPECT_NEAR(EngineExpectation(Power(d, h), 1, d, h), d * h - 1, 1e-9);
    }
  }
  for (int h : {2, 4, 16}) {
    EXPECT_NEAR(PublishedFormula(Power(2, h), 1, 2, h), 2 * (h - 1), 1e-9);
    EXPECT_NEAR(EngineExpectation(Power(2, h), 1, 2, h), 2 * (h - 1), 1e-9);
  }
  // The root is never merged: with two users, it keeps the one left and
  // sends it its new key.
  EXPECT_NEAR(EngineExpectation(2, 1, 2, 1), 1, 1e-9);
}

// The in-process first rounds measure what real runs write: line 1 of
// nsubset.dat and of lkh.dat, for consecutive seeds.  The imbalance -p cannot change the first
// batch's count: the start-up tree is never balanced, and the count is taken
// before balancing.
class ValidationRuns : public Validation {};

TEST_F(ValidationRuns, InProcessFirstRoundsMatchRealRuns) {
  testutil::TempDir runs;
  auto line1 = [&](std::vector<std::string> args, const char* file) {
    args.insert(args.begin(), PROGETTO_BIN);
    const testutil::RunResult run = testutil::RunProgram(args, runs.path().string());
    EXPECT_EQ(run.status, 0) << run.out;
    const std::vector<std::string> lines = testutil::Lines(runs / file);
    return lines.empty() ? int64_t{-1} : std::stoll(lines[0]);
  };
  FirstRound hsd({"-n", "4000", "-t", "64", "-r", "64", "-a", "hsd"});
  FirstRound lkh({"-n", "729", "-f", "3", "-t", "16", "-r", "16", "-a", "lkh"});
  FirstBatch batch(lkh.alberosd(), 729, 3);
  for (int32_t seme = 7; seme < 10; ++seme) {
    SCOPED_TRACE("seed " + std::to_string(seme));
    const std::string s = std::to_string(seme);
    EXPECT_EQ(hsd.Cover(seme),
              line1({"-n", "4000", "-t", "64", "-r", "64", "-a", "hsd", "-s", s},
                    "nsubset.dat"));
    EXPECT_EQ(batch.Count(lkh.Draw(seme), lkh.alberosd()),
              line1({"-n", "729", "-f", "3", "-t", "16", "-r", "16", "-a", "lkh", "-p",
                     "3", "-s", s},
                    "lkh.dat"));
  }
}

}  // namespace
