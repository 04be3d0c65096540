// Batches, means and runs stopped part way, end to end on the built programs:
// killed with SIGKILL (as Ctrl-C, a cluster job's time limit or kill -9 stop
// them) at many moments, and run on a disk that fills up (a small tmpfs
// mounted for the test, where the test may mount one).  Whatever the moment,
// every file a user keeps (a run's summary, the means of a batch) is either
// absent or whole: byte for byte the file of an uninterrupted run, never a
// cut one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;

namespace {

using testutil::RunProgram;
using testutil::RunResult;
using testutil::Slurp;
using testutil::TempDir;

using Clock = std::chrono::steady_clock;

// The files of a batch's means, in the order in which an update replaces
// them: datimedia.dat, which counts the runs, last.
const std::vector<std::string> kMeanFiles = {"mediahsd.dat", "medialkh.dat", "mediasub.dat",
                                             "statistiche.dat", "datimedia.dat"};

// The content of a set of files; a file missing from the map is absent.
using Files = std::map<std::string, std::string>;

// The files named `names` that exist in `dir`, with their content.
Files Existing(const fs::path& dir, const std::vector<std::string>& names) {
  Files files;
  for (const std::string& name : names) {
    if (fs::is_regular_file(dir / name)) files[name] = Slurp((dir / name).string());
  }
  return files;
}

// The hidden files of `dir`: the temporaries of replacements under way.
std::vector<std::string> Hidden(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name[0] == '.') names.push_back(name);
  }
  return names;
}

std::vector<std::string> With(std::vector<std::string> argv,
                              const std::vector<std::string>& more) {
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

// ---------------------------------------------------------------------------
// A program killed, with every process it started, at a chosen moment.

// A change in the watched directory, as inotify reports it.
struct Event {
  std::string name;
  uint32_t mask = 0;
};

// When to kill: at the first event for which `on_event` returns true, or
// `after` from the start, whichever comes first.  Neither: never.
struct KillAt {
  std::function<bool(const Event&)> on_event;
  std::optional<Clock::duration> after;
};

struct KillOutcome {
  bool killed = false;
  int status = -1;  // the exit status when it ended by itself
  Clock::duration elapsed{};
};

// Runs `argv` (argv[0] a path) in `dir`, its own process group, with its
// output thrown away, watching the changes of `dir`; kills the whole group
// with SIGKILL at `kill`, and returns once every process of the group has
// ended.
KillOutcome RunAndKill(const std::vector<std::string>& argv, const fs::path& dir,
                       const KillAt& when) {
  // The simulator started by a runner that is killed passes to this process,
  // which can then wait for it: a killed run writes nothing after its end.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  KillOutcome outcome;
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(watch, 0);
  EXPECT_GE(inotify_add_watch(watch, dir.c_str(),
                              IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE),
            0);
  // Its output is kept to its last byte only: nothing reads it.
  SubprocessSet processes(1);
  SubprocessCommand command;
  command.argv = argv;
  command.directory = dir.string();
  std::string error;
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(processes.Start(0, command, &error)) << error;
  if (processes.running() == 0) return outcome;
  const pid_t pid = processes.pids()[0];

  alignas(inotify_event) char buffer[1 << 16];
  std::vector<SubprocessEnd> ended;
  while (true) {
    processes.Wait(0, &ended);
    if (!ended.empty()) break;  // ended by itself
    int timeout_ms = 20;
    if (when.after) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          start + *when.after - Clock::now());
      timeout_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 20));
    }
    pollfd ready = {watch, POLLIN, 0};
    poll(&ready, 1, timeout_ms);
    bool now = when.after && Clock::now() >= start + *when.after;
    for (ssize_t n; !now && (n = read(watch, buffer, sizeof(buffer))) > 0;) {
      for (char* p = buffer; p < buffer + n && !now;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        now = when.on_event && e->len > 0 && when.on_event({e->name, e->mask});
        p += sizeof(inotify_event) + e->len;
      }
    }
    if (now) {
      kill(-pid, SIGKILL);
      outcome.killed = true;
      while (ended.empty()) processes.Wait(-1, &ended);
      break;
    }
  }
  outcome.elapsed = Clock::now() - start;
  // Whatever else of the group is left, now this process's children.
  while (waitpid(-pid, nullptr, 0) > 0 || errno == EINTR) {
  }
  close(watch);
  if (!outcome.killed) {
    if (ended[0].exit_status) {
      outcome.status = *ended[0].exit_status;
    } else {
      // Killed by the group kill just as it ended.
      outcome.killed = ended[0].signal == SIGKILL;
    }
  }
  return outcome;
}

