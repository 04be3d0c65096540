// campagna's command line through its entry point: the table of subcommands
// as the user meets it (help, missing command, the simulator's options where
// they belong), without running the simulator.
#include "campagna/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/testutil.h"

namespace {

using testutil::Campagna;
using testutil::CampagnaOutcome;

// Written out by hand instead of taken from the program's table, so a command that is dropped or
// renamed there makes the tests fail.
const char* const kSubcommands[] = {"run",    "status", "summary", "compare", "export",
                                    "plot",   "jobs",   "slurm",   "one",     "ingest",
                                    "forget", "merge",  "log",     "check",   "verify"};

TEST(Commands, EverySubcommandHasItsHelpAndIsListed) {
  const CampagnaOutcome help = Campagna({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  for (const char* name : kSubcommands) {
    SCOPED_TRACE(name);
    // The newline, the two spaces and the trailing space tie the match to an entry of the list, so
    // "run" is not found inside the help text of another command.
    EXPECT_NE(help.out.find(std::string("\n  ") + name + " "), std::string::npos)
        << help.out;
    const CampagnaOutcome own = Campagna({name, "--help"});
    EXPECT_EQ(own.status, 0);
    // Checks that the help belongs to the subcommand: its usage line must name it right after the
    // program. Help is a success, with exit status 0.
    EXPECT_NE(own.out.find(std::string("\nUsage: campagna ") + name + " "),
              std::string::npos)
        << own.out;
  }
}

// Each case pairs the arguments with the exact text expected on err, so rewording a complaint
// means changing it here as well. The first case, with no arguments, also fixes the order of the
// table and the " or " before the last name. The case of one ends with "--" and still gets the
// complaint about its seed.
TEST(Commands, UsageErrorsNameTheCommandsOfTheTable) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{},
       "campagna: missing command: run, status, summary, compare, export, plot, jobs, "
       "slurm, "
       "one, ingest, forget, merge, log, check or verify\n"
       "(campagna --help explains the usage)\n"},
      {{"status", "c.db", "--", "-n", "8"},
       "campagna: -- and the simulator's options go only with run, jobs, slurm, one and "
       "forget\n"},
      {{"run", "c.db"},
       "campagna: run wants -- followed by the simulator's options, for example campagna "
       "run DB -- -n 1024,4096 -r 8 (-- alone for the defaults)\n"},
      {{"slurm", "c.db"},
       "campagna: slurm wants -- followed by the simulator's options\n"},
      {{"status", "c.db", "--precision", "0"},
       "campagna: --precision takes a fraction of the mean above 0 and at most 1, such "
       "as "
       "0.05, not \"0\"\n"},
      {{"one", "d", "--seed", "x", "--"},
       "campagna: --seed wants a decimal number, not \"x\"\n"},
      {{"verify", "c.db", "-j", "0"}, "campagna: -j 0 is out of range: from 1 to 4096\n"},
      {{"summary", "c.db", "--format", "tex"},
       "campagna: --format takes one of table|csv|json|markdown|latex, not \"tex\"\n"},
      {{"compare", "c.db", "--by", "seed"},
       "campagna: --by takes one of n, r, rh, rl, t, f, p, a, xmin, xmax, not "
       "\"seed\"\n"},
      {{"run", "c.db", "--precision", "5%", "--", "-n", "8"},
       "campagna: --precision takes a fraction of the mean above 0 and at most 1, such "
       "as "
       "0.05, not \"5%\"\n"},
      {{"jobs", "c.db", "--max-runs", "20", "--", "-n", "8"},
       "campagna: --max-runs goes with --precision\n"},
  };
  testutil::TempDir dir;
  for (const auto& c : cases) {
    std::string line;
    // Joins the arguments into a trace, so a failing case can be told from the others in the loop.
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const CampagnaOutcome r = Campagna(c.args);
    // Every case must end with the usage status 2 and leave out empty, so a complaint on the wrong
    // stream fails too.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
