/*
 * Runs the real simulator in temporary directories and compares what ReadRunResults returns with
 * the text of the result files. The first test rebuilds rounds and totals from the files by hand,
 * for one or both schemes. The second takes one good run as its original, damages one file at a
 * time in a copy of it, and looks for an expected phrase in the refusal. It then offers the
 * undamaged run under other configurations and another seed, so that files that are whole but
 * belong elsewhere are covered too.
 */
#include "campagna/results.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "campagna/sweep.h"
#include "tests/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::Lines;
using testutil::RunProgram;
using testutil::Slurp;
using testutil::TempDir;

// Only the first configuration of the expansion is returned, so callers pass options that stand
// for a single one.
Configuration Parse(const std::vector<std::string>& args) {
  std::string error;
  auto configurations = ExpandSweep(args, &error);
  EXPECT_TRUE(configurations) << error;
  return configurations->front();
}

// A run of the real simulator in `dir`.
void Simulate(const TempDir& dir, const Configuration& c, int seed) {
  std::vector<std::string> argv = {PROGETTO_BIN};
  for (const std::string& a : c.Arguments()) argv.push_back(a);
  // The seed is no part of the configuration's arguments: it is added here, just as ReadRunResults
  // takes it as a parameter of its own.
  argv.push_back("-s");
  argv.push_back(std::to_string(seed));
  // A failed ASSERT returns from this helper only, and needs it to return void; the calling test
  // goes on after it.
  ASSERT_EQ(RunProgram(argv, dir.path().string()).status, 0);
}

// A "-" means that the scheme had no count in that round. It becomes nullopt and not 0, so a round
// without an update stays distinct from an update that sent nothing.
std::optional<int64_t> Count(const std::string& line) {
  if (line == "-") return std::nullopt;
  return std::stoll(line);
}

// HSD re-keys every fourth revocation and LKH every second one, in rounds of
// two, over 20 users on 32 leaves: rounds where HSD is not due, cover figures
// on the rounds where it is.
TEST(ReadRunResults, RoundsAndTotalsAreThoseOfTheResultFiles) {
  // The second and third sets run one scheme alone, so the other scheme's figures must come back
  // as nullopt.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"-n", "20", "-rh", "4", "-rl", "2"},
                                             {"-n", "16", "-r", "3", "-a", "hsd"},
                                             {"-n", "16", "-a", "lkh", "-t", "7"},
                                             {"-n", "12", "-x", "1", "2", "-f", "4"}}) {
    const Configuration c = Parse(args);
    SCOPED_TRACE(c.Options());
    TempDir dir;
    Simulate(dir, c, 3);
    std::string reason;
    const auto results = ReadRunResults(dir.path(), c, 3, &reason, true);
    ASSERT_TRUE(results) << reason;

    const auto revoked = Lines(dir / "nrevocati.dat");
    ASSERT_EQ(results->rounds.size(), revoked.size());
    const bool hsd = c.a != Schemes::kLkh;
    const bool lkh = c.a != Schemes::kHsd;
    size_t update = 0;
    // In the order of the lines of totale.dat: HSD without and with balancing, then LKH likewise.
    int64_t sums[4] = {0, 0, 0, 0};
    for (size_t m = 0; m < revoked.size(); ++m) {
      const RoundRow& row = results->rounds[m];
      EXPECT_EQ(row.revoked, std::stoll(revoked[m]));
      if (hsd) {
        EXPECT_EQ(row.schemes[0].count, Count(Lines(dir / "hsd.dat")[m]));
        EXPECT_EQ(row.schemes[0].balanced, Count(Lines(dir / "bil_hsd.dat")[m]));
        if (row.schemes[0].count) {
          EXPECT_EQ(row.cover, Count(Lines(dir / "nsubset.dat")[update]));
          EXPECT_EQ(row.inserted, Count(Lines(dir / "ins.dat")[update]));
          EXPECT_EQ(row.deleted, Count(Lines(dir / "canc.dat")[update]));
          ++update;
        } else {
          EXPECT_EQ(row.cover, std::nullopt);
        }
        sums[0] += row.schemes[0].count.value_or(0);
        sums[1] += row.schemes[0].balanced.value_or(0);
      } else {
        EXPECT_EQ(row.schemes[0].count, std::nullopt);
        EXPECT_EQ(row.cover, std::nullopt);
      }
      if (lkh) {
        EXPECT_EQ(row.schemes[1].count, Count(Lines(dir / "lkh.dat")[m]));
        EXPECT_EQ(row.schemes[1].balanced, Count(Lines(dir / "bil_lkh.dat")[m]));
        sums[2] += row.schemes[1].count.value_or(0);
        sums[3] += row.schemes[1].balanced.value_or(0);
      } else {
        EXPECT_EQ(row.schemes[1].count, std::nullopt);
      }
    }
    const auto totale = Lines(dir / "totale.dat");
    // The text from the last space on is parsed, and stoll skips that space: a line ending in
    // "bilanciamento: 1" gives 1.
    auto total = [&](size_t line) {
      return std::stoll(totale[line].substr(totale[line].rfind(' ')));
    };
    if (hsd) {
      // Every cover line must have been matched with a round; a line left over would show here.
      EXPECT_EQ(update, Lines(dir / "nsubset.dat").size());
      // The total with balancing covers both kinds of message, so it equals the two sums together
      // and not the balanced column alone.
      EXPECT_EQ(sums[0] + sums[1], total(1));
    }
    EXPECT_EQ(results->totals.schemes[0].count,
              hsd ? std::optional<int64_t>(total(0)) : std::nullopt);
    EXPECT_EQ(results->totals.schemes[0].balanced,
              hsd ? std::optional<int64_t>(total(1)) : std::nullopt);
    EXPECT_EQ(results->totals.schemes[1].count,
              lkh ? std::optional<int64_t>(total(2)) : std::nullopt);
    EXPECT_EQ(results->totals.schemes[1].balanced,
              lkh ? std::optional<int64_t>(total(3)) : std::nullopt);
    if (lkh) {
      EXPECT_EQ(sums[2] + sums[3], total(3));
    }
  }
}