// Kills at the `n`th change (from 1) that `counts` counts.
KillAt AtEvent(std::function<bool(const Event&)> counts, int n) {
  auto seen = std::make_shared<int>(0);
  return {[counts, n, seen](const Event& e) { return counts(e) && ++*seen >= n; },
          std::nullopt};
}

// The changes of a mean file or of its temporary.
bool MeanFileEvent(const Event& e) {
  for (const std::string& name : kMeanFiles) {
    if (e.name.find(name) != std::string::npos) return true;
  }
  return false;
}

// Counts the changes that `counts` counts over an uninterrupted run.
int CountEvents(const std::vector<std::string>& argv, const fs::path& dir,
                const std::function<bool(const Event&)>& counts) {
  int n = 0;
  KillAt never = {[&](const Event& e) {
                    n += counts(e) ? 1 : 0;
                    return false;
                  },
                  std::nullopt};
  EXPECT_EQ(RunAndKill(argv, dir, never).status, 0);
  return n;
}

// `count` moments spread evenly over 1 .. `last`.
std::vector<int> Spread(int last, int count) {
  std::vector<int> moments;
  for (int i = 0; i < count; ++i) {
    moments.push_back(1 + static_cast<int>(int64_t{last - 1} * i / std::max(count - 1, 1)));
  }
  return moments;
}

// Fewer kills under AddressSanitizer, whose runs are slower.
int Kills(int normal) { return testutil::kAddressSanitizer ? normal / 2 : normal; }

// ---------------------------------------------------------------------------
// The batch and its reference: the same seeded batch run to its end, and the
// means that media writes from its first k summaries, for every k.

const std::vector<std::string> kBatchOptions = {"-n", "128", "-s", "40"};
constexpr int kRuns = 6;

std::string Summary(int k) { return "riassunto." + std::to_string(k); }

struct Reference {
  std::vector<std::string> summaries;  // riassunto.k
  std::vector<Files> means;            // means[k]: over the first k runs
  Clock::duration duration{};
};

// Runs the batch to its end in `dir` (with ./progetto in it), then media on
// its first k summaries for k = 1 .. kRuns.
Reference MakeReference(const fs::path& dir) {
  Reference ref;
  const Clock::time_point start = Clock::now();
  RunResult batch =
      RunProgram(With({ESECUTORE_BIN, std::to_string(kRuns)}, kBatchOptions), dir);
  ref.duration = Clock::now() - start;
  EXPECT_EQ(batch.status, 0) << batch.out;
  ref.means.push_back({});  // no run: no mean file
  for (int k = 0; k < kRuns; ++k) {
    ref.summaries.push_back(Slurp((dir / Summary(k)).string()));
    const fs::path scratch = dir / ("media" + std::to_string(k + 1));
    fs::create_directory(scratch);
    std::vector<std::string> argv = {MEDIA_BIN};
    for (int j = 0; j <= k; ++j) argv.push_back((dir / Summary(j)).string());
    EXPECT_EQ(RunProgram(argv, scratch).status, 0);
    ref.means.push_back(Existing(scratch, kMeanFiles));
  }
  // The batch's own means are those media forms from its summaries.
  EXPECT_EQ(Existing(dir, kMeanFiles), ref.means[kRuns]);
  return ref;
}

