/*
 * Checks crea_ambiente from the outside: an argument list goes in, and the settings, the derived
 * tree size, the warnings or the FatalError come out. Parse makes the call and gathers the results
 * in one record, whose status tells a normal return (-1) from a usage error or a request for help.
 * The table tests trace the current argument list, so a failing row names itself. The Italian
 * texts are compared in full, so a change of wording in the parser has to be made here too.
 */
#include "simulator/ambiente.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "simulator/errore.h"
#include "simulator/tipi.h"

namespace {

// Runs crea_ambiente on `args` (program name excluded).
struct Parsed {
  enviroment env;
  // The tests read the derived sizes here; env.alberosd is pointed at it for the call inside
  // Parse.
  sdtree tree;
  int status = -1;  // -1: returned normally; otherwise the FatalError status
  std::string message;
  std::string reason;  // the FatalError's line for standard error
  std::vector<std::string> warnings;
};

// Takes args by value because the program name is put in front and crea_ambiente is handed
// writable pointers into the strings. A FatalError is turned into fields, so that tests can
// compare its status and texts.
Parsed Parse(std::vector<std::string> args) {
  Parsed p;
  args.insert(args.begin(), "progetto");
  std::vector<char*> argv;
  // Collected after the insert, which moves the strings: pointers taken earlier could be left
  // dangling. No closing null pointer is added, so argc alone bounds the array.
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
    // A throw must leave the warnings empty even when an earlier argument was misread, as in -n
    // 1e4 -h.
    EXPECT_TRUE(p.warnings.empty());
  }
  return p;
}

const std::string kUsage = std::string("Uso del programma errato!\n") + kHelpText;

// The leaves are the smallest power of two that holds the users, esclusi is the difference and
// prossimo the number of users: 17 users give 32 leaves and 15 excluded. finale is capped at the
// users, or at the leaves once -x admits joins, so -n 10 -t 40 -x 1 1 ends at 16. A -t of 1 stands
// for everyone.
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

// finale is not among these because it does not keep its initial 1: with no arguments it becomes
// 16.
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

// -r sets both batches and -rh or -rl one of them, the later option winning: -r 2 -rh 5 gives 5
// and 2, the reverse order 2 and 2. With a single scheme chosen, its own batch replaces the other,
// so -a lkh -rh 5 -rl 2 ends with 2 in both.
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
  // An empty optional compares unequal to a number, so this also checks that the seed was set.
  EXPECT_EQ(p.env.seme, -7);
}

// Every usage error prints the same usage message; its reason, one line for
// standard error, names the argument at fault as it was given.
TEST(CreaAmbiente, UsageErrorsSayWhy) {
  // Endings shared by the rows below; 2147483647 is the largest int32_t and 1073741824 is
  // kMaxUtenti.
  const std::string kAtLeast1 = "(sono ammessi i valori da 1 a 2147483647)";
  const std::string kAtLeast0 = "(sono ammessi i valori da 0 a 2147483647)";
  const std::string kUsers = "(sono ammessi i valori da 1 a 1073741824)";
  // The reason repeats an out-of-range number as given, even past 32 bits, but quotes text that
  // was not read whole and adds its reading: 0x10 stops at the x and counts as 0. Control
  // characters come out escaped, which keeps the reason on one line. The 18 in the last row leaves
  // out the program name that Parse adds.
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
  // A misread number keeps the digits before the first foreign character, so 1e4 is 1. Without
  // digits the setting keeps the value it had, which may come from an earlier option rather than
  // the default.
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
    // Comparing whole vectors also catches a surplus warning or a wrong order; in the last row the
    // clean 3 of -x must add none.
    EXPECT_EQ(p.warnings, expected);
  }
}

// Together with the 18-argument row above, this fixes the limit from both sides.
TEST(CreaAmbiente, SeventeenArgumentsAreAccepted) {
  std::vector<std::string> args(17, "-v");
  EXPECT_EQ(Parse(args).status, -1);
}

// -h wins over what follows it and over an out-of-range value before it, so -n 0 -h still gives
// the help. An unknown argument before it is reported instead, as the row -q -h above shows.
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
  // The loop variable has to be unsigned: as a signed char, byte E0 would be -32 and pass as below
  // 0x80, and so would other accented letters.
  for (unsigned char c : help) EXPECT_TRUE(c < 0x80 || c == 0xE0);
}

}  // namespace
