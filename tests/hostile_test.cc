// campagna tried as a hostile but realistic user would: links where
// directories were expected, a user's files where campagna works, run
// directories copied or relabelled by mistake, special files where results
// belong, numbers past their range, a full disk, a rebuild during a
// campaign, kill -9, a run that never ends, a database edited by hand.  One
// table: each case spoils a fresh copy of one small campaign, runs campagna
// (the real program where the case kills it or acts while it runs), and
// checks its exit status, its message and what it left: the database, its
// export and the user's files as they were, unless the case says what must
// change.
//
// The cases that mount a file system (a full tmpfs, read-only media) need
// root: elsewhere they are skipped, except under CI=true, where they must
// run.  Their mounts are undone whatever the outcome.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "campagna/binary.h"
#include "tests/testutil.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testutil::ProcessRuns;
using testutil::Slurp;
using testutil::Sql;
using testutil::TempDir;

// The options of the small campaign every case starts from: four
// configurations, seeds 1 and 2 made and stored, seeds 3 and 4 asked for
// and made into run directories by `campagna one`, not ingested.
const std::vector<std::string> kSweep = {"--", "-n", "64", "-r", "2,4", "-f", "3,4"};

using testutil::CampagnaOutcome;

// Runs campagna with `args`: through its entry point, or, when `during` is
// given, as the real program, and `during` is called with its process id
// once it has started.
CampagnaOutcome Campagna(const std::vector<std::string>& args,
                         const std::function<void(pid_t)>& during = nullptr) {
  // `during` runs on this thread and must return before Wait() is reached, so a callback that
  // polls has to give up by itself. WaitFor's default limit of 20 seconds stays well inside the
  // two minutes given to the process.
  if (!during) return testutil::Campagna(args);
  testutil::CampagnaProcess process(args, std::chrono::minutes(2));
  during(process.pid());
  return process.Wait();
}

// `args` is taken by value, so the caller's list is not touched. kSweep goes in as `more` because
// it opens with "--": campagna's own options must come before it.
std::vector<std::string> With(std::vector<std::string> args,
                              const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Every row of every table, in order: what the database holds.
std::string Dump(const std::string& db) {
  sqlite3* handle = nullptr;
  std::string text;
  // SQLite usually hands back a handle even when the open fails, so it is closed on this path too.
  // The text returned holds no row, so a caller polling for a stored run simply sees that there is
  // none yet.
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return "cannot open";
  }
  for (const char* table : {"configurations", "requested", "runs", "rounds"}) {
    sqlite3_stmt* s = nullptr;
    // The fixed order makes two dumps comparable as plain strings: rows are sorted by their first
    // two columns, not by where they lie in the file.
    const std::string sql = std::string("SELECT * FROM ") + table + " ORDER BY 1, 2";
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      // A table that cannot be read leaves a line in the text instead of ending the dump, so its
      // loss shows up as a difference.
      text += std::string("no table ") + table + "\n";
      continue;
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(s); ++c) {
        // SQLite gives a null pointer for an SQL NULL, which is written as a word to tell it from
        // an empty text. Each value is followed by '|', so a value past the first column stands
        // between two bars: the rebuild case counts "|ok|" on that ground.
        const auto* value = sqlite3_column_text(s, c);
        text += value != nullptr ? reinterpret_cast<const char*>(value) : "NULL";
        text += '|';
      }
      text += '\n';
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(handle);
  return text;
}


// What a folder of the user's holds: every path with its content (a link
// with its target), without following links.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  // The map sorts by path, so two snapshots compare equal whatever order the directory yields its
  // entries in. Keys are full paths: only snapshots of the same root can be compared.
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    // This test must come first: is_regular_file() follows links, so a link to a file would
    // otherwise be recorded with its target's content, and swapping a file for such a link would
    // go unseen.
    if (it->is_symlink()) {
      files[p.string()] = "-> " + fs::read_symlink(p).string();
    } else if (it->is_regular_file()) {
      files[p.string()] = Slurp(p.string());
    } else {
      // Directories, FIFOs and devices are recorded by presence alone. Reading them here could
      // block for ever on the FIFO, or never reach an end on the device, that some cases plant in
      // a run directory.
      files[p.string()] = "(other)";
    }
  }
  return files;
}


