// Faults a user can meet, run end to end on the built programs in a
// temporary directory: result files that cannot be created or written,
// address-space and file-size limits, the largest settings the command line
// accepts, and runners whose simulator fails; in-process, a failing random
// source and an allocation refused at every point of a run.  Whatever
// happens, a run ends with status 0 and complete result files, or with a
// clear message and status 1 (2 for a usage error): never a crash, and never
// a half-written result with a status that reports success.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "simulator/allocation_failure.h"
#include "simulator/ambiente.h"
#include "simulator/casuale.h"
#include "simulator/errore.h"
#include "simulator/main.h"
#include "simulator/riassunto.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;

namespace {

using testutil::Limits;
using testutil::Lines;
using testutil::RunProgram;
using testutil::RunResult;
using testutil::Slurp;
using testutil::TempDir;
using testutil::kAddressSanitizer;

std::vector<std::string> Args(std::initializer_list<std::string> rest) {
  std::vector<std::string> argv = {PROGETTO_BIN};
  argv.insert(argv.end(), rest);
  return argv;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Takes the name `name` in `dir` with a directory that holds a file, so that
// start-up cannot remove it and the run cannot create a file there.
void TakeWithDirectory(const TempDir& dir, const std::string& name) {
  fs::create_directory(dir / name);
  std::ofstream(dir / (name + "/occupato")) << "x";
}

const std::string kUsage = std::string("Uso del programma errato!\n") + kHelpText;
const std::string kCountFiles = "Impossibile salvare il numero di messaggi su file\n";
const std::string kNoMemory = "Errore nell'allocazione della memoria, fatale\n";

// True when `text` ends with `pattern`, in which each '#' stands for a
// decimal number.
bool EndsWithPattern(const std::string& text, const std::string& pattern) {
  size_t t = text.size(), p = pattern.size();
  while (p > 0) {
    if (pattern[p - 1] == '#') {
      size_t digits = 0;
      while (t > 0 && std::isdigit(static_cast<unsigned char>(text[t - 1]))) {
        --t;
        ++digits;
      }
      if (digits == 0) return false;
    } else if (t == 0 || text[t - 1] != pattern[p - 1]) {
      return false;
    } else {
      --t;
    }
    --p;
  }
  return true;
}

// The first of `patterns` that `text` ends with; patterns.size() when none.
size_t Ending(const std::string& text, const std::vector<std::string>& patterns) {
  size_t k = 0;
  while (k < patterns.size() && !EndsWithPattern(text, patterns[k])) ++k;
  return k;
}

const std::string kBalancing =
    "ERRORE impossibile salvare i dati relativi al bilanciamento\n";

// How a run ends that could not create or write a result file: with its own
// message, or that of the step that gave up after printing the cause.  The
// more specific endings come first.
const std::vector<std::string> kFileFailure = [] {
  std::vector<std::string> endings = {
      kCountFiles,
      kBalancing + "Errore nell'aggiornamento dell'albero HSD al passo #\n",
      kBalancing + "Errore nell'aggiornamento dell'albero LKH con # revocati\n",
      "5Errore nella creazione del file riassuntivo della simulazione\n",
      "6Errore nella creazione del file riassuntivo della simulazione\n",
      "Errore nella creazione del file riassuntivo della simulazione\n",
      "Errore: impossibile salvare su file il numero totale di messaggi\n",
  };
  for (const char* name : nomefile) {
    endings.push_back(std::string("Impossibile salvare su file ") + name + "\n");
  }
  return endings;
}();

const char kLkhBalancingFailed[] =
    "Errore nell'aggiornamento dell'albero LKH con # revocati\n";

// How a run ends that ran out of memory: with the allocation's own message,
// or that of the step that gave up after printing the cause, or with the
// session-key check that finds the users a new key could not be delivered to.
// The more specific endings come first.
const std::vector<std::string> kOutOfMemory = {
    "Errore nell'inserimento di #\nErrore nell'inizializzazione delle strutture datim "
    "fatale\n",
    "Errore nell'inserimento di #\nErrore nell'inserimento di utenti nell'alg. LKH\n",
    "Errore su Rekeying!\nErrore nell'aggiornamento dell'albero HSD al passo #\n",
    "ERRORE su ClassicRekeying\nErrore nell'aggiornamento dell'albero LKH con # "
    "revocati\n",
    kNoMemory,
    "Errore nell'inizializzazione delle strutture datim fatale\n",
    "Errore nella calloc in stainer_tree\n",
    "Errore nell'allocazione della capoerura\n",
    "errore nella realloc, funzione creasij\n",
    "Errore nell'aggiornamento dell'albero HSD al passo #\n",
    kLkhBalancingFailed,
    "L'algoritmo HSD non ha funzionato al passo #!\n e con # revocati\n",
    "L'algoritmo LKH non ha funzionato al passo #!\n e con # revocati\n",
};

// The result files of a run (those it left), by name.
std::map<std::string, std::string> ResultFiles(const TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.is_regular_file()) {
      files[entry.path().filename().string()] = Slurp(entry.path().string());
    }
  }
  return files;
}