// Checks that each mean file in `dir` is that of `before` or that of `now`
// (a file missing from either is absent there), and that the files of `now`
// come first in the order of kMeanFiles: an update replaces them in this
// order, each whole.  `kept` is the number of runs, for messages.
void ExpectMeansBetween(const fs::path& dir, const Files& before, const Files& now,
                        int kept) {
  bool replaced = true;  // every file so far is that of `now`
  for (const std::string& name : kMeanFiles) {
    SCOPED_TRACE(name);
    const bool exists = fs::is_regular_file(dir / name);
    const std::string content = exists ? Slurp((dir / name).string()) : "";
    const bool is_now = now.count(name) ? exists && content == now.at(name) : !exists;
    const bool is_before =
        before.count(name) ? exists && content == before.at(name) : !exists;
    EXPECT_TRUE(is_now || is_before)
        << "with " << kept << " runs, " << name << " is "
        << (exists ? "neither the new means nor the earlier ones: a cut file of " +
                         std::to_string(content.size()) + " bytes"
                   : "missing");
    if (is_now && !is_before) {
      EXPECT_TRUE(replaced) << name << " was replaced before the files that come first";
    }
    if (!is_now) replaced = false;
  }
}

// Checks the files that a batch killed in `dir` left: the summaries of the
// first K runs, each whole, and mean files over K runs or, when the kill came
// between keeping run K's summary and replacing the means, over K - 1 runs.
// Within an update the means are replaced in the order of kMeanFiles, so the
// files already over K runs come first.  Returns K.
int ExpectWholeBatchFiles(const fs::path& dir, const Reference& ref) {
  int kept = 0;
  while (kept < kRuns && fs::exists(dir / Summary(kept))) ++kept;
  for (int k = 0; k < kRuns; ++k) {
    SCOPED_TRACE(Summary(k));
    if (k < kept) {
      EXPECT_EQ(Slurp((dir / Summary(k)).string()), ref.summaries[k]);
    } else {
      EXPECT_FALSE(fs::exists(dir / Summary(k)));
    }
  }
  // The summary of the next run, whole, when that run ended.
  if (fs::exists(dir / "riassunto.dat")) {
    if (kept == kRuns) {
      ADD_FAILURE() << "riassunto.dat beside the summaries of every run";
    } else {
      EXPECT_EQ(Slurp((dir / "riassunto.dat").string()), ref.summaries[kept]);
    }
  }
  ExpectMeansBetween(dir, ref.means[std::max(kept - 1, 0)], ref.means[kept], kept);
  return kept;
}

