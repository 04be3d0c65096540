#include "simulator/main.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "simulator/ambiente.h"
#include "simulator/errore.h"
#include "simulator/riassunto.h"
#include "tests/testutil.h"

namespace {

const std::string kUsage = std::string("Uso del programma errato!\n") + kHelpText;

// strtol's reading of REKEY_THREADS, the model of ThreadsSetting.
int ThreadsByStrtol(const char* text, int processors) {
  if (text != nullptr) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && n >= 1) return n >= 2 ? 2 : 1;
  }
  return processors >= 2 ? 2 : 1;
}

TEST(ThreadsSetting, ReadsTheSettingAsStrtol) {
  const struct {
    const char* text;
    int one_processor;  // the threads with 1 processor; with 4 the same, but
                        // 2 where this is the fallback
    bool fallback;
  } cases[] = {
      {nullptr, 1, true},
      {"1", 1, false},
      {"2", 2, false},
      {"64", 2, false},
      {"+1", 1, false},
      {"001", 1, false},
      {" \t1", 1, false},                  // leading white space, as strtol
      {"99999999999999999999", 2, false},  // past 64 bits: many
      {"0", 1, true},
      {"-2", 1, true},
      {"-99999999999999999999", 1, true},
      {"", 1, true},
      {" ", 1, true},
      {"1 ", 1, true},
      {"2x", 1, true},
      {"0x2", 1, true},
      {"+", 1, true},
      {"- 1", 1, true},
      {"two", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "unset" : c.text);
    EXPECT_EQ(ThreadsSetting(c.text, 1), c.one_processor);
    EXPECT_EQ(ThreadsSetting(c.text, 4), c.fallback ? 2 : c.one_processor);
  }
  // Random texts of signs, blanks and digits read as strtol reads them.
  const std::string alphabet = " \t+-0123456789x";
  uint64_t state = 2024;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const int length = static_cast<int>(state >> 59);
    for (int k = 0; k < length; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // Mostly digits, so that long numbers come up.
      const uint64_t pick = state >> 60;
      text +=
          pick < 10 ? alphabet[5 + pick % 10] : alphabet[(state >> 33) % alphabet.size()];
    }
    SCOPED_TRACE(text);
    for (int processors : {1, 4}) {
      ASSERT_EQ(ThreadsSetting(text.c_str(), processors),
                ThreadsByStrtol(text.c_str(), processors));
    }
  }
}

TEST(PulisciRevocati, FreesTheLastEntriesOnly) {
  sdtree tree;  // four users, each holding a key
  tree.numerofoglie = 4;
  tree.albero.Reset(4);
  for (int u = 0; u < 4; ++u) tree.albero.Give(u, chiave{1});
  l_revocati list;
  list.revocati = {3, 4, 6, 5};  // node ids of users 0, 1, 3, 2
  list.tot_revocati = 4;
  // With four leaves the ids start at 3, so user = id - 3: the last two entries, 6 and 5, free
  // users 3 and 2.
  PulisciRevocati(tree.albero, 4, 2, list);
  EXPECT_NE(tree.albero.KeyCount(0), 0u);
  EXPECT_NE(tree.albero.KeyCount(1), 0u);
  EXPECT_EQ(tree.albero.KeyCount(2), 0u);
  EXPECT_EQ(tree.albero.KeyCount(3), 0u);
  PulisciRevocati(tree.albero, 4, 100, list);  // more than the list: all of it once
  for (size_t u = 0; u < tree.albero.size(); ++u) {
    EXPECT_EQ(tree.albero.KeyCount(static_cast<int32_t>(u)), 0u);
  }
}

// What an in-process run of the simulator leaves: its status, what it wrote
// to each stream, and the result files.
struct Ending {
  int status = -1;
  std::string out, err;
  std::map<std::string, std::string> files;
};

// The null source leaves the draws to the command line, so two runs compare equal only if both
// carry the same -s. Files are read back before returning, because the next run clears them at
// start-up.
Ending RunInProcess(std::vector<std::string> args) {
  args.insert(args.begin(), "progetto");
  testutil::Argv argv(std::move(args));
  testutil::Capture out, err;
  Ending ending;
  ending.status = RunSimulator(argv.argc(), argv.argv(), out.file(), nullptr, err.file());
  ending.out = out.str();
  ending.err = err.str();
  for (const char* name : nomefile) ending.files[name] = testutil::Slurp(name);
  for (const char* name : {"riassunto.dat", "totale.dat"}) {
    ending.files[name] = testutil::Slurp(name);
  }
  return ending;
}

using RunSimulatorStreams = testutil::InTempDir;

// Misread numbers leave the run exactly as with the values read, and the
// warnings go to the error stream alone.
TEST_F(RunSimulatorStreams, MisreadNumbersRunAsReadWithAWarning) {
  struct Case {
    std::vector<std::string> args, as_read;
    std::string err;
  } cases[] = {
      {{"-n", "20x", "-t", "10%", "-s", "3"},
       {"-n", "20", "-t", "10", "-s", "3"},
       "progetto: \"20x\" letto come 20 per -n (i caratteri dopo le cifre sono "
       "ignorati)\n"
       "progetto: \"10%\" letto come 10 per -t (i caratteri dopo le cifre sono "
       "ignorati)\n"},
      {{"-n", "abc", "-s", "3"},
       {"-s", "3"},
       "progetto: \"abc\" non contiene un numero: -n resta 16\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Ending misread = RunInProcess(c.args);
    const Ending clean = RunInProcess(c.as_read);
    EXPECT_EQ(misread.status, 0);
    EXPECT_EQ(misread.err, c.err);
    EXPECT_EQ(clean.err, "");
    EXPECT_EQ(misread.out, clean.out);
    EXPECT_EQ(misread.files, clean.files);
  }
}

TEST_F(RunSimulatorStreams, UsageErrorReasonFollowsOnTheErrorStream) {
  // "1e4" would also be misread, as 1, yet the exact match on the error stream shows that a usage
  // error prints its reason alone.
  const Ending usage = RunInProcess({"-n", "1e4", "-p", "0"});
  EXPECT_EQ(usage.status, kExitUsage);
  EXPECT_EQ(usage.out, kUsage);
  EXPECT_EQ(usage.err,
            "progetto: valore fuori intervallo per -p: 0 (sono ammessi i "
            "valori da 1 a 2147483647)\n");
  // Help likewise ends the run without the warning about "1e4".
  const Ending help = RunInProcess({"-n", "1e4", "-h"});
  EXPECT_EQ(help.status, kExitOk);
  EXPECT_EQ(help.out, kHelpText);
  EXPECT_EQ(help.err, "");
}

}  // namespace