// ---------------------------------------------------------------------------
// Result files that cannot be created.

TEST(UncreatableFiles, EachFileTheRunWritesEndsItWithItsMessage) {
  const struct {
    const char* taken;
    std::vector<std::string> args;
    std::string tail;  // how the output ends (all of it, when it starts with ^)
    size_t rounds;     // lines in nrevocati.dat
    size_t hsd, lkh;   // lines in hsd.dat and lkh.dat: none of a failed update
  } cases[] = {
      // Start-up: nothing printed before.
      {"hsd.dat", {}, "^" + kCountFiles, 0, 0, 0},
      {"lkh.dat", {}, "^" + kCountFiles, 0, 0, 0},
      {"nrevocati.dat", {}, "^" + kCountFiles, 0, 0, 0},
      // The first round.
      {"revocati.dat", {}, "^Impossibile salvare su file revocati.dat\n", 0, 0, 0},
      {"nsubset.dat", {}, "^1\tImpossibile salvare su file nsubset.dat\n", 1, 0, 0},
      {"subset.dat", {}, "^1\tImpossibile salvare su file subset.dat\n", 1, 0, 0},
      {"ins.dat", {}, "^1\tImpossibile salvare su file ins.dat\n", 1, 0, 0},
      {"canc.dat", {}, "^1\tImpossibile salvare su file canc.dat\n", 1, 0, 0},
      {"bil_hsd.dat",
       {},
       "^1\t" + kBalancing + "Errore nell'aggiornamento dell'albero HSD al passo 0\n",
       1,
       0,
       0},
      {"bil_lkh.dat",
       {},
       kBalancing + "Errore nell'aggiornamento dell'albero LKH con 1 revocati\n",
       1,
       1,
       0},
      // A round in which a batch is not due writes "-" lines.
      {"bil_hsd.dat",
       {"-rh", "2"},
       "^1\t-\tImpossibile salvare su file bil_hsd.dat\n",
       1,
       1,
       0},
      {"bil_lkh.dat",
       {"-rl", "2"},
       "-\tImpossibile salvare su file bil_lkh.dat\n",
       1,
       1,
       1},
      // The end of the run.
      {"riassunto.dat",
       {},
       "Errore nella creazione del file riassuntivo della simulazione\n",
       16,
       16,
       16},
      {"totale.dat",
       {},
       "Errore: impossibile salvare su file il numero totale di messaggi\n",
       16,
       16,
       16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.taken << " " << testing::PrintToString(c.args));
    TempDir dir;
    TakeWithDirectory(dir, c.taken);
    std::vector<std::string> argv = Args({"-s", "1"});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunProgram(argv, dir.path());
    EXPECT_EQ(r.status, 1);
    if (c.tail[0] == '^') {
      EXPECT_EQ(r.out, c.tail.substr(1));
    } else {
      EXPECT_TRUE(EndsWith(r.out, c.tail)) << r.out;
    }
    EXPECT_EQ(Lines(dir / "nrevocati.dat").size(), c.rounds);
    EXPECT_EQ(Lines(dir / "hsd.dat").size(), c.hsd);
    EXPECT_EQ(Lines(dir / "lkh.dat").size(), c.lkh);
    if (std::string(c.taken) != "totale.dat") {
      EXPECT_FALSE(fs::exists(dir / "totale.dat"));
    }
  }
}