TEST(InterruptedBatch, EveryKillLeavesWholeSummariesAndMeans) {
  TempDir base(testutil::MemoryFolder());
  const fs::path ref_dir = base.path() / "riferimento";
  fs::create_directory(ref_dir);
  fs::create_symlink(PROGETTO_BIN, ref_dir / "progetto");
  const Reference ref = MakeReference(ref_dir);
  const std::vector<std::string> argv =
      With({ESECUTORE_BIN, std::to_string(kRuns)}, kBatchOptions);

  // Moments in time spread over the batch, mostly inside the simulator's
  // runs; and moments spread over the changes of the mean files, which come
  // in short updates between the runs.
  std::vector<KillAt> moments;
  const int timed = Kills(8);
  for (int i = 1; i <= timed; ++i) moments.push_back({nullptr, ref.duration * i / (timed + 1)});
  fs::create_directory(base.path() / "conta");
  fs::create_symlink(PROGETTO_BIN, base.path() / "conta/progetto");
  const int changes = CountEvents(argv, base.path() / "conta", MeanFileEvent);
  ASSERT_GT(changes, kRuns);
  for (int n : Spread(changes, Kills(28))) moments.push_back(AtEvent(MeanFileEvent, n));

  int killed = 0, between = 0, leftovers_checked = 0;
  std::map<int, int> at_runs;  // summaries kept when killed: how often
  for (size_t i = 0; i < moments.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "kill " << i);
    const fs::path dir = base.path() / ("lotto" + std::to_string(i));
    fs::create_directory(dir);
    fs::create_symlink(PROGETTO_BIN, dir / "progetto");
    const KillOutcome outcome = RunAndKill(argv, dir, moments[i]);
    if (!outcome.killed) {
      EXPECT_EQ(outcome.status, 0);
    } else {
      ++killed;
    }
    const int kept = ExpectWholeBatchFiles(dir, ref);
    ++at_runs[kept];
    if (kept > 0 && Existing(dir, kMeanFiles) != ref.means[kept]) ++between;
    // Whatever a killed batch left behind (temporaries included), the same
    // batch started again in that directory runs to the same end.
    if (outcome.killed && !Hidden(dir).empty() && leftovers_checked < 2) {
      ++leftovers_checked;
      RunResult again = RunProgram(argv, dir);
      EXPECT_EQ(again.status, 0) << again.out;
      EXPECT_EQ(Existing(dir, kMeanFiles), ref.means[kRuns]);
      EXPECT_EQ(Slurp((dir / Summary(kRuns - 1)).string()), ref.summaries[kRuns - 1]);
      EXPECT_TRUE(Hidden(dir).empty());
    }
    fs::remove_all(dir);
  }
  std::cout << "killed " << killed << " of " << moments.size()
            << " batches; summaries kept at the kill (count: batches):";
  for (const auto& [kept, n] : at_runs) std::cout << " " << kept << ": " << n;
  std::cout << "; killed between the summary and its means: " << between
            << "; restarted over leftovers: " << leftovers_checked << "\n";
  EXPECT_GT(killed, static_cast<int>(moments.size()) / 2);
}

// media over many summaries, killed while it reads them and while it
// replaces the means: the means of an earlier call stay, or the new ones are
// there, file by file in their order, each whole.
TEST(InterruptedMedia, EveryKillLeavesTheEarlierMeansOrTheNew) {
  TempDir base(testutil::MemoryFolder());
  const fs::path ref_dir = base.path() / "riferimento";
  fs::create_directory(ref_dir);
  fs::create_symlink(PROGETTO_BIN, ref_dir / "progetto");
  const Reference ref = MakeReference(ref_dir);
  // Every summary of the batch, ten times over: 60 runs to read.
  std::vector<std::string> argv = {MEDIA_BIN};
  for (int i = 0; i < 10; ++i) {
    for (int k = 0; k < kRuns; ++k) argv.push_back((ref_dir / Summary(k)).string());
  }
  const fs::path once = base.path() / "una";
  fs::create_directory(once);
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(RunProgram(argv, once).status, 0);
  const Clock::duration duration = Clock::now() - start;
  const Files now = Existing(once, kMeanFiles);
  const Files& before = ref.means[1];  // media on the first summary alone
  ASSERT_EQ(now.size(), kMeanFiles.size());
  ASSERT_NE(now.at("mediahsd.dat"), before.at("mediahsd.dat"));

  auto prepare = [&](const fs::path& dir) {
    fs::create_directory(dir);
    for (const auto& [name, content] : before) testutil::WriteResult(dir / name, content);
  };
  std::vector<KillAt> moments;
  const int timed = Kills(8);
  for (int i = 1; i <= timed; ++i) moments.push_back({nullptr, duration * i / (timed + 1)});
  prepare(base.path() / "conta");
  const int changes = CountEvents(argv, base.path() / "conta", MeanFileEvent);
  ASSERT_GE(changes, static_cast<int>(kMeanFiles.size()));
  for (int n : Spread(changes, Kills(24))) moments.push_back(AtEvent(MeanFileEvent, n));

  int killed = 0, mixed = 0;
  for (size_t i = 0; i < moments.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "kill " << i);
    const fs::path dir = base.path() / ("medie" + std::to_string(i));
    prepare(dir);
    const KillOutcome outcome = RunAndKill(argv, dir, moments[i]);
    killed += outcome.killed ? 1 : 0;
    if (!outcome.killed) {
      EXPECT_EQ(outcome.status, 0);
    }
    ExpectMeansBetween(dir, before, now, 60);
    const Files left = Existing(dir, kMeanFiles);
    mixed += left != before && left != now ? 1 : 0;
    // media called again over what the kill left finishes the job.
    RunResult again = RunProgram(argv, dir);
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(Existing(dir, kMeanFiles), now);
    EXPECT_TRUE(Hidden(dir).empty());
    fs::remove_all(dir);
  }
  std::cout << "killed " << killed << " of " << moments.size()
            << " calls of media; some files replaced, others not: " << mixed << "\n";
  EXPECT_GT(killed, static_cast<int>(moments.size()) / 2);
}