// Each way a run's files can be incomplete, damaged or another run's.
TEST(ReadRunResults, DamagedFilesAreRefusedNamingTheFile) {
  const Configuration c = Parse({"-n", "20", "-rh", "4", "-rl", "2"});
  TempDir original;
  Simulate(original, c, 5);

  auto replace_line = [](const std::string& text, size_t line, const std::string& with) {
    size_t start = 0;
    for (size_t i = 0; i < line; ++i) start = text.find('\n', start) + 1;
    return text.substr(0, start) + with + text.substr(text.find('\n', start));
  };
  const std::string hsd = Slurp(original / "hsd.dat");
  const std::string riassunto = Slurp(original / "riassunto.dat");
  const std::string totale = Slurp(original / "totale.dat");
  // The newlines before the first "-" give the 0-based index of the first round without an HSD
  // count. Writing "0" at that line of bil_hsd.dat makes the two files disagree.
  const size_t dash = static_cast<size_t>(
      std::count(hsd.begin(), hsd.begin() + static_cast<long>(hsd.find('-')), '\n'));
  // Row 2 of the summary with another HSD count (its third column).
  std::string row = Lines(original / "riassunto.dat")[1];
  // The third column starts after the second tab; the text up to the next tab is what gets
  // replaced.
  const size_t third = row.find('\t', row.find('\t') + 1) + 1;
  row.replace(third, row.find('\t', third) - third, "999");
  // Each reason is only a part of the expected message. Dropping the last byte of a file removes
  // its final newline, which is how truncation is imitated.
  const struct {
    const char* file;
    std::string content;  // empty: the file is removed
    const char* reason;
  } cases[] = {
      {"totale.dat", "", "the file totale.dat is missing"},
      {"riassunto.dat", "", "the file riassunto.dat is missing"},
      {"bil_lkh.dat", "", "the file bil_lkh.dat is missing"},
      {"hsd.dat", hsd.substr(0, hsd.size() - 1), "the file hsd.dat is truncated"},
      {"hsd.dat", hsd.substr(0, hsd.find('\n') + 1),
       "the file hsd.dat has 1 line instead of 10"},
      {"lkh.dat", replace_line(Slurp(original / "lkh.dat"), 2, "7x"),
       "line 3 of the file lkh.dat is not a count: \"7x\""},
      {"bil_hsd.dat", replace_line(Slurp(original / "bil_hsd.dat"), dash, "0"),
       "the files hsd.dat and bil_hsd.dat disagree on \"-\""},
      {"nsubset.dat", "1\n", "the file nsubset.dat has 1 line instead of 5"},
      {"totale.dat",
       replace_line(totale, 0, "HSD\tTotale messaggi senza bilanciamento: 1"),
       "is not the sum of the file hsd.dat"},
      {"totale.dat", replace_line(totale, 3, "LKH\tTotale messaggi con bilanciamento: 1"),
       "the total with balancing in totale.dat (1) is not that of the files lkh.dat and "
       "bil_lkh.dat"},
      {"totale.dat", replace_line(totale, 1, "HSD\tTotal: 3"),
       "line 2 of the file totale.dat is not in the expected format"},
      {"riassunto.dat", riassunto.substr(0, riassunto.size() - 1),
       "the file riassunto.dat is not the run's summary: its row 11 does not "
       "end where the files' lines do"},
      {"riassunto.dat", replace_line(riassunto, 1, row),
       "the file riassunto.dat is not the run's summary: its row 2 differs "
       "from hsd.dat"},
      {"nrevocati.dat", "", "the file nrevocati.dat is missing"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.file) + ": " + k.reason);
    TempDir dir;
    // Each case starts from a fresh copy, so that one damage cannot hide another.
    fs::copy(original.path(), dir.path(), fs::copy_options::recursive);
    // The file is removed first and written again only if there is content, so empty content
    // stands for a missing file, not for an empty one.
    fs::remove(dir / k.file);
    if (!k.content.empty()) std::ofstream(dir / k.file, std::ios::binary) << k.content;
    std::string reason;
    EXPECT_FALSE(ReadRunResults(dir.path(), c, 5, &reason));
    EXPECT_NE(reason.find(k.reason), std::string::npos) << reason;
  }
  // The whole files of another configuration are not this one's.
  std::string reason;
  // With -t 10 the revocations should stop at 22, while these files go on to 32: they agree with
  // each other but not with the configuration.
  EXPECT_FALSE(ReadRunResults(
      original.path(), Parse({"-n", "20", "-rh", "4", "-rl", "2", "-t", "10"}), 5, &reason));
  EXPECT_NE(reason.find("the file nrevocati.dat ends at 32 revoked instead of 22"),
            std::string::npos)
      << reason;
  EXPECT_FALSE(ReadRunResults(original.path(),
                              Parse({"-n", "20", "-r", "4", "-a", "lkh"}), 5, &reason));
  EXPECT_NE(reason.find("the file totale.dat gives messages to HSD"), std::string::npos)
      << reason;
  // The same original is accepted under its own configuration and seed, so the refusals above come
  // from what was changed.
  EXPECT_TRUE(ReadRunResults(original.path(), c, 5, &reason, true)) << reason;
  // Nor are they another seed's, another batch's or another fan-out's.
  const struct {
    Configuration configuration;
    int32_t seed;
    const char* reason;
  } others[] = {
      {c, 6, "revocati.dat, round 1: user "},
      {Parse({"-n", "20", "-rh", "4", "-rl", "1"}), 5,
       "revocati.dat, round 1: 2 users drawn, and -n 20 -rh 4 -rl 1 draws 1"},
      {Parse({"-n", "20", "-rh", "4", "-rl", "2", "-f", "4"}), 5, ", round 1: \""},
      {Parse({"-n", "20", "-rh", "4", "-rl", "2", "-p", "3"}), 5, ""},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.configuration.Options());
    // An empty expected reason marks a case that must be accepted; the search below then succeeds
    // whatever the message holds.
    const bool same_first_round = *other.reason == '\0';
    EXPECT_EQ(ReadRunResults(original.path(), other.configuration, other.seed, &reason,
                             true)
                  .has_value(),
              same_first_round);
    EXPECT_NE(reason.find(other.reason), std::string::npos) << reason;
  }
}

}  // namespace