// Polls `done` every 5 ms until it holds or `limit` has passed. The condition is tried before the
// clock, so it is evaluated at least once, and the steady clock keeps the limit right if the
// system time is changed.
template <typename Predicate>
bool WaitFor(Predicate done, milliseconds limit = milliseconds(20000)) {
  const auto deadline = steady_clock::now() + limit;
  while (!done()) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// Removing first makes this a new file: a link at `path` is replaced rather than written through,
// and an old file without write permission is no obstacle. A path that does not exist yet is fine,
// as the error is dropped.
void Replace(const fs::path& path, const std::string& content) {
  std::error_code ec;
  fs::remove(path, ec);
  std::ofstream(path, std::ios::binary) << content;
}

// Relabels run directory `dir`: `from` becomes `to` in its esecuzione.txt.
// Returns the command that ingests it into `db`.
std::vector<std::string> Relabel(const fs::path& dir, const std::string& from,
                                 const std::string& to, const std::string& db) {
  const fs::path info = dir / "esecuzione.txt";
  // Only the first occurrence is changed, and `from` must be present, since replace() throws on
  // the npos that find() would give. Callers put line breaks around "seme 3" so that it matches a
  // whole line and not the start of a longer number.
  std::string text = Slurp(info.string());
  EXPECT_NE(text.find(from), std::string::npos);
  text.replace(text.find(from), from.size(), to);
  Replace(info, text);
  return {"ingest", db, dir.string()};
}

// One case's world: a copy of the base campaign in a directory of its own,
// with a folder of the user's files, and the mounts made for the case,
// undone when it ends whatever happened.
struct World {
  TempDir dir;
  std::string db;
  fs::path user;     // the user's own files
  fs::path runs;     // run directories made by one: c<id>-s3, c<id>-s4
  std::vector<std::string> mounts;

  ~World() {
    // Undone in reverse, so that a later mount goes before one it may lie on. The destructor's
    // body runs before the members are destroyed, so the mounts are gone before `dir` is.
    // MNT_DETACH works even while a mount is in use. The read-only case records its target twice,
    // once for the remount; the second umount2 then fails, which does no harm.
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
      umount2(it->c_str(), MNT_DETACH);
    }
  }
  std::string operator/(const std::string& name) const { return dir / name; }
  // The run directory of the configuration with `options` and `seed`.
  fs::path Run(const std::string& options, int seed) const {
    // The directory name is built from the id the database gave the configuration: id 3 with seed
    // 4 gives runs/c3-s4. `options` must match the stored text exactly; otherwise the id is -1 and
    // the path names a directory that was not made. Only seeds 3 and 4 have directories.
    sqlite3* handle = nullptr;
    sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(handle, "SELECT id FROM configurations WHERE options = ?", -1, &s,
                       nullptr);
    sqlite3_bind_text(s, 1, options.c_str(), -1, SQLITE_TRANSIENT);
    const int64_t id = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    sqlite3_close(handle);
    return runs / ("c" + std::to_string(id) + "-s" + std::to_string(seed));
  }
  bool Mount(const std::string& source, const std::string& target, const char* type,
             unsigned long flags, const std::string& data) {
    // The target is recorded only once mount() has succeeded, so the destructor does not try to
    // undo a mount that was never made. A null `type` is accepted for bind mounts and remounts,
    // where the kernel ignores it.
    if (mount(source.c_str(), target.c_str(), type, flags, data.c_str()) != 0) return false;
    mounts.push_back(target);
    return true;
  }
};