// A run of the simulator killed at its end, while it writes its summary and
// its totals: each is absent or whole, and the next run in that directory
// starts clean.
TEST(InterruptedRun, SummaryAndTotalsAreWholeOrAbsent) {
  TempDir base(testutil::MemoryFolder());
  const std::vector<std::string> argv = With({PROGETTO_BIN}, kBatchOptions);
  const fs::path ref_dir = base.path() / "riferimento";
  fs::create_directory(ref_dir);
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(RunProgram(argv, ref_dir).status, 0);
  const Clock::duration duration = Clock::now() - start;
  const Files complete = Existing(ref_dir, {"riassunto.dat", "totale.dat"});
  ASSERT_EQ(complete.size(), 2u);

  const auto summaries = [](const Event& e) {
    return e.name.find("riassunto.dat") != std::string::npos ||
           e.name.find("totale.dat") != std::string::npos;
  };
  std::vector<KillAt> moments;
  const int timed = Kills(6);
  for (int i = 1; i <= timed; ++i) moments.push_back({nullptr, duration * i / (timed + 1)});
  fs::create_directory(base.path() / "conta");
  const int changes = CountEvents(argv, base.path() / "conta", summaries);
  ASSERT_GE(changes, 2);
  for (int n : Spread(changes, Kills(16))) moments.push_back(AtEvent(summaries, n));

  int killed = 0, only_summary = 0;
  for (size_t i = 0; i < moments.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "kill " << i);
    const fs::path dir = base.path() / ("run" + std::to_string(i));
    fs::create_directory(dir);
    const KillOutcome outcome = RunAndKill(argv, dir, moments[i]);
    killed += outcome.killed ? 1 : 0;
    const Files left = Existing(dir, {"riassunto.dat", "totale.dat"});
    for (const auto& [name, content] : left) {
      EXPECT_EQ(content, complete.at(name)) << name << " is cut";
    }
    // The totals are written after the summary.
    EXPECT_TRUE(left.count("riassunto.dat") || !left.count("totale.dat"));
    only_summary += left.size() == 1 ? 1 : 0;
    RunResult again = RunProgram(argv, dir);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(Existing(dir, {"riassunto.dat", "totale.dat"}), complete);
    EXPECT_TRUE(Hidden(dir).empty());
    fs::remove_all(dir);
  }
  std::cout << "killed " << killed << " of " << moments.size()
            << " runs; with the summary but no totals yet: " << only_summary << "\n";
  EXPECT_GT(killed, static_cast<int>(moments.size()) / 2);
}

// ---------------------------------------------------------------------------
// A disk that fills up: a tmpfs of a few pages mounted for the test.

