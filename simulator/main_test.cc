#include "simulator/main.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "simulator/errore.h"
#include "tests/testutil.h"

namespace {

// Runs crea_ambiente on `args` (program name excluded).
struct Parsed {
  enviroment env;
  sdtree tree;
  int status = -1;  // -1: returned normally; otherwise the FatalError status
  std::string message;
  std::string reason;  // the FatalError's line for standard error
  std::vector<std::string> warnings;
};

Parsed Parse(std::vector<std::string> args) {
  Parsed p;
  args.insert(args.begin(), "progetto");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  p.env.alberosd = &p.tree;
  try {
    EXPECT_EQ(
        crea_ambiente(static_cast<int>(argv.size()), argv.data(), &p.env, &p.warnings),
        1);
  } catch (const FatalError& e) {
    p.status = e.status();
    p.message = e.message();
    p.reason = e.reason();
    EXPECT_TRUE(p.warnings.empty());
  }
  return p;
}

const std::string kUsage = std::string("Uso del programma errato!\n") + kHelpText;

TEST(CreaAmbiente, DefaultsAndDerivedTreeSize) {
  struct Case {
    std::vector<std::string> args;
    int32_t numerofoglie, esclusi, prossimo, finale;
  } cases[] = {
      {{}, 16, 0, 16, 16},
      {{"-n", "17"}, 32, 15, 17, 17},
      {{"-n", "17", "-x", "1", "2"}, 32, 15, 17, 32},
      {{"-n", "1"}, 1, 0, 1, 1},
      {{"-n", "10"}, 16, 6, 10, 10},
      {{"-t", "1"}, 16, 0, 16, 16},
      {{"-t", "5"}, 16, 0, 16, 5},
      // The target never exceeds what can be revoked.
      {{"-n", "16", "-t", "20"}, 16, 0, 16, 16},
      {{"-n", "10", "-t", "40", "-x", "1", "1"}, 16, 6, 10, 16},
      {{"-n", "abc"}, 16, 0, 16, 16},
      {{"-n", "12abc"}, 16, 4, 12, 12},
      {{"-n", " +12"}, 16, 4, 12, 12},
      {{"-n", "1073741824", "-t", "3"}, 1073741824, 0, 1073741824, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = Parse(c.args);
    ASSERT_EQ(p.status, -1) << p.message;
    EXPECT_EQ(p.tree.numerofoglie, c.numerofoglie);
    EXPECT_EQ(p.tree.esclusi, c.esclusi);
    EXPECT_EQ(p.tree.prossimo, c.prossimo);
    EXPECT_EQ(p.tree.tot_revocati, 0);
    EXPECT_EQ(p.env.finale, c.finale);
  }
}

TEST(CreaAmbiente, Defaults) {
  Parsed p = Parse({});
  EXPECT_EQ(p.env.sbilanciamento, 1);
  EXPECT_EQ(p.env.numerofigli, 3);
  EXPECT_EQ(p.env.lotto_hsd, 1);
  EXPECT_EQ(p.env.lotto_lkh, 1);
  EXPECT_EQ(p.env.verbose, 0);
  EXPECT_EQ(p.env.algoritmi, 3);
  EXPECT_EQ(p.env.min, 0);
  EXPECT_EQ(p.env.max, 0);
  EXPECT_FALSE(p.env.seme.has_value());
}

TEST(CreaAmbiente, BatchesFollowOptionOrderAndScheme) {
  struct Case {
    std::vector<std::string> args;
    int32_t hsd, lkh;
    uint16_t algoritmi;
  } cases[] = {
      {{"-r", "2", "-rh", "5"}, 5, 2, 3},
      {{"-rh", "5", "-r", "2"}, 2, 2, 3},
      {{"-a", "lkh", "-rh", "5", "-rl", "2"}, 2, 2, 2},
      {{"-a", "hsd", "-rh", "5", "-rl", "2"}, 5, 5, 1},
      {{"-a", "both", "-rh", "3", "-rl", "2"}, 3, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = Parse(c.args);
    ASSERT_EQ(p.status, -1);
    EXPECT_EQ(p.env.lotto_hsd, c.hsd);
    EXPECT_EQ(p.env.lotto_lkh, c.lkh);
    EXPECT_EQ(p.env.algoritmi, c.algoritmi);
  }
}

TEST(CreaAmbiente, OtherOptions) {
  Parsed p =
      Parse({"-p", "2", "-f", "5", "-v", "-func", "u", "-x", "5", "2", "-s", "-7"});
  ASSERT_EQ(p.status, -1);
  EXPECT_EQ(p.env.sbilanciamento, 2);
  EXPECT_EQ(p.env.numerofigli, 5);
  EXPECT_EQ(p.env.verbose, 1);
  EXPECT_EQ(p.env.funzione, 1);
  EXPECT_EQ(p.env.min, 5);  // max below min is accepted
  EXPECT_EQ(p.env.max, 2);
  EXPECT_EQ(p.env.seme, -7);
}

// Every usage error prints the same usage message; its reason, one line for
// standard error, names the argument at fault as it was given.
TEST(CreaAmbiente, UsageErrorsSayWhy) {
  const std::string kAtLeast1 = "(sono ammessi i valori da 1 a 2147483647)";
  const std::string kAtLeast0 = "(sono ammessi i valori da 0 a 2147483647)";
  const std::string kUsers = "(sono ammessi i valori da 1 a 1073741824)";
  struct Case {
    std::vector<std::string> args;
    std::string reason;  // without "progetto: " and the newline
  } cases[] = {
      {{"-rx", "3"}, "argomento non riconosciuto: \"-rx\""},
      {{"-n", "16", "32"}, "argomento non riconosciuto: \"32\""},
      {{"-q", "-h"}, "argomento non riconosciuto: \"-q\""},  // a fault before -h wins
      {{"-n\n"}, "argomento non riconosciuto: \"-n\\n\""},
      {{"\x1b[2J"}, "argomento non riconosciuto: \"\\x1B[2J\""},
      // A value forgotten in the middle: the option takes the next option
      // word as its value, and the number after it stands alone.
      {{"-n", "-t", "10"},
       "argomento non riconosciuto: \"10\" (-n ha preso \"-t\" come valore)"},
      {{"-x", "2", "-n", "5"},
       "argomento non riconosciuto: \"5\" (il massimo di -x ha preso \"-n\" come "
       "valore)"},
      {{"-t", "5", "-n"}, "manca il valore di -n"},
      {{"-a"}, "manca il valore di -a"},
      {{"-v", "-func"}, "manca il valore di -func"},
      {{"-x"}, "mancano i valori di -x (il minimo e il massimo)"},
      {{"-x", "1"}, "manca il massimo di -x"},
      {{"-n", "0"}, "valore fuori intervallo per -n: 0 " + kUsers},
      {{"-n", "1073741825"}, "valore fuori intervallo per -n: 1073741825 " + kUsers},
      {{"-n", "2147483648"}, "valore fuori intervallo per -n: 2147483648 " + kUsers},
      {{"-n", "0x10"},
       "valore fuori intervallo per -n: \"0x10\", letto come 0 " + kUsers},
      {{"-p", "0"}, "valore fuori intervallo per -p: 0 " + kAtLeast1},
      {{"-f", "1"},
       "valore fuori intervallo per -f: 1 (sono ammessi i valori da 2 a 2147483647)"},
      {{"-r", "0"}, "valore fuori intervallo per -r: 0 " + kAtLeast1},
      {{"-r", "-3"}, "valore fuori intervallo per -r: -3 " + kAtLeast1},
      {{"-rh", "0"}, "valore fuori intervallo per -rh: 0 " + kAtLeast1},
      {{"-rl", "-1"}, "valore fuori intervallo per -rl: -1 " + kAtLeast1},
      // The batch is checked before a single scheme takes it for both.
      {{"-a", "lkh", "-rh", "0"}, "valore fuori intervallo per -rh: 0 " + kAtLeast1},
      {{"-rh", "0", "-r", "abc"}, "valore fuori intervallo per -rh: 0 " + kAtLeast1},
      {{"-t", "0"}, "valore fuori intervallo per -t: 0 " + kAtLeast1},
      {{"-t", "-99999999999"},
       "valore fuori intervallo per -t: -99999999999 " + kAtLeast1},
      {{"-x", "-1", "3"}, "valore fuori intervallo per il minimo di -x: -1 " + kAtLeast0},
      {{"-x", "3", "-1"},
       "valore fuori intervallo per il massimo di -x: -1 " + kAtLeast0},
      {{"-func", "e"},
       "valore non valido per -func: \"e\" (\xE8 ammesso solo u, la revoca uniforme)"},
      {{"-a", "all"}, "valore non valido per -a: \"all\" (sono ammessi lkh, hsd e both)"},
      {{"-s", "x"}, "seme non valido per -s: \"x\" (serve un numero intero)"},
      {{"-s"}, "manca il valore di -s"},
      {{"-s", "2147483648"},
       "valore fuori intervallo per -s: 2147483648 (sono ammessi i valori da -2147483648 "
       "a 2147483647)"},
      {std::vector<std::string>(18, "-v"),
       "troppi argomenti (18): se ne accettano al massimo 17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = Parse(c.args);
    EXPECT_EQ(p.status, kExitUsage);
    EXPECT_EQ(p.message, kUsage);
    EXPECT_EQ(p.reason, "progetto: " + c.reason + "\n");
  }
}

// A number argument not read whole lets the run go on with what was read,
// and says so; blanks around a number and its sign read cleanly.
TEST(CreaAmbiente, MisreadNumbersAreReported) {
  struct Case {
    std::vector<std::string> args;
    int32_t numero_utenti;
    std::vector<std::string> warnings;  // without "progetto: " and the newline
  } cases[] = {
      {{"-n", "12", "-t", "5", "-x", "1", "2", "-s", "-3"}, 12, {}},
      {{"-n", " +12"}, 12, {}},
      {{"-n", "12 "}, 12, {}},
      {{"-n", "1e4"},
       1,
       {"\"1e4\" letto come 1 per -n (i caratteri dopo le cifre sono ignorati)"}},
      {{"-n", "12 34"},
       12,
       {"\"12 34\" letto come 12 per -n (i caratteri dopo le cifre sono ignorati)"}},
      {{"-n", "abc"}, 16, {"\"abc\" non contiene un numero: -n resta 16"}},
      {{"-n", "20", "-n", ""}, 20, {"\"\" non contiene un numero: -n resta 20"}},
      // -h as the value of an option is read as that value.
      {{"-n", "-h"}, 16, {"\"-h\" non contiene un numero: -n resta 16"}},
      {{"-t", "abc"}, 16, {"\"abc\" non contiene un numero: -t resta 1 (cio\xE8 tutti)"}},
      {{"-t", "10%", "-x", "2k", "3", "-s", "7z"},
       16,
       {"\"10%\" letto come 10 per -t (i caratteri dopo le cifre sono ignorati)",
        "\"2k\" letto come 2 per il minimo di -x (i caratteri dopo le cifre sono "
        "ignorati)",
        "\"7z\" letto come 7 per -s (i caratteri dopo le cifre sono ignorati)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = Parse(c.args);
    ASSERT_EQ(p.status, -1) << p.reason;
    EXPECT_EQ(p.env.numero_utenti, c.numero_utenti);
    std::vector<std::string> expected;
    for (const std::string& w : c.warnings) expected.push_back("progetto: " + w + "\n");
    EXPECT_EQ(p.warnings, expected);
  }
}

TEST(CreaAmbiente, SeventeenArgumentsAreAccepted) {
  std::vector<std::string> args(17, "-v");
  EXPECT_EQ(Parse(args).status, -1);
}

TEST(CreaAmbiente, HelpEndsAtOnceWithStatusZero) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"},
                                                                {"-n", "5", "-h"},
                                                                {"-h", "-q"},
                                                                {"-n", "0", "-h"},
                                                                {"-n", "1e4", "-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Parsed p = Parse(args);
    EXPECT_EQ(p.status, kExitOk);
    EXPECT_EQ(p.message, kHelpText);
    EXPECT_EQ(p.reason, "");
  }
  // -h standing as the value of another option is read as that value.
  Parsed p = Parse({"-n", "-h"});
  EXPECT_EQ(p.status, -1);
  EXPECT_EQ(p.env.numero_utenti, 16);
}

TEST(HelpText, IsElevenLatin1Lines) {
  const std::string help = kHelpText;
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 11);
  EXPECT_EQ(help.rfind("Simulatore HSD\\LKH\n", 0), 0u);
  EXPECT_NE(help.find("verbosit\xE0 per"), std::string::npos);
  for (unsigned char c : help) EXPECT_TRUE(c < 0x80 || c == 0xE0);
}

}  // namespace

namespace {

using testutil::InTempDir;

void Write(const char* name, const std::string& content) {
  std::ofstream(name, std::ios::binary) << content;
}

// Writes every result file with the given lines (missing names get none).
void WriteResults(const std::map<std::string, std::string>& content) {
  for (const char* name : nomefile) {
    auto it = content.find(name);
    std::ofstream(name, std::ios::binary) << (it == content.end() ? "" : it->second);
  }
}

using Riassunto_ = InTempDir;

TEST_F(Riassunto_, JoinsTheSelectedFilesWithATabAfterEveryColumn) {
  WriteResults({{"nrevocati.dat", "1\n2\n"},
                {"lkh.dat", "4\n5\n"},
                {"hsd.dat", "7\n-\n"},
                {"nsubset.dat", "1\n1\n"},
                {"ins.dat", "1\n1\n"},
                {"canc.dat", "0\n1\n"},
                {"revocati.dat", "18 \n20 \n"},
                {"subset.dat", "(0,18) \n(0,4) \n"},
                {"bil_lkh.dat", "4\n6\n"},
                {"bil_hsd.dat", "7\n-\n"}});
  struct Case {
    int algoritmi;
    std::string expected;
  } cases[] = {
      {3,
       "1\t4\t7\t1\t1\t0\t18 \t(0,18) \t4\t7\t\n"
       "2\t5\t-\t1\t1\t1\t20 \t(0,4) \t6\t-\t\n\n"},
      {1, "1\t7\t1\t1\t0\t18 \t(0,18) \t7\t\n2\t-\t1\t1\t1\t20 \t(0,4) \t-\t\n\n"},
      {2, "1\t4\t18 \t4\t\n2\t5\t20 \t6\t\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algoritmi);
    Riassunto(c.algoritmi);
    EXPECT_EQ(testutil::Slurp("riassunto.dat"), c.expected);
  }
}

TEST_F(Riassunto_, RowsStopAtTheFirstExhaustedFile) {
  // An HSD batch four rounds long: the per-update files run out first.
  WriteResults({{"nrevocati.dat", "1\n2\n3\n"},
                {"lkh.dat", "1\n2\n3\n"},
                {"hsd.dat", "-\n-\n9\n"},
                {"nsubset.dat", "2\n"},
                {"ins.dat", "2\n"}});
  Riassunto(3);
  EXPECT_EQ(testutil::Slurp("riassunto.dat"),
            "1\t1\t-\t2\t2\t\n2\t2\t-\t\n3\t3\t9\t\n\n");
}

TEST_F(Riassunto_, LongLinesAreTakenInPieces) {
  const std::string longline(12000, '7');
  WriteResults({{"nrevocati.dat", "1\n2\n"}, {"lkh.dat", longline + "\n5\n"}});
  Riassunto(2);
  // Piece one: 9,999 bytes, no tab; piece two goes on in the next row.
  EXPECT_EQ(testutil::Slurp("riassunto.dat"), "1\t" + longline.substr(0, 9999) + "\n2\t" +
                                                  longline.substr(9999) + "\t\n\n");
}

TEST_F(Riassunto_, Failures) {
  WriteResults({{"nrevocati.dat", "1\n"}});
  try {
    Riassunto(4);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), "Errore interno\n");
    // A summary is replaced whole or not at all: nothing was written.
    EXPECT_FALSE(std::filesystem::exists("riassunto.dat"));
    EXPECT_FALSE(std::filesystem::exists(".riassunto.dat.tmp"));
  }
  std::filesystem::remove("canc.dat");
  try {
    Riassunto(1);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(),
              "1Errore nella creazione del file riassuntivo della simulazione\n");
    EXPECT_EQ(e.status(), kExitFatal);
  }
  // The summary is complete, but its name is taken.
  Write("canc.dat", "");
  std::filesystem::create_directory("riassunto.dat");
  std::ofstream("riassunto.dat/x") << "x";
  try {
    Riassunto(1);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(),
              "Errore nella creazione del file riassuntivo della simulazione\n");
  }
}

using Totale_ = InTempDir;

TEST_F(Totale_, AddsTheBilSumsToTheTotals) {
  Write("bil_hsd.dat", "10\n-\n  20\n25\n");
  Write("bil_lkh.dat", "-\n-\n");
  Totale(7, 40);
  EXPECT_EQ(testutil::Slurp("totale.dat"),
            "HSD\tTotale messaggi senza bilanciamento: 40\n"
            "HSD\tTotale messaggi con bilanciamento: 95\n"
            "LKH\tTotale messaggi senza bilanciamento: 7\n"
            "LKH\tTotale messaggi con bilanciamento: 7\n");
  std::filesystem::remove("bil_hsd.dat");
  EXPECT_EQ(Somma("bil_hsd.dat"), 0);
  Write("big.dat", "3000000000\n3000000000\n-5x\n");
  EXPECT_EQ(Somma("big.dat"), 5999999995);
}

TEST_F(Totale_, DamagedBilFilesHoldTheSumsAtTheLimits) {
  // Numbers past 64 bits in the bil files must not wrap the sums around.
  Write("bil_hsd.dat", "9223372036854775807\n99999999999999999999\n-1\n");
  Write("bil_lkh.dat", "-9223372036854775808\n-5\n");
  EXPECT_EQ(Somma("bil_hsd.dat"), INT64_MAX - 1);
  EXPECT_EQ(Somma("bil_lkh.dat"), INT64_MIN);
  Totale(-7, 40);
  EXPECT_EQ(testutil::Slurp("totale.dat"),
            "HSD\tTotale messaggi senza bilanciamento: 40\n"
            "HSD\tTotale messaggi con bilanciamento: 9223372036854775807\n"
            "LKH\tTotale messaggi senza bilanciamento: -7\n"
            "LKH\tTotale messaggi con bilanciamento: -9223372036854775808\n");
}

// A 4-leaf tree whose users 0..3 hold the given keys, revoked as given.
sdtree FourUsers(std::initializer_list<int> holds, std::initializer_list<int> revoked) {
  sdtree tree;
  tree.numerofoglie = 4;
  tree.albero.Reset(4);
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

TEST(PulisciRevocati, FreesTheLastEntriesOnly) {
  sdtree tree = FourUsers({0, 1, 2, 3}, {});
  l_revocati list;
  list.revocati = {3, 4, 6, 5};  // node ids of users 0, 1, 3, 2
  list.tot_revocati = 4;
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

}  // namespace

namespace {

// What an in-process run of the simulator leaves: its status, what it wrote
// to each stream, and the result files.
struct Ending {
  int status = -1;
  std::string out, err;
  std::map<std::string, std::string> files;
};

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
  const Ending usage = RunInProcess({"-n", "1e4", "-p", "0"});
  EXPECT_EQ(usage.status, kExitUsage);
  EXPECT_EQ(usage.out, kUsage);
  EXPECT_EQ(usage.err,
            "progetto: valore fuori intervallo per -p: 0 (sono ammessi i "
            "valori da 1 a 2147483647)\n");
  const Ending help = RunInProcess({"-n", "1e4", "-h"});
  EXPECT_EQ(help.status, kExitOk);
  EXPECT_EQ(help.out, kHelpText);
  EXPECT_EQ(help.err, "");
}

}  // namespace