// Makes the base campaign once, in `base`.
void MakeBase(const TempDir& base) {
  // The assertions here return from this function only, so the caller has to ask HasFatalFailure()
  // before it uses `base`.
  const std::string db = base / "c.db";
  ASSERT_EQ(Campagna(With({"run", db, "--runs", "2"}, kSweep)).status, 0);
  const CampagnaOutcome jobs = Campagna(With({"jobs", db, "--runs", "4", "--dir", base / "runs"},
                                     kSweep));
  ASSERT_EQ(jobs.status, 0) << jobs.all();
  // Each line printed by jobs is a command to carry out. It is split at white space with no regard
  // for quotes, so the path of `base` must not contain spaces.
  std::istringstream lines(jobs.out);
  int made = 0;
  for (std::string line; std::getline(lines, line); ++made) {
    std::istringstream words(line);
    std::vector<std::string> args;
    for (std::string w; words >> w;) args.push_back(w);
    // The first word is the program itself, while Campagna() takes only the arguments after it.
    args.erase(args.begin());
    ASSERT_EQ(Campagna(args).status, 0) << line;
  }
  // Four configurations, each asked for 4 runs with 2 stored, leave 4 * (4 - 2) = 8 to make.
  ASSERT_EQ(made, 8);
  fs::create_directories(base / "user");
  std::ofstream(base / "user/thesis.tex") << "\\chapter{Results}\n";
  std::ofstream(base / "user/secret.txt") << "not for a shared database\n";
  // This file bears the name of a result file on purpose: code that wrote or cleaned up results by
  // name in the user's folder would change it, and the snapshot would tell.
  std::ofstream(base / "user/hsd.dat") << "a file of the user's own\n";
}

// A stand-in simulator: writes its process id into `pids`, then sleeps
// (replacing itself by sleep, so that the id stays the one written).
std::string Sleeper(const World& w) {
  const std::string script = w / "sleeper";
  fs::create_directories(w / "pids");
  // The directory is quoted but the last $$ is not, so the shell expands it and process 1234
  // creates pids/1234. One file thus appears per simulator started, and its name is the id to look
  // for. Sixty seconds outlast the waits in the cases that use it, so a sleeper found gone was
  // killed and did not just finish.
  std::ofstream(script) << "#!/bin/sh\necho $$ > '" << (w / "pids") << "/'$$\n"
                        << "exec sleep 60\n";
  chmod(script.c_str(), 0755);
  return script;
}

// One row of the table. `setup` runs before the reference dumps and snapshots are taken, so the
// damage it does belongs to the state that must survive; `during`, if set, acts on the live
// process, and `after` runs last, once the common checks are made.
struct Case {
  const char* name;
  // Spoils the world; returns the command's arguments.
  std::function<std::vector<std::string>(World&)> setup;
  // The exit status expected, or 128 plus the signal number when the program is killed by a
  // signal.
  int status;
  // A piece of text that must occur somewhere in what the command printed.
  std::string message;
  bool root = false;               // mounts a file system
  bool database_changes = false;   // the command may store runs
  std::function<void(pid_t, World&)> during = nullptr;
  std::function<void(World&, const CampagnaOutcome&)> after = nullptr;
};

