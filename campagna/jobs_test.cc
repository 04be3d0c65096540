// Campaigns made elsewhere, end to end: the lines of the real `campagna
// jobs` run by GNU parallel, the batch script of `campagna slurm` run by a
// real Slurm cluster, and `campagna ingest` storing what they left, against
// the same campaign made by `campagna run` (campagna's entry point called
// in-process wherever no real process is the point).
#include "campagna/jobs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/slurmutil.h"
#include "tests/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::Campagna;
using testutil::CampagnaOutcome;
using testutil::InTempDir;
using testutil::RunProgram;
using testutil::Slurp;

// The small campaign of these tests: 2 configurations x 3 runs.
const std::vector<std::string> kSweep = {"--runs", "3", "--", "-n", "64,128", "-r", "4"};

// The head is taken by value, so appending never changes the caller's vector. The order matters:
// kSweep carries its own "--", so options meant for campagna must stand in the head, before it.
std::vector<std::string> With(std::vector<std::string> head,
                              const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// `campagna one DIR --seed SEED [--progetto PROGETTO] -- -n USERS -r 4`, which
// must succeed.
void MakeRun(const std::string& dir, const std::string& seed, const std::string& users,
             const std::string& progetto = "") {
  // The ASSERT_EQ below returns from this helper alone, not from the test that called it. A caller
  // that must not go on without the run wraps the call in ASSERT_NO_FATAL_FAILURE.
  std::vector<std::string> args = {"one", dir, "--seed", seed};
  if (!progetto.empty()) args.insert(args.end(), {"--progetto", progetto});
  const CampagnaOutcome one = Campagna(With(args, {"--", "-n", users, "-r", "4"}));
  ASSERT_EQ(one.status, 0) << one.err;
}

// The export of `db` (runs, then rounds) without the wall times, which no
// two makings of a run share.
std::string Export(const std::string& db) {
  CampagnaOutcome runs = Campagna({"export", db});
  CampagnaOutcome rounds = Campagna({"export", db, "--rounds"});
  EXPECT_EQ(runs.status, 0) << runs.err;
  EXPECT_EQ(rounds.status, 0) << rounds.err;
  std::istringstream lines(runs.out);
  std::string text;
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    // The split is on bare commas, and std::getline yields no field after a final comma. A row
    // with a quoted comma or an empty last column would therefore not count 20 fields and would
    // fail the check below.
    for (std::string field; std::getline(split, field, ',');) fields.push_back(field);
    EXPECT_EQ(fields.size(), 20u) << line;
    // EXPECT_EQ does not stop the function, so the size is tested again before index 15 is used.
    // In the header row that field is the column's name, which stays; in a data row such as one
    // holding 0.42 it becomes a star.
    if (fields.size() == 20 && fields[15] != "wall_seconds") fields[15] = "*";
    for (const std::string& field : fields) text += field + ",";
    text += "\n";
  }
  return text + rounds.out;
}

// The export of the campaign made here by `campagna run`.
std::string LocalExport() {
  // Two runs are made at a time and may end in either order, so comparing this export with another
  // also requires that the order of the rows does not depend on which run was stored first.
  CampagnaOutcome r = Campagna(With({"run", "local.db", "-j", "2"}, kSweep));
  EXPECT_EQ(r.status, 0) << r.err;
  return Export("local.db");
}

// The tests use bare names such as c.db and one of them counts the entries of ".", so they depend
// on the fixture starting each test in an empty current directory.
class Jobs : public InTempDir {};