// A working directory in which nothing can be created.  Permission bits do
// not stop root, so as root the directory is made immutable instead (the
// file system's own read-only flag, which binds root too).
class ReadOnlyDirectory {
 public:
  explicit ReadOnlyDirectory(const fs::path& path) : path_(path) {
    if (geteuid() != 0) {
      fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_exec);
      ok_ = true;
      return;
    }
    int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      ok_ = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
  }
  ~ReadOnlyDirectory() {
    int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
      int flags = 0;
      if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
        flags &= ~FS_IMMUTABLE_FL;
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      close(fd);
    }
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, ignored);
  }
  ReadOnlyDirectory(const ReadOnlyDirectory&) = delete;
  ReadOnlyDirectory& operator=(const ReadOnlyDirectory&) = delete;
  bool ok() const { return ok_; }

 private:
  fs::path path_;
  bool ok_ = false;
};

TEST(UncreatableFiles, ReadOnlyWorkingDirectory) {
  TempDir dir;
  ReadOnlyDirectory read_only(dir.path());
  if (!read_only.ok()) {
    GTEST_SKIP() << "this file system cannot make a directory read-only for root";
  }
  RunResult r = RunProgram(Args({"-s", "1"}), dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kCountFiles);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---------------------------------------------------------------------------
// Writes that fail part way: a file-size limit makes every write past it
// fail, as a full disk would.  A run either ends normally with every result
// file complete, or reports the failure; it never leaves a cut file behind a
// status of success.

TEST(FileSizeLimit, RunsEndCompleteOrReportTheFailedFile) {
  const std::vector<std::vector<std::string>> settings = {
      Args({"-s", "7"}),
      Args({"-n", "40", "-rh", "3", "-rl", "2", "-s", "8"}),
      Args({"-n", "10", "-x", "1", "2", "-a", "lkh", "-s", "9"}),
  };
  std::set<std::string> met;  // the endings of kFileFailure met
  for (const auto& args : settings) {
    SCOPED_TRACE(::testing::PrintToString(args));
    TempDir reference;
    ASSERT_EQ(RunProgram(args, reference.path()).status, 0);
    const auto complete = ResultFiles(reference);
    size_t largest = 0;
    for (const auto& [name, content] : complete)
      largest = std::max(largest, content.size());
    for (rlim_t limit : {rlim_t{0}, rlim_t{1}, rlim_t{20}, rlim_t{150}, rlim_t{1000},
                         rlim_t{largest - 1}, rlim_t{largest}}) {
      SCOPED_TRACE(limit);
      TempDir dir;
      RunResult r = RunProgram(args, dir.path(), Limits::FileSize(limit));
      ASSERT_EQ(r.signal, 0);
      if (r.status == 0) {
        EXPECT_EQ(ResultFiles(dir), complete);
        continue;
      }
      EXPECT_EQ(r.status, 1) << r.out;
      const size_t ending = Ending(r.out, kFileFailure);
      ASSERT_LT(ending, kFileFailure.size()) << r.out;
      met.insert(kFileFailure[ending]);
      // The summaries are replaced whole or not at all: each is absent or
      // complete, and no half-written temporary stays behind.
      const auto left = ResultFiles(dir);
      for (const char* name : {"riassunto.dat", "totale.dat"}) {
        if (left.count(name)) {
          EXPECT_EQ(left.at(name), complete.at(name)) << name;
        }
      }
      for (const auto& [name, content] : left) EXPECT_NE(name[0], '.') << name;
    }
  }
  // A file appended round by round fails first; the summary, the largest
  // file, fails on its own once everything else fits.
  for (const char* ending :
       {"Impossibile salvare su file revocati.dat\n",
        "Impossibile salvare su file subset.dat\n",
        "5Errore nella creazione del file riassuntivo della simulazione\n"}) {
    EXPECT_TRUE(met.count(ending)) << "never met: " << ending;
  }
}

TEST(FileSizeLimit, SummaryCutWithinARowOrAtItsEnd) {
  // riassunto.dat is written through a buffer of one file-system block: the
  // write that fails is the one that finds the buffer full, a column within
  // a row ("5") or the newline that ends a row ("6").  The seeds are looked
  // for so that the first block ends within a row, and exactly at a row end.
  TempDir probe;
  std::ofstream(probe / "blocco") << "x";
  struct stat info;
  ASSERT_EQ(stat((probe / "blocco").c_str(), &info), 0);
  if (info.st_blksize != 4096) GTEST_SKIP() << "this test expects 4096-byte blocks";
  constexpr size_t kBlock = 4096;
  std::string within, at_end;  // the seeds
  for (int seed = 1; seed <= 200 && (within.empty() || at_end.empty()); ++seed) {
    RunResult r = RunProgram(Args({"-a", "lkh", "-n", "300", "-s", std::to_string(seed)}),
                             probe.path());
    ASSERT_EQ(r.status, 0);
    const std::string summary = Slurp(probe / "riassunto.dat");
    ASSERT_GT(summary.size(), kBlock);
    // Every other file fits in the limit below; the summary does not.
    for (const char* name : {"nrevocati.dat", "lkh.dat", "revocati.dat", "bil_lkh.dat"}) {
      ASSERT_LT(Slurp(probe / name).size(), 3000u) << name;
    }
    (summary[kBlock] == '\n' ? at_end : within) = std::to_string(seed);
  }
  ASSERT_FALSE(within.empty() || at_end.empty());
  const struct {
    std::string seed;
    const char* message;
  } cases[] = {
      {within, "5Errore nella creazione del file riassuntivo della simulazione\n"},
      {at_end, "6Errore nella creazione del file riassuntivo della simulazione\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    TempDir dir;
    RunResult r = RunProgram(Args({"-a", "lkh", "-n", "300", "-s", c.seed}), dir.path(),
                             Limits::FileSize(3000));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(EndsWith(r.out, c.message)) << r.out;
    EXPECT_EQ(Lines(dir / "nrevocati.dat").size(), 300u);
    EXPECT_FALSE(fs::exists(dir / "riassunto.dat"));  // never a cut one
    EXPECT_FALSE(fs::exists(dir / ".riassunto.dat.tmp"));
    EXPECT_FALSE(fs::exists(dir / "totale.dat"));
  }
}

// ---------------------------------------------------------------------------
// Memory exhaustion under an address-space limit.

// The smallest address space (to 64 KiB) in which the program starts at all
// and prints its help text: below it the loader cannot map the libraries.
rlim_t StartUpAddressSpace() {
  TempDir dir;
  rlim_t lo = 1 << 20, hi = rlim_t{256} << 20;
  while (hi - lo > (64 << 10)) {
    rlim_t mid = lo + (hi - lo) / 2;
    RunResult r = RunProgram(Args({"-h"}), dir.path(), Limits::AddressSpace(mid));
    (r.status == 0 ? hi : lo) = mid;
  }
  return hi;
}

TEST(MemoryLimit, RunsEndNormallyOrWithAnAllocationMessage) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space and cannot run "
                    "under an address-space limit";
  }
  // Just above the least address space the C++ runtime cannot set up its
  // emergency room for exceptions, and a throw then finds no memory for the
  // exception itself: the runtime ends the process (see below).
  const rlim_t step = 64 << 10;
  const rlim_t start = StartUpAddressSpace() + step;
  const std::vector<std::vector<std::string>> settings = {
      Args({"-n", "512", "-r", "4", "-s", "3"}),
      Args({"-n", "300", "-x", "5", "20", "-rh", "7", "-rl", "3", "-f", "2", "-s", "4"}),
  };
  for (const auto& args : settings) {
    SCOPED_TRACE(::testing::PrintToString(args));
    TempDir reference;
    ASSERT_EQ(RunProgram(args, reference.path()).status, 0);
    const auto complete = ResultFiles(reference);
    // From the least address space a program starts in, upwards: the run
    // meets the limit at a later allocation each time, until it ends
    // normally.  Every run ends with the complete files, or with status 1
    // and the message of the allocation (or file) that failed.
    int failed = 0;
    for (rlim_t limit = start;; limit += step) {
      SCOPED_TRACE(testing::Message() << "limit " << limit);
      ASSERT_LT(limit, start + (rlim_t{256} << 20)) << "the run never ended normally";
      TempDir dir;
      RunResult r = RunProgram(args, dir.path(), Limits::AddressSpace(limit));
      if (r.status == 127 && r.out.empty()) continue;  // the loader gave up
      // Below the room the runtime needs to throw at all, the process ends
      // before any failure can be reported: look on from the first limit at
      // which a run reports one or ends normally.
      if (failed == 0 && r.signal != 0) continue;
      ASSERT_EQ(r.signal, 0) << "ended by a signal";
      if (r.status == 0) {
        EXPECT_EQ(ResultFiles(dir), complete);
        break;
      }
      ++failed;
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_TRUE(Ending(r.out, kOutOfMemory) < kOutOfMemory.size() ||
                  Ending(r.out, kFileFailure) < kFileFailure.size())
          << r.out;
      EXPECT_FALSE(fs::exists(dir / "totale.dat"));
    }
    EXPECT_GT(failed, 0) << "no limit was tight enough to fail the run";
  }
}