TEST(Hostile, EachCaseIsRefusedOrContainedAndTouchesNothingElse) {
  TempDir base;
  MakeBase(base);
  // A fatal failure in MakeBase does not end this test by itself; without this line every case
  // would run on a half-made campaign.
  if (HasFatalFailure()) return;
  const bool root = geteuid() == 0;
  const char* ci = std::getenv("CI");
  const bool in_ci = ci != nullptr && std::string(ci) == "true";
  const std::string c4 = "-n 64 -r 4";  // a configuration of the base campaign

  const Case cases[] = {
      {"DB.scratch is a symbolic link to a folder of the user's",
       [](World& w) {
         // The link leads to the folder that is snapshotted, so a file created or deleted through
         // it would be noticed.
         fs::create_directory_symlink(w.user, w.db + ".scratch");
         return With({"run", w.db, "--runs", "3"}, kSweep);
       },
       1, "c.db.scratch is not a scratch directory of campagna (it is a symbolic link)"},
      {"DB.scratch is a real folder holding a user's file",
       [](World& w) {
         fs::create_directory(w.db + ".scratch");
         std::ofstream(w.db + ".scratch/notes.txt") << "mine\n";
         return With({"run", w.db, "--runs", "3"}, kSweep);
       },
       1, "(it holds notes.txt, which campagna does not make)",
       false, false, nullptr,
       [](World& w, const CampagnaOutcome&) {
         // The scratch folder lies outside both snapshots, so its file is checked here.
         EXPECT_EQ(Slurp(w.db + ".scratch/notes.txt"), "mine\n");
       }},
      {"a run directory relabelled with another seed",
       [&c4](World& w) { return Relabel(w.Run(c4, 3), "\nseme 3\n", "\nseme 4\n", w.db); },
       1, "refused: revocati.dat, round 1: user "},
      {"a run directory relabelled with another batch size",
       [&c4](World& w) { return Relabel(w.Run(c4, 3), "-r 4", "-r 2", w.db); },
       1, "users drawn, and -n 64 -r 2 draws 2 in that round"},
      {"a run directory relabelled with another fan-out",
       [&c4](World& w) { return Relabel(w.Run(c4, 3), "-r 4", "-r 4 -f 4", w.db); },
       1, ", round 1: \""},
      {"a per-round count edited with totals to match",
       [&c4](World& w) {
         const fs::path dir = w.Run(c4, 3);
         std::string hsd = Slurp((dir / "hsd.dat").string());
         // Adds one to the second line of hsd.dat. With "40\n7\n9\n", `second` is 3 and `end` is
         // 4, so the 7 becomes 8.
         const size_t second = hsd.find('\n') + 1;
         const size_t end = hsd.find('\n', second);
         hsd.replace(second, end - second,
                     std::to_string(std::stoll(hsd.substr(second, end - second)) + 1));
         Replace(dir / "hsd.dat", hsd);
         std::string totale;
         std::istringstream lines(Slurp((dir / "totale.dat").string()));
         int k = 0;
         for (std::string line; std::getline(lines, line); ++k) {
           // Despite its name, `colon` is the position just after the last space, where the number
           // starts. The first two totals go up by one to agree with the edited round, which
           // leaves riassunto.dat as the file that gives the edit away.
           const size_t colon = line.rfind(' ') + 1;
           const long long value = std::stoll(line.substr(colon)) + (k < 2 ? 1 : 0);
           totale += line.substr(0, colon) + std::to_string(value) + "\n";
         }
         Replace(dir / "totale.dat", totale);
         return std::vector<std::string>{"ingest", w.db, dir};
       },
       1, "riassunto.dat is not the run's summary: its row 2 differs from hsd.dat"},
      {"progetto.out is a symbolic link to a file outside the directory",
       [&c4](World& w) {
         const fs::path dir = w.Run(c4, 3);
         fs::remove(dir / "progetto.out");
         // The target is the user's secret.txt. Since the database must dump the same before and
         // after, none of its text can have been stored.
         fs::create_symlink(w.user / "secret.txt", dir / "progetto.out");
         return std::vector<std::string>{"ingest", w.db, dir};
       },
       1, "not a run directory of campagna one: its progetto.out is not a regular file"},
      {"progetto.out is a FIFO",
       [&c4](World& w) {
         const fs::path dir = w.Run(c4, 3);
         fs::remove(dir / "progetto.out");
         // Opening a FIFO to read blocks until someone opens it to write, and nobody does here:
         // ingest has to look at the file's type before it opens it, or this case would hang.
         mkfifo((dir / "progetto.out").c_str(), 0644);
         return std::vector<std::string>{"ingest", w.db, dir};
       },
       1, "its progetto.out is not a regular file"},
      {"progetto.out is a character device",
       [&c4](World& w) {
         const fs::path dir = w.Run(c4, 3);
         fs::remove(dir / "progetto.out");
         // Making a device node needs privileges. Without them a link to /dev/zero takes its
         // place, which must be refused with the same message; reading either one would never end.
         if (mknod((dir / "progetto.out").c_str(), S_IFCHR | 0644, makedev(1, 5)) != 0) {
           fs::create_symlink("/dev/zero", dir / "progetto.out");  // not root
         }
         return std::vector<std::string>{"ingest", w.db, dir};
       },
       1, "its progetto.out is not a regular file"},
      {"--runs past 64 bits",
       [](World& w) {
         // This is 2^63 - 1, which still fits a signed 64-bit integer but is far above the limit
         // of 2^31 - 1. In the next case 4294967297 is 2^32 + 1, which cut to 32 bits would pass
         // for seed 1, already stored. Such bad options exit with 2, while refused files and
         // databases exit with 1.
         return With({"run", w.db, "--runs", "9223372036854775807"}, kSweep);
       },
       2, "--runs 9223372036854775807 is out of range: from 1 to 2147483647"},
      {"--seed past 32 bits",
       [](World& w) { return With({"run", w.db, "--seed", "4294967297"}, kSweep); },
       2, "--seed 4294967297 is out of range"},
      {"--seed written in hex",
       [](World& w) { return With({"jobs", w.db, "--seed", "0x10"}, kSweep); },
       2, "--seed wants a decimal number, not \"0x10\""},
      {"plot -o on a full disk keeps the old picture",
       [](World& w) {
         const std::string full = w / "full";
         fs::create_directory(full);
         // An empty argument list tells the loop below that the world could not be prepared.
         if (!w.Mount("tmpfs", full, "tmpfs", 0, "size=256k")) return std::vector<std::string>{};
         std::ofstream(full + "/campagna.png") << "the old picture\n";
         std::ofstream(full + "/campagna.svg") << "the old drawing\n";
         // The old pictures are written first, while there is room. The filler then grows until a
         // write fails: 256k holds at most 64 blocks of 4096 bytes.
         std::ofstream filler(full + "/filler");
         const std::string block(4096, 'x');
         while (filler.write(block.data(), block.size())) {
         }
         return std::vector<std::string>{"plot", w.db, "--x", "r", "-o",
                                         full + "/campagna"};
       },
       1, "cannot write the file", true, false, nullptr,
       [](World& w, const CampagnaOutcome&) {
         // The full file system is in neither snapshot, so the old files are compared here. The
         // temporary file must be gone as well, or a failed plot would go on taking space on a
         // full disk.
         EXPECT_EQ(Slurp(w / "full/campagna.png"), "the old picture\n");
         EXPECT_EQ(Slurp(w / "full/campagna.svg"), "the old drawing\n");
         EXPECT_FALSE(fs::exists(w / "full/.campagna.png.tmp"));
       }},
      {"the reports on read-only media",
       [](World& w) {
         const std::string media = w / "media";
         fs::create_directory(media);
         // It takes two calls because Linux ignores MS_RDONLY when a bind mount is first made; the
         // remount then sets it. Only the view under `media` becomes read-only: the same database
         // stays writable through w.db.
         if (!w.Mount(w.dir.path().string(), media, nullptr, MS_BIND, "") ||
             !w.Mount("", media, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, "")) {
           return std::vector<std::string>{};
         }
         return std::vector<std::string>{"status", media + "/c.db"};
       },
       0, "total (4 configurations)", true},
      {"the simulator rebuilt while run goes on",
       [](World& w) {
         // The case replaces a copy, so the simulator built for the other tests is left alone.
         // With one job at a time and 40 runs, most runs are still to start when the first is
         // stored.
         fs::copy_file(PROGETTO_BIN, w / "progetto");
         return std::vector<std::string>{"run", w / "fresh.db", "-j", "1", "--runs", "40",
                                         "--progetto", w / "progetto", "--", "-n", "4096",
                                         "-r", "16", "-t", "512"};
       },
       0, "ok 40, failed 0, missing 0", false, true,
       [](pid_t, World& w) {
         // Once a run is stored, the file is replaced by another program.
         WaitFor([&w] { return fs::exists(w / "fresh.db") && Dump(w / "fresh.db").find("|ok|") != std::string::npos; });
         // The new program is written under another name and renamed into place, because Linux
         // refuses to open for writing an executable that is running. The rename gives the path a
         // new file and leaves the old one intact for whoever holds it open. If started, the new
         // program would betray itself twice: by its marker file and by exit status 3.
         const std::string next = w / "progetto.next";
         std::ofstream(next) << "#!/bin/sh\ntouch '" << (w / "the-new-build-ran")
                             << "'\nexit 3\n";
         chmod(next.c_str(), 0755);
         fs::rename(next, w / "progetto");
       },
       [](World& w, const CampagnaOutcome&) {
         std::string error;
         // The digest is taken from the simulator that was copied, not from w / "progetto", which
         // by now holds the replacement.
         const auto original = FileDigest(PROGETTO_BIN, &error);
         ASSERT_TRUE(original) << error;
         const std::string dump = Dump(w / "fresh.db");
         EXPECT_EQ(dump.find("|ok|") != std::string::npos, true);
         size_t runs = 0;
         for (size_t at = dump.find("|ok|"); at != std::string::npos;
              at = dump.find("|ok|", at + 1)) {
           ++runs;
         }
         EXPECT_EQ(runs, 40u);
         size_t digests = 0;
         for (size_t at = dump.find(*original); at != std::string::npos;
              at = dump.find(*original, at + 1)) {
           ++digests;
         }
         EXPECT_EQ(digests, 40u);  // every run under the digest of what ran
         EXPECT_FALSE(fs::exists(w / "the-new-build-ran"));
       }},
      {"kill -9 of run leaves no simulator running",
       [](World& w) {
         // With two jobs and simulators that only sleep, exactly two are running at a time, though
         // four runs are asked for. That is why the callback waits for two files in `pids`: the
         // kill must come when both have started.
         return std::vector<std::string>{"run", w / "fresh.db", "-j", "2", "--runs", "4",
                                         "--progetto", Sleeper(w), "--", "-n", "16"};
       },
       128 + SIGKILL, "", false, true,
       [](pid_t campagna, World& w) {
         ASSERT_TRUE(WaitFor([&w] {
           std::error_code ec;
           return std::distance(fs::directory_iterator(w / "pids", ec),
                                fs::directory_iterator()) == 2;
         }));
         kill(campagna, SIGKILL);
       },
       [](World& w, const CampagnaOutcome&) {
         for (const auto& entry : fs::directory_iterator(w / "pids")) {
           const pid_t pid = std::stoi(entry.path().filename().string());
           // The simulators may outlive campagna by a moment, hence a wait. Five seconds is far
           // short of their sleep of sixty, so they cannot pass by ending on their own.
           EXPECT_TRUE(WaitFor([pid] { return !ProcessRuns(pid); }, milliseconds(5000)))
               << "simulator " << pid << " still runs";
         }
       }},
      {"a run past --timeout",
       [](World& w) {
         return std::vector<std::string>{"run",       w / "fresh.db", "--timeout", "1",
                                         "--runs",    "2",            "--progetto", Sleeper(w),
                                         "--",        "-n",           "16"};
       },
       1, "ok 0, failed 2, missing 0", false, true, nullptr,
       [](World& w, const CampagnaOutcome& o) {
         EXPECT_NE(o.all().find("made now 2 in 0:0"), std::string::npos) << o.all();
         // A separate command reads the outcome back, which shows that the timeout and its reason
         // were stored and not merely printed.
         const CampagnaOutcome status = Campagna({"status", w / "fresh.db"});
         EXPECT_NE(status.all().find("-n 16 -r 1 -s 1: timeout: killed after 1 s"),
                   std::string::npos)
             << status.all();
         for (const auto& entry : fs::directory_iterator(w / "pids")) {
           // No waiting here, unlike after kill -9: campagna ended in the normal way, so it must
           // have done away with its simulators before returning.
           EXPECT_FALSE(ProcessRuns(std::stoi(entry.path().filename().string())));
         }
       }},
      {"check: a configuration dropped by hand",
       [](World& w) {
         // With foreign keys off the deletion is neither refused nor cascaded, so the runs of
         // configuration 2 stay behind without their parent. The damage precedes the reference
         // dump, so the case also requires that check repairs nothing.
         Sql(w.db, "PRAGMA foreign_keys = OFF; DELETE FROM configurations WHERE id = 2");
         return std::vector<std::string>{"check", w.db};
       },
       1, "the run of configuration 2 with seed 1 has no configuration"},
      {"summary: a configuration dropped by hand",
       [](World& w) {
         Sql(w.db, "PRAGMA foreign_keys = OFF; DELETE FROM configurations WHERE id = 2");
         return std::vector<std::string>{"summary", w.db};
       },
       1, "is not sound (edited by hand?): "},
      {"check: a total changed by hand",
       [](World& w) {
         // Only the total moves, the rounds do not: adding up the rounds of run 3 is enough to
         // find it.
         Sql(w.db, "UPDATE runs SET lkh_total = lkh_total + 5 WHERE id = 3");
         return std::vector<std::string>{"check", w.db};
       },
       1, ": its lkh_total "},
      {"summary: a total changed by hand",
       [](World& w) {
         Sql(w.db, "UPDATE runs SET lkh_total = lkh_total + 5 WHERE id = 3");
         return std::vector<std::string>{"summary", w.db};
       },
       1, "is not the sum of its rounds"},
      {"verify: a total changed by hand, round by round consistent",
       [](World& w) {
         // Round 0 and both totals go up by the same 5, so the sums still agree and the previous
         // two cases' kind of mismatch is absent. The edit is therefore put to verify.
         Sql(w.db,
             "UPDATE rounds SET lkh = lkh + 5 WHERE run = 3 AND round = 0;"
             "UPDATE runs SET lkh_total = lkh_total + 5, "
             "lkh_balanced_total = lkh_balanced_total + 5 WHERE id = 3");
         return std::vector<std::string>{"verify", w.db};
       },
       1, ": lkh_total stored "},
      {"one into a batch made by hand",
       [](World& w) {
         // The folder lies inside the user's own, so the common snapshot check shows whether these
         // files were overwritten or joined by others.
         fs::create_directory(w.user / "batch");
         for (const char* name : {"hsd.dat", "lkh.dat", "riassunto.dat"}) {
           std::ofstream(w.user / "batch" / name) << "by hand\n";
         }
         return std::vector<std::string>{"one", w.user / "batch", "--seed", "1", "--",
                                         "-n", "16"};
       },
       1, "(it holds result files of a run that campagna one did not make)"},
      {"one into a symbolic link to a run directory",
       [&c4](World& w) {
         // The seed and options match the run directory behind the link, so the link itself is the
         // only ground for refusing.
         fs::create_directory_symlink(w.Run(c4, 4), w / "link");
         return std::vector<std::string>{"one", w / "link", "--seed", "4", "--", "-n",
                                         "64", "-r", "4"};
       },
       1, "(it is a symbolic link or not a directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root && !root) {
      // Skipping is silent elsewhere, but under CI it would hide that these cases had stopped
      // running.
      if (in_ci) ADD_FAILURE() << "needs root, which CI has";
      continue;
    }
    // Declared inside the loop, so its mounts are undone at the end of each iteration and no
    // damage is carried into the next case.
    World w;
    fs::copy(base.path(), w.dir.path(), fs::copy_options::recursive);
    w.db = w / "c.db";
    w.user = w / "user";
    w.runs = w / "runs";
    const std::vector<std::string> args = c.setup(w);
    // HasFatalFailure() covers the whole test so far, so this also stops the table when `during`
    // or `after` of an earlier case failed an ASSERT.
    if (HasFatalFailure()) return;
    ASSERT_FALSE(args.empty()) << "the case could not be set up";
    const std::string database = Dump(w.db);
    // Output and messages are taken together, so on a database spoiled by hand even a refusal to
    // export must read the same afterwards.
    const std::string exported = Campagna({"export", w.db, "--rounds"}).all();
    const auto files = Snapshot(w.user);
    const auto runs = Snapshot(w.runs);
    std::function<void(pid_t)> during;
    // Left empty when the case has no callback, which is what makes Campagna() use the entry point
    // instead of the real program.
    if (c.during) during = [&](pid_t pid) { c.during(pid, w); };
    const CampagnaOutcome outcome = Campagna(args, during);
    // These checks are not fatal, so a wrong status or message still lets the state left behind be
    // examined, and later cases run.
    EXPECT_EQ(outcome.status, c.status) << outcome.all();
    EXPECT_NE(outcome.all().find(c.message), std::string::npos) << outcome.all();
    if (!c.database_changes) {
      EXPECT_EQ(Dump(w.db), database);
      EXPECT_EQ(Campagna({"export", w.db, "--rounds"}).all(), exported);
    }
    // These two hold even for cases that may store runs: no command in the table may alter the
    // user's files or the run directories.
    EXPECT_EQ(Snapshot(w.user), files);
    EXPECT_EQ(Snapshot(w.runs), runs);
    if (c.after) c.after(w, outcome);
  }
}

}  // namespace