// A tmpfs of `pages` pages mounted at `dir` (created) for the object's life.
// Mounting needs root; ok() tells whether it worked, why() why not.
class Tmpfs {
 public:
  Tmpfs(const fs::path& dir, int64_t pages) : dir_(dir) {
    fs::create_directory(dir_);
    const std::string options =
        "size=" + std::to_string(pages * sysconf(_SC_PAGESIZE)) + ",mode=0755";
    ok_ = mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (!ok_) why_ = std::strerror(errno);
  }
  ~Tmpfs() {
    if (ok_ && umount2(dir_.c_str(), 0) != 0) umount2(dir_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  fs::path dir_;
  bool ok_ = false;
  std::string why_;
};

// The pages that the regular files of `dir` take on a tmpfs.
int64_t Pages(const Files& files) {
  const int64_t page = sysconf(_SC_PAGESIZE);
  int64_t pages = 0;
  for (const auto& [name, content] : files) {
    pages += (static_cast<int64_t>(content.size()) + page - 1) / page;
  }
  return pages;
}

Files RegularFiles(const fs::path& dir) {
  Files files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file() && !entry.is_symlink()) {
      files[entry.path().filename().string()] = Slurp(entry.path().string());
    }
  }
  return files;
}

void SayNoMount(const Tmpfs& disk) {
  std::cout << "cannot mount a tmpfs here (" << disk.why()
            << "): a file-size limit stands in for the full disk\n";
}

// The batch of the kill test in a tmpfs that its last update of the means
// does not fit in.  Each run keeps a summary larger than the five mean files,
// so that the space a batch needs grows from run to run; and an update of the
// means needs the most: the earlier means stay on the disk while the new ones
// are written out.  The tmpfs holds every file of the finished batch and half
// of the earlier means: the batch fails on the means of its last run.
TEST(FullDisk, BatchEndsWithTheMeansOfTheRunsBefore) {
  TempDir base("/tmp");
  const fs::path ref_dir = base.path() / "riferimento";
  fs::create_directory(ref_dir);
  fs::create_symlink(PROGETTO_BIN, ref_dir / "progetto");
  const Reference ref = MakeReference(ref_dir);

  // esecutore-padre starts ../progetto: the simulator stays off the tmpfs.
  fs::create_symlink(PROGETTO_BIN, base.path() / "progetto");
  const fs::path dir = base.path() / "lotto";
  const Files finished = RegularFiles(ref_dir);
  const int64_t earlier = Pages(ref.means[kRuns - 1]);
  ASSERT_GT(Pages({{"riassunto.0", ref.summaries[0]}}), earlier)
      << "the summaries must outgrow the means for the last update to fail first";
  Tmpfs disk(dir, Pages(finished) + earlier / 2);
  const std::vector<std::string> argv =
      With({ESECUTORE_PADRE_BIN, std::to_string(kRuns)}, kBatchOptions);
  if (!disk.ok()) {
    SayNoMount(disk);
    // Each file alone: the statistics of a batch of LKH alone are its
    // largest file; the first update of the means stops on them.
    fs::create_directory(dir);
    RunResult r = RunProgram(With({ESECUTORE_PADRE_BIN, "2", "-a", "lkh"}, kBatchOptions),
                             dir, testutil::Limits::FileSize(4096));
    EXPECT_EQ(r.status, 1);
    const std::string message = "\nEsecutore: impossibile scrivere il file statistiche.dat\n";
    EXPECT_EQ(r.out.rfind(message), r.out.size() - message.size()) << r.out;
    EXPECT_EQ(r.out.find("--------2--------"), std::string::npos);
    EXPECT_TRUE(Existing(dir, kMeanFiles).empty());
    EXPECT_TRUE(fs::exists(dir / "riassunto.0"));
    EXPECT_TRUE(Hidden(dir).empty());
    return;
  }
  RunResult r = RunProgram(argv, dir);
  EXPECT_EQ(r.status, 1) << r.out;
  // The means of the last run were the ones that did not fit.
  EXPECT_NE(r.out.find("--------" + std::to_string(kRuns) + "--------\n"), std::string::npos);
  const std::string message = "\nEsecutore: impossibile scrivere il file ";
  const size_t at = r.out.rfind(message);
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string named = r.out.substr(at + message.size());
  EXPECT_TRUE(std::any_of(kMeanFiles.begin(), kMeanFiles.end(),
                          [&](const std::string& f) { return named == f + "\n"; }))
      << named;
  std::cout << "the full disk stopped the batch at " << named;
  // Every summary is kept, the last one's included; the means are all
  // those of the runs before it.
  for (int k = 0; k < kRuns; ++k) {
    EXPECT_EQ(Slurp((dir / Summary(k)).string()), ref.summaries[k]) << Summary(k);
  }
  EXPECT_EQ(Existing(dir, kMeanFiles), ref.means[kRuns - 1]);
  EXPECT_TRUE(Hidden(dir).empty());
}