TEST(MemoryLimit, LargestTreeIsRefusedCleanly) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space and cannot run "
                    "under an address-space limit";
  }
  // 2^30 users are accepted; their arrays do not fit in 1 GiB.
  TempDir dir;
  RunResult r = RunProgram(Args({"-n", "1073741824", "-t", "3"}), dir.path(),
                           Limits::AddressSpace(rlim_t{1} << 30));
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kNoMemory);
  EXPECT_FALSE(fs::exists(dir / "revocati.dat"));
}

// ---------------------------------------------------------------------------
// The largest and oddest settings the command line accepts.

TEST(LargestSettings, RefusedOrRunWithinTheirLimits) {
  const std::vector<std::string> eighteen(18, "-v");
  std::vector<std::string> seventeen(15, "-v");
  seventeen.insert(seventeen.end(), {"-s", "3"});
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"one user past 2^30", {"-n", "1073741825"}, 2},
      {"past 32 bits", {"-n", "2147483648"}, 2},
      {"target past 32 bits", {"-t", "99999999999"}, 2},
      {"eighteen arguments", eighteen, 2},
      {"seventeen arguments", seventeen, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> argv = {PROGETTO_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunProgram(argv, dir.path());
    EXPECT_EQ(r.status, c.status);
    if (c.status == 2) {
      EXPECT_EQ(r.out, kUsage);
    } else {
      EXPECT_TRUE(EndsWith(r.out, "L'algoritmo e' stato eseguito con successo\n\n"));
      EXPECT_EQ(Lines(dir / "nrevocati.dat").size(), 16u);
    }
  }
}