TEST_F(Jobs, LinesRunByGnuParallelIngestToTheCampaignRunMakes) {
  // Without pipefail the pipeline would report the status of parallel alone, and a failing
  // `campagna jobs` that wrote no lines could pass unnoticed. The options repeat kSweep by hand
  // and must change with it, since the later calls expect the same 6 runs.
  const std::string command = std::string(CAMPAGNA_BIN) +
                              " jobs c.db --runs 3 -- -n 64,128 -r 4 | parallel "
                              "--will-cite -j 2";
  std::string err;
  testutil::RunResult r =
      RunProgram({"/bin/bash", "-o", "pipefail", "-c", command}, ".", {}, &err);
  ASSERT_EQ(r.status, 0) << r.out << err;
  // Two configurations by three seeds give 6 directories, c1-s1 to c2-s3, and nothing else may lie
  // beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator("c.db.runs"), fs::directory_iterator()),
            6);

  // Finished but not yet stored: no line makes them again.
  CampagnaOutcome pending = Campagna(With({"jobs", "c.db"}, kSweep));
  EXPECT_EQ(pending.status, 0);
  // Standard output carries command lines and may be piped straight into a runner, so a notice
  // must go to standard error and leave the output empty.
  EXPECT_EQ(pending.out, "");
  EXPECT_EQ(pending.err,
            "campagna: 6 runs finished in c.db.runs but not yet stored: campagna ingest c.db "
            "c.db.runs\n");

  CampagnaOutcome ingest = Campagna({"ingest", "c.db", "c.db.runs"});
  EXPECT_EQ(ingest.status, 0) << ingest.err;
  EXPECT_EQ(ingest.out,
            "campagna: runs stored 6 (failed 0), already present 0, refused 0\n");
  EXPECT_EQ(Export("c.db"), LocalExport());

  // Nothing is missing any more; ingesting again stores nothing.
  CampagnaOutcome jobs = Campagna(With({"jobs", "c.db"}, kSweep));
  EXPECT_EQ(jobs.status, 0);
  EXPECT_EQ(jobs.out, "");
  EXPECT_EQ(jobs.err, "campagna: no run missing in the database c.db\n");
  // The directory c1-s1 is named by itself and found again inside the folder: 1 + 6 = 7. A
  // directory given twice is counted twice, not merged.
  ingest = Campagna({"ingest", "c.db", "c.db.runs/c1-s1", "c.db.runs"});
  EXPECT_EQ(ingest.status, 0) << ingest.err;
  EXPECT_EQ(ingest.out,
            "campagna: runs stored 0 (failed 0), already present 7, refused 0\n");
}