TEST(FullDisk, MediaLeavesTheEarlierMeans) {
  TempDir base("/tmp");
  const fs::path ref_dir = base.path() / "riferimento";
  fs::create_directory(ref_dir);
  fs::create_symlink(PROGETTO_BIN, ref_dir / "progetto");
  const Reference ref = MakeReference(ref_dir);
  std::vector<std::string> argv = {MEDIA_BIN};
  for (int k = 0; k < kRuns; ++k) argv.push_back((ref_dir / Summary(k)).string());

  // Room for the earlier means and half the new ones.
  const fs::path dir = base.path() / "medie";
  const Files& before = ref.means[1];
  Tmpfs disk(dir, Pages(before) + Pages(ref.means[kRuns]) / 2);
  testutil::Limits limits;
  if (!disk.ok()) {
    SayNoMount(disk);
    // Each file alone: statistiche.dat does not fit.
    limits = testutil::Limits::FileSize(before.at("statistiche.dat").size() / 2);
  }
  for (const auto& [name, content] : before) testutil::WriteResult(dir / name, content);
  RunResult r = RunProgram(argv, dir, limits);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("media: impossibile scrivere il file ", 0), 0u) << r.out;
  EXPECT_EQ(Existing(dir, kMeanFiles), before);
  EXPECT_TRUE(Hidden(dir).empty());
}

// The simulator's own summaries on a full disk: a summary that does not fit
// is not written at all, nor are the totals after it; totals that do not fit
// leave the summary whole.
TEST(FullDisk, RunLeavesNoCutSummary) {
  TempDir base("/tmp");
  const std::vector<std::string> argv = With({PROGETTO_BIN}, kBatchOptions);
  ASSERT_EQ(RunProgram(argv, base.path()).status, 0);
  Files rounds = RegularFiles(base.path());
  const std::string summary = rounds.at("riassunto.dat");
  rounds.erase("riassunto.dat");
  rounds.erase("totale.dat");
  const int64_t summary_pages = Pages({{"riassunto.dat", summary}});
  ASSERT_GE(summary_pages, 2);
  const struct {
    const char* name;
    int64_t pages;
    std::string message;
    Files left;
  } cases[] = {
      {"no room for the summary", Pages(rounds) + summary_pages / 2,
       "Errore nella creazione del file riassuntivo della simulazione\n",
       {}},
      {"no room for the totals", Pages(rounds) + summary_pages,
       "Errore: impossibile salvare su file il numero totale di messaggi\n",
       {{"riassunto.dat", summary}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = base.path() / "disco";
    Tmpfs disk(dir, c.pages);
    if (!disk.ok()) {
      SayNoMount(disk);
      GTEST_SKIP() << "FileSizeLimit in faults_test.cc cuts these files under a limit";
    }
    RunResult r = RunProgram(argv, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.size() >= c.message.size() &&
                r.out.compare(r.out.size() - c.message.size(), c.message.size(),
                              c.message) == 0)
        << r.out;
    EXPECT_EQ(Existing(dir, {"riassunto.dat", "totale.dat"}), c.left);
    EXPECT_TRUE(Hidden(dir).empty());
  }
}

}  // namespace