TEST(LargestSettings, TargetFarAboveTheUsersRunsLikeTheDefaultTarget) {
  TempDir plain, far;
  ASSERT_EQ(RunProgram(Args({"-n", "16", "-s", "5"}), plain.path()).status, 0);
  RunResult r = RunProgram(Args({"-n", "16", "-t", "2000000000", "-s", "5"}), far.path());
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(ResultFiles(far), ResultFiles(plain));
}

TEST(LargestSettings, JoinsWithMaxBelowMinAdmitUsersToTheEnd) {
  TempDir dir;
  RunResult r = RunProgram(Args({"-n", "10", "-x", "3", "1", "-s", "4"}), dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  // Every leaf is revoked in the end, each once: the six excluded leaves were
  // admitted along the way.
  auto counts = Lines(dir / "nrevocati.dat");
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts.back(), "16");
  std::multiset<int> ids;
  for (const std::string& line : Lines(dir / "revocati.dat")) {
    std::istringstream in(line);
    for (int id; in >> id;) ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 16u);
  EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), 16u);
  EXPECT_EQ(*ids.begin(), 15);
  EXPECT_EQ(*ids.rbegin(), 30);
}

// ---------------------------------------------------------------------------
// A random source that fails, injected in-process.

// Runs rewrite their result files many times: the directory is in memory.
class InTempDir : public testutil::InTempDir {
 protected:
  InTempDir() : testutil::InTempDir(testutil::MemoryFolder()) {}
};

