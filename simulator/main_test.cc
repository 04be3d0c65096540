#include "simulator/main.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simulator/errore.h"

namespace {

// Runs crea_ambiente on `args` (program name excluded).
struct Parsed {
  enviroment env;
  sdtree tree;
  int status = -1;  // -1: returned normally; otherwise the FatalError status
  std::string message;
};

Parsed Parse(std::vector<std::string> args) {
  Parsed p;
  args.insert(args.begin(), "progetto");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  p.env.alberosd = &p.tree;
  try {
    EXPECT_EQ(crea_ambiente(static_cast<int>(argv.size()), argv.data(), &p.env), 1);
  } catch (const FatalError& e) {
    p.status = e.status();
    p.message = e.message();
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

TEST(CreaAmbiente, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"-f", "1"},
      {"-p", "0"},
      {"-r", "0"},
      {"-rh", "0"},
      {"-rl", "-1"},
      {"-t", "0"},
      {"-n", "0"},
      {"-x", "-1", "3"},
      {"-x", "3", "-1"},
      {"-func", "e"},
      {"-a", "all"},
      {"-rx", "3"},
      {"5"},
      {"-n"},
      {"-x", "1"},
      {"-a"},
      {"-n", "2147483648"},
      {"-n", "1073741825"},
      {"-t", "-99999999999"},
      {"-s", "x"},
      {"-s"},
      // 18 arguments after the program name
      {"-v", "-v", "-v", "-v", "-v", "-v", "-v", "-v", "-v", "-v", "-v", "-v", "-v", "-v",
       "-v", "-v", "-v", "-v"},
      // a faulty argument before -h wins
      {"-q", "-h"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Parsed p = Parse(args);
    EXPECT_EQ(p.status, kExitUsage);
    EXPECT_EQ(p.message, kUsage);
  }
}

TEST(CreaAmbiente, SeventeenArgumentsAreAccepted) {
  std::vector<std::string> args(17, "-v");
  EXPECT_EQ(Parse(args).status, -1);
}

TEST(CreaAmbiente, HelpEndsAtOnceWithStatusZero) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-n", "5", "-h"}, {"-h", "-q"}, {"-n", "0", "-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Parsed p = Parse(args);
    EXPECT_EQ(p.status, kExitOk);
    EXPECT_EQ(p.message, kHelpText);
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