// ingest --clean removes what it stored and nothing else; forget drops a
// configuration with its runs and leaves the others.
TEST_F(Jobs, IngestCleanAndForget) {
  // These names do not follow the c<id>-s<seed> pattern and no database exists yet: a run is made
  // without one, and ingest must place it by what the directory holds, not by its name.
  MakeRun("runs/a", "1", "64");
  MakeRun("runs/b", "2", "64");
  MakeRun("runs/c", "1", "128");
  fs::create_directory("runs/mine");
  std::ofstream("runs/mine/notes.txt") << "mine";
  // Two configurations by two seeds ask for 4 runs, and the three made above are among them: seeds
  // 1 and 2 of 64 users, seed 1 of 128. Recording them must come before ingest, which refuses a
  // configuration or seed the database was not asked for.
  ASSERT_EQ(Campagna(With({"jobs", "c.db"}, {"--runs", "2", "--", "-n", "64,128", "-r", "4"}))
                .status,
            0);
  CampagnaOutcome ingest = Campagna({"ingest", "c.db", "--clean", "runs"});
  // One refusal makes the command end with status 1, yet the other three directories are still
  // stored and removed, as each has a transaction of its own.
  EXPECT_EQ(ingest.status, 1) << ingest.err;  // runs/mine is refused
  EXPECT_EQ(ingest.out,
            "campagna: runs stored 3 (failed 0), already present 0, refused 1\n");
  for (const char* gone : {"runs/a", "runs/b", "runs/c"}) EXPECT_FALSE(fs::exists(gone));
  EXPECT_EQ(Slurp("runs/mine/notes.txt"), "mine");

  CampagnaOutcome forget = Campagna({"forget", "c.db", "--", "-n", "64", "-r", "4"});
  EXPECT_EQ(forget.status, 0) << forget.err;
  EXPECT_EQ(forget.out, "campagna: forgot 1 configuration and 2 runs\n");
  const CampagnaOutcome exported = Campagna({"export", "c.db"});
  // Two newlines are the header and the one run left, seed 1 of 128 users.
  EXPECT_EQ(std::count(exported.out.begin(), exported.out.end(), '\n'), 2) << exported.out;
  EXPECT_NE(exported.out.find("-n 128 -r 4"), std::string::npos);
  EXPECT_EQ(Campagna({"check", "c.db"}).status, 0);
  forget = Campagna({"forget", "c.db", "--", "-n", "64", "-r", "4"});
  EXPECT_EQ(forget.status, 1);
  EXPECT_EQ(forget.err, "campagna: no configuration of c.db matches those options\n");

  // The log keeps the commands that changed the database, in order, and not
  // the forget that found nothing.
  const CampagnaOutcome log = Campagna({"log", "c.db"});
  EXPECT_EQ(log.status, 0) << log.err;
  std::vector<std::string> lines;
  std::istringstream in(log.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The export and the check above change nothing and leave no entry either. This is an ASSERT
  // because the lines are indexed next.
  ASSERT_EQ(lines.size(), 3u) << log.out;
  EXPECT_NE(lines[0].find("  jobs c.db --runs 2 -- -n 64,128 -r 4"), std::string::npos);
  EXPECT_NE(lines[1].find("  ingest c.db --clean runs"), std::string::npos);
  EXPECT_NE(lines[2].find("  forget c.db -- -n 64 -r 4"), std::string::npos);
  EXPECT_EQ(lines[2].substr(0, 3), "3  ");
}

// What a refused directory looks like: how to spoil a good run directory,
// and what the refusal must say.
struct Refusal {
  // The name is also used as the run directory's name, so it must be unique in the table and a
  // plain word.
  const char* name;
  // Receives a directory that already holds a complete run of seed 1 with options -n 64 -r 4, and
  // may alter it or make another run over it.
  std::function<void(const fs::path& dir)> spoil;
  // A part of the message, not the whole: naming the file or the rule at stake shows that the
  // refusal came from the intended check and not from another one.
  const char* cause;
};

TEST_F(Jobs, IngestRefusesWhatALocalRunWouldNotStoreAndStoresNothingOfIt) {
  ASSERT_EQ(Campagna(With({"jobs", "c.db"}, kSweep)).status, 0);
  // A second build of the simulator: the same program, another digest.
  fs::copy_file(PROGETTO_BIN, "other-progetto");
  // Bytes appended after the end of an executable image are ignored when it is loaded, so the copy
  // behaves the same while its SHA-256 differs.
  std::ofstream("other-progetto", std::ios::app) << "another build";
  const std::vector<Refusal> refusals = {
      {"truncated",
       [](const fs::path& dir) {
         // The content must be read before the stream is opened: opening with trunc empties the
         // file, and the half written back would then be half of nothing.
         const std::string totale = Slurp((dir / "totale.dat").string());
         std::ofstream(dir / "totale.dat", std::ios::trunc)
             << totale.substr(0, totale.size() / 2);
       },
       "totale.dat"},
      {"missing", [](const fs::path& dir) { fs::remove(dir / "hsd.dat"); }, "hsd.dat"},
      {"unfinished", [](const fs::path& dir) { fs::remove(dir / kRunInfoFile); },
       "esecuzione.txt is missing: the run has not finished"},
      {"other-build",
       [](const fs::path& dir) { MakeRun(dir.string(), "1", "64", "other-progetto"); },
       "made by the simulator with SHA-256 "},
      {"not-in-db", [](const fs::path& dir) { MakeRun(dir.string(), "1", "32"); },
       "the configuration \"-n 32 -r 4\" is not in the database c.db"},
      {"seed-not-asked", [](const fs::path& dir) { MakeRun(dir.string(), "9", "64"); },
       "the seed 9 is not among the runs requested"},
      // Results of another configuration under this one's metadata.
      {"foreign",
       [](const fs::path& dir) {
         // The metadata is saved first because the second run replaces it. Once it is put back,
         // the directory claims 64 users while its result files come from 128, so nothing but a
         // check of the results against the configuration can tell.
         const std::string info = Slurp((dir / kRunInfoFile).string());
         ASSERT_NO_FATAL_FAILURE(MakeRun(dir.string(), "1", "128"));
         std::ofstream(dir / kRunInfoFile, std::ios::trunc) << info;
       },
       "nrevocati.dat"},
  };
  // One good run, stored first, so that the database holds this build's runs.
  ASSERT_NO_FATAL_FAILURE(MakeRun("good", "1", "64"));
  ASSERT_EQ(Campagna({"ingest", "c.db", "good"}).status, 0);
  // Taken after the good run is stored, so the comparison in the loop would reveal a changed or
  // lost row as well as an added one.
  const std::string before = Export("c.db");
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    const fs::path dir = refusal.name;
    ASSERT_NO_FATAL_FAILURE(MakeRun(dir.string(), "1", "64"));
    // The good run's seed is stored already: a spoiled copy of it must be
    // refused all the same, not counted as present.
    refusal.spoil(dir);
    CampagnaOutcome r = Campagna({"ingest", "c.db", dir.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "campagna: runs stored 0 (failed 0), already present 0, refused 1\n");
    EXPECT_NE(r.err.find("campagna: " + dir.string() + " refused: "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(refusal.cause), std::string::npos) << r.err;
    EXPECT_EQ(Export("c.db"), before);
  }
}

TEST_F(Jobs, AFailedRunIsStoredAsFailedAndMadeAgainOnlyWhenAsked) {
  // The temporary stream is closed at the end of this statement. That has to happen before the
  // script is run, since Linux refuses to execute a file still open for writing.
  std::ofstream("failing", std::ios::trunc) << "#!/bin/sh\necho broken >&2\nexit 3\n";
  fs::permissions("failing", fs::perms::owner_all);
  // No -r is given here, yet the expected line ends in "-r 1": the lines spell out the default,
  // and the relative path of the simulator becomes absolute.
  const std::vector<std::string> sweep = {"--runs", "1",  "--progetto", "failing",
                                          "--",     "-n", "64"};
  CampagnaOutcome jobs = Campagna(With({"jobs", "c.db"}, sweep));
  ASSERT_EQ(jobs.status, 0) << jobs.err;
  // The lines start this campagna: here, the test program that calls it.
  EXPECT_EQ(jobs.out, fs::read_symlink("/proc/self/exe").string() +
                          " one c.db.runs/c1-s1 --seed 1 --progetto " +
                          (fs::current_path() / "failing").string() + " -- -n 64 -r 1\n");
  // Makes by hand the run that the line describes. Leaving out -r must lead to the same
  // configuration as the line's "-r 1", or ingest would refuse the directory.
  CampagnaOutcome one = Campagna({"one", "c.db.runs/c1-s1", "--seed", "1", "--progetto",
                          "failing", "--", "-n", "64"});
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(one.err, "campagna: c.db.runs/c1-s1: the simulator ended with status 3\n");
  CampagnaOutcome ingest = Campagna({"ingest", "c.db", "c.db.runs"});
  EXPECT_EQ(ingest.status, 0) << ingest.err;
  EXPECT_EQ(ingest.out,
            "campagna: runs stored 1 (failed 1), already present 0, refused 0\n");
  CampagnaOutcome status = Campagna({"status", "c.db"});
  EXPECT_NE(status.out.find("the simulator ended with status 3"), std::string::npos)
      << status.out;

  // A stored failure counts as made, so no line is written for it. With --retry-failed the very
  // same line returns, same directory and seed included.
  EXPECT_EQ(Campagna(With({"jobs", "c.db"}, sweep)).out, "");
  EXPECT_EQ(Campagna(With({"jobs", "c.db", "--retry-failed"}, sweep)).out, jobs.out);
}

TEST_F(Jobs, OneRedoesItsOwnDirectoryAndEmptiesNoOther) {
  const std::vector<std::string> run = {"--", "-n", "64", "-r", "4"};
  ASSERT_EQ(Campagna(With({"one", "run", "--seed", "1"}, run)).status, 0);
  // Kept to show that the second run replaced the results: another seed gives other content, so an
  // equal file would be a stale one.
  const std::string first = Slurp("run/revocati.dat");
  ASSERT_EQ(Campagna(With({"one", "run", "--seed", "2"}, run)).status, 0);
  EXPECT_NE(Slurp("run/revocati.dat"), first);
  // The newlines on both sides match the whole line, so a seed such as 20 would not pass for 2.
  EXPECT_NE(Slurp("run/esecuzione.txt").find("\nseme 2\n"), std::string::npos);

  fs::create_directory("mine");
  std::ofstream("mine/notes.txt") << "keep me\n";
  // This name is one that a run does write. It must survive too, which shows that the directory is
  // judged as a whole before anything in it is removed.
  std::ofstream("mine/totale.dat") << "0\n";
  CampagnaOutcome r = Campagna(With({"one", "mine", "--seed", "1"}, run));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "campagna: mine is not a run directory of campagna one (it holds notes.txt, which "
      "no run writes): one writes only into an empty directory or one of its own, and "
      "removes only what it made itself\n");
  EXPECT_EQ(Slurp("mine/notes.txt"), "keep me\n");
  EXPECT_EQ(Slurp("mine/totale.dat"), "0\n");
}

TEST_F(Jobs, PathsALineCannotCarryAreRefusedBeforeAnythingIsWritten) {
  const std::vector<std::vector<std::string>> commands = {
      {"jobs", "c.db", "--dir", "two words"},
      {"jobs", "my campaign.db"},
      {"jobs", "c.db", "--dir", "$HOME/x"},
      {"jobs", "c.db", "--campagna", "bin/camp;agna"},
      {"slurm", "c.db", "-o", "my script.sbatch"},
      {"slurm", "c.db", "--sbatch", "--time=10\necho owned"},
  };
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command.back());
    CampagnaOutcome r = Campagna(With(command, kSweep));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("campagna: "), std::string::npos);
    // An empty directory shows that not even the database was created. The loop itself must write
    // no file here, or the count would no longer be 0.
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 0)
        << r.err;
  }
  EXPECT_NE(Campagna(With({"jobs", "c.db", "--dir", "a b"}, kSweep))
                .err.find("the results directory \"a b\" cannot stand in a command line"),
            std::string::npos);
}