using FailingRandomSource = InTempDir;

TEST_F(FailingRandomSource, EndsTheRunWithTheSourcesText) {
  const std::string text = "error:0A000000:random number generator::failed";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<int32_t> draws;  // the draws that succeed before the failure
    size_t rounds;               // lines of nrevocati.dat then
    std::string not_reached;     // a trace line that must not be printed
  } cases[] = {
      {"first draw", {"-n", "16"}, {}, 0, ""},
      {"fourth round", {"-n", "16"}, {5, 1, 9}, 3, ""},
      {"within a round's batch", {"-n", "16", "-r", "3"}, {5, 1, 9, 2}, 1, ""},
      // The join after the first round draws how many users join.
      {"join draw",
       {"-n", "10", "-x", "1", "3", "-v"},
       {4},
       1,
       "Entro in revoca con num_revocati pari a 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"progetto"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testutil::Argv argv(std::move(args));
    ScriptedRandom source(c.draws, text);
    testutil::Capture out;
    const int status = RunSimulator(argv.argc(), argv.argv(), out.file(), &source);
    const std::string printed = out.str();
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(EndsWith(printed, text)) << printed;
    if (!c.not_reached.empty()) {
      EXPECT_EQ(printed.find(c.not_reached), std::string::npos) << printed;
    }
    EXPECT_EQ(source.draws(), c.draws.size());
    EXPECT_EQ(Lines("nrevocati.dat").size(), c.rounds);
    EXPECT_FALSE(fs::exists("riassunto.dat"));
    EXPECT_FALSE(fs::exists("totale.dat"));
  }
}

// ---------------------------------------------------------------------------
// Memory exhaustion at every allocation of a run, in-process: allocation k
// fails, for each k until a run needs no more.  Each run ends normally with
// the same files as without the failure, or with the message of the step
// that found memory lacking and status 1; nothing throws past RunSimulator.

using AllocationFailures = InTempDir;

TEST_F(AllocationFailures, EveryFailedAllocationEndsTheRunCleanly) {
  const std::vector<std::vector<std::string>> settings = {
      {"progetto", "-s", "1"},
      {"progetto", "-n", "10", "-x", "1", "2", "-s", "2"},
      {"progetto", "-n", "20", "-rh", "3", "-rl", "2", "-f", "2", "-s", "3"},
      {"progetto", "-n", "1", "-s", "4"},  // the one-user cover S(0,0)
  };
  std::set<size_t> met;  // the endings of kOutOfMemory met
  for (const auto& args : settings) {
    testutil::Argv argv(args);
    std::FILE* null = std::fopen("/dev/null", "w");
    ASSERT_EQ(RunSimulator(argv.argc(), argv.argv(), null), 0);
    std::fclose(null);
    const auto complete = ResultFiles(dir_);
    // Memory that stays exhausted from allocation k on, and memory that is
    // lacking for allocation k alone.
    for (int64_t refused : {INT64_MAX, int64_t{1}}) {
      SCOPED_TRACE(testing::Message()
                   << testing::PrintToString(args) << " refusing " << refused);
      for (int64_t allowed = 0;; ++allowed) {
        SCOPED_TRACE(allowed);
        testutil::Capture out;
        int status;
        bool was_refused;
        {
          FailingAllocations scope(allowed, refused);
          status = RunSimulator(argv.argc(), argv.argv(), out.file());
          was_refused = scope.refused();
        }
        const std::string printed = out.str();
        if (status == 0) {
          ASSERT_EQ(ResultFiles(dir_), complete);
        } else {
          ASSERT_EQ(status, 1) << printed;
          const size_t ending = Ending(printed, kOutOfMemory);
          ASSERT_LT(ending, kOutOfMemory.size()) << printed;
          met.insert(ending);
          ASSERT_FALSE(fs::exists("totale.dat"));
        }
        if (!was_refused) break;
      }
    }
  }
  for (size_t k = 0; k < kOutOfMemory.size(); ++k) {
    // The Classic LKH tree only loses nodes while users are revoked, and its
    // pools hand the freed ones back to balancing: a whole run never needs
    // fresh memory to balance it (ClassicLkhTest covers that failure).
    if (kOutOfMemory[k] == kLkhBalancingFailed) continue;
    EXPECT_TRUE(met.count(k)) << "never met: " << kOutOfMemory[k];
  }
}

