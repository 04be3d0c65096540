/*
 * Runs the summary and totals writers on small hand-made result files and compares what they leave
 * with exact expected text. Each test works in a temporary directory, because the code under test
 * finds its files by bare name. Input is laid down first, then Riassunto or Totale runs, and Slurp
 * reads the result back.
 */
#include "simulator/riassunto.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "simulator/errore.h"
#include "tests/testutil.h"

namespace {

using testutil::InTempDir;

// The unnamed stream is destroyed at the end of the statement, so the content is on file before
// the code under test opens it.
void Write(const char* name, const std::string& content) {
  std::ofstream(name, std::ios::binary) << content;
}

// Writes every result file with the given lines (missing names get none).
void WriteResults(const std::map<std::string, std::string>& content) {
  for (const char* name : nomefile) {
    auto it = content.find(name);
    // A name not in the map still gets an empty file, which opens normally and merely ends a row;
    // an absent one makes the join throw.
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
  // Value 2 keeps only nrevocati, lkh, revocati and bil_lkh, hence 1, 4, 18 and 4 in its first
  // row.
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
  // Row one stops at the empty canc.dat after five columns; rows two and three stop at
  // nsubset.dat, whose single line is used up, after three.
  Riassunto(3);
  EXPECT_EQ(testutil::Slurp("riassunto.dat"),
            "1\t1\t-\t2\t2\t\n2\t2\t-\t\n3\t3\t9\t\n\n");
}

// Over any files: the columns follow nomefile, then the files it does not
// name in the order given; nrevocati.dat decides the rows.
TEST_F(Riassunto_, AnyFilesInTheOrderOfTheTableThenAsGiven) {
  WriteResults({{"nrevocati.dat", "1\n2\n"}, {"hsd.dat", "7\n8\n"}});
  Write("uni.dat", "5\n6\n");
  Write("bil_uni.dat", "3\n");
  // The table moves nrevocati.dat and hsd.dat to the front. Row two ends after 6 because
  // bil_uni.dat has one line.
  Riassunto(std::vector<std::string>{"uni.dat", "hsd.dat", "bil_uni.dat", "nrevocati.dat"});
  EXPECT_EQ(testutil::Slurp("riassunto.dat"), "1\t7\t5\t3\t\n2\t8\t6\t\n\n");
  try {
    Riassunto(std::vector<std::string>{"nrevocati.dat", "missing.dat"});
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(),
              "1Errore nella creazione del file riassuntivo della simulazione\n");
  }
}

TEST_F(Riassunto_, LongLinesAreTakenInPieces) {
  const std::string longline(12000, '7');
  WriteResults({{"nrevocati.dat", "1\n2\n"}, {"lkh.dat", longline + "\n5\n"}});
  // Empty revocati.dat ends both rows. Row two takes the other 2,001 bytes with their newline; the
  // 5 is never reached, as nrevocati.dat has only two lines.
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
  // Value 1 selects canc.dat, so its absence fails the join, unlike the empty files around it.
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
  // This failure's message lacks the leading 1 of the open failure, which tells the two apart.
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
  // The LKH total is passed first but written second. HSD gives 40 + 10 + 0 + 20 + 25 = 95.
  Totale(7, 40);
  EXPECT_EQ(testutil::Slurp("totale.dat"),
            "HSD\tTotale messaggi senza bilanciamento: 40\n"
            "HSD\tTotale messaggi con bilanciamento: 95\n"
            "LKH\tTotale messaggi senza bilanciamento: 7\n"
            "LKH\tTotale messaggi con bilanciamento: 7\n");
  std::filesystem::remove("bil_hsd.dat");
  EXPECT_EQ(Somma("bil_hsd.dat"), 0);
  // The sum needs more than 32 bits, and the text after -5 is ignored.
  Write("big.dat", "3000000000\n3000000000\n-5x\n");
  EXPECT_EQ(Somma("big.dat"), 5999999995);
}

TEST_F(Totale_, AnySchemesInTheOrderGiven) {
  Write("bil_uni.dat", "4\n-\n5\n");
  // No bil_hsd.dat exists here, so HSD stays at 3, while UNI gets 10 + 4 + 5 = 19.
  Totale({{"UNI", 10, "bil_uni.dat"}, {"HSD", 3, "bil_hsd.dat"}});
  EXPECT_EQ(testutil::Slurp("totale.dat"),
            "UNI\tTotale messaggi senza bilanciamento: 10\n"
            "UNI\tTotale messaggi con bilanciamento: 19\n"
            "HSD\tTotale messaggi senza bilanciamento: 3\n"
            "HSD\tTotale messaggi con bilanciamento: 3\n");
}

TEST_F(Totale_, DamagedBilFilesHoldTheSumsAtTheLimits) {
  // Numbers past 64 bits in the bil files must not wrap the sums around.
  Write("bil_hsd.dat", "9223372036854775807\n99999999999999999999\n-1\n");
  Write("bil_lkh.dat", "-9223372036854775808\n-5\n");
  // The limit applies at each addition: the second number leaves the sum at the maximum, then -1
  // lowers it by one.
  EXPECT_EQ(Somma("bil_hsd.dat"), INT64_MAX - 1);
  EXPECT_EQ(Somma("bil_lkh.dat"), INT64_MIN);
  // Adding 40 to INT64_MAX - 1 passes the limit again, so Totale must hold its own addition too.
  Totale(-7, 40);
  EXPECT_EQ(testutil::Slurp("totale.dat"),
            "HSD\tTotale messaggi senza bilanciamento: 40\n"
            "HSD\tTotale messaggi con bilanciamento: 9223372036854775807\n"
            "LKH\tTotale messaggi senza bilanciamento: -7\n"
            "LKH\tTotale messaggi con bilanciamento: -9223372036854775808\n");
}

}  // namespace