// Adds to the tests a cluster, reached through cluster(), on which the written script is really
// submitted.
class SlurmJobs : public testutil::SlurmTest {};

TEST_F(SlurmJobs, TheArrayOfTheWrittenScriptIngestsToTheCampaignRunMakes) {
  // The real binary is named because the lines would otherwise start the program making this call,
  // which here is the test itself.
  CampagnaOutcome written =
      Campagna(With({"slurm", "c.db", "--limit", "2", "--sbatch", "--job-name=campagna-test",
                     "--campagna", CAMPAGNA_BIN},
                    kSweep));
  ASSERT_EQ(written.status, 0) << written.err;
  const fs::path here = fs::current_path();
  ASSERT_TRUE(fs::exists("c.db.sbatch"));
  const std::string script = Slurp("c.db.sbatch");
  // Six missing runs give the indexes 0 to 5, and --limit 2 becomes the %2 that bounds the tasks
  // running at once.
  EXPECT_NE(script.find("#SBATCH --array=0-5%2\n"), std::string::npos) << script;
  EXPECT_NE(script.find("#SBATCH --job-name=campagna-test\n"), std::string::npos);

  std::string err;
  const std::string job = cluster().Submit((here / "c.db.sbatch").string(), "/", &err);
  ASSERT_FALSE(job.empty()) << err;
  auto tasks = cluster().WaitForArray(job, 6, std::chrono::seconds(180), &err);
  ASSERT_TRUE(tasks) << err;
  for (const auto& [index, task] : *tasks) {
    EXPECT_EQ(task.state, "COMPLETED") << index;
    // The logs lie in the same folder as the run directories, so the ingest below, which must
    // refuse 0, also shows that these six plain files are passed over.
    EXPECT_TRUE(fs::exists(
        here / ("c.db.runs/slurm-" + job + "_" + std::to_string(index) + ".log")));
  }

  CampagnaOutcome ingest = Campagna({"ingest", "c.db", "c.db.runs"});
  EXPECT_EQ(ingest.status, 0) << ingest.err;
  EXPECT_EQ(ingest.out,
            "campagna: runs stored 6 (failed 0), already present 0, refused 0\n");
  EXPECT_EQ(Export("c.db"), LocalExport());

  CampagnaOutcome again = Campagna(With({"slurm", "c.db"}, kSweep));
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out,
            "campagna: no run missing in the database c.db: no script written\n");
}

}  // namespace