// ---------------------------------------------------------------------------
// The runner with a simulator that cannot be started or does not end well:
// its message names the run, its status is 1, and the means of the runs
// completed before stay as they were.

std::string FailedRun(int run) {
  return "Esecutore: l'esecuzione " + std::to_string(run) +
         " del simulatore non \xE8 terminata correttamente\n";
}

// Writes `text` as an executable script `name` in `dir`.
void WriteScript(const TempDir& dir, const std::string& name, const std::string& text) {
  std::ofstream(dir / name) << text;
  fs::permissions(dir / name, fs::perms::owner_all);
}

TEST(RunnerFaults, FirstRunFailsWithTheRealSimulator) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::string taken;  // a result file name taken by a directory
    bool executable;
  } cases[] = {
      {"usage error", {"-n", "0"}, "", true},
      {"fatal condition", {"-s", "1"}, "lkh.dat", true},
      {"not executable", {"-s", "1"}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.executable) {
      fs::create_symlink(PROGETTO_BIN, dir / "progetto");
    } else {
      fs::copy_file(PROGETTO_BIN, dir / "progetto");
      fs::permissions(dir / "progetto", fs::perms::owner_read | fs::perms::owner_write);
    }
    if (!c.taken.empty()) TakeWithDirectory(dir, c.taken);
    std::vector<std::string> argv = {ESECUTORE_BIN, "2"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    RunResult r = RunProgram(argv, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(EndsWith(r.out, "--------1--------\n" +
                                    (c.options[0] == "-n" ? kUsage : std::string()) +
                                    (c.taken.empty() ? "" : kCountFiles) + FailedRun(1)))
        << r.out;
    for (const char* name : {"mediahsd.dat", "medialkh.dat", "mediasub.dat",
                             "datimedia.dat", "riassunto.0"}) {
      EXPECT_FALSE(fs::exists(dir / name)) << name;
    }
  }
}

TEST(RunnerFaults, SecondRunFailsAndTheFirstRunsMeansStay) {
  const std::vector<std::string> options = {"-n", "40", "-rh", "3", "-s", "11"};
  // One complete run with the same options gives the means to keep.
  TempDir once;
  fs::create_symlink(PROGETTO_BIN, once / "progetto");
  std::vector<std::string> argv = {ESECUTORE_BIN, "1"};
  argv.insert(argv.end(), options.begin(), options.end());
  ASSERT_EQ(RunProgram(argv, once.path()).status, 0);

  // The real simulator, started the second time with a bad command line.
  TempDir dir;
  WriteScript(dir, "progetto",
              "#!/bin/sh\n"
              "n=$(( $(cat volte 2>/dev/null || echo 0) + 1 ))\n"
              "echo $n > volte\n"
              "[ $n -eq 2 ] && exec " PROGETTO_BIN
              " -n 0\n"
              "exec " PROGETTO_BIN " \"$@\"\n");
  argv[1] = "3";
  RunResult r = RunProgram(argv, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(EndsWith(r.out, "--------2--------\n" + kUsage + FailedRun(2))) << r.out;
  EXPECT_EQ(Slurp(dir / "volte"), "2\n");
  for (const char* name :
       {"mediahsd.dat", "medialkh.dat", "mediasub.dat", "datimedia.dat", "riassunto.0"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Slurp(once / name).empty());
    EXPECT_EQ(Slurp(dir / name), Slurp(once / name));
  }
  EXPECT_FALSE(fs::exists(dir / "riassunto.1"));
}

}  // namespace
