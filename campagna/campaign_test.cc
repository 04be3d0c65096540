// The campaign tool end to end: campagna's entry point running the real
// progetto (or a stand-in that fails when told to) in temporary directories,
// and the real campagna program where signals and kill -9 are the point.
#include "campagna/campaign.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "campagna/binary.h"
#include "runner/statistiche.h"
#include "tests/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::Campagna;
using testutil::CampagnaOutcome;
using testutil::CampagnaProcess;
using testutil::Lines;
using testutil::RunProgram;
using testutil::Slurp;
using testutil::TempDir;

// A number read from the database with SQLite directly (as a reader beside
// a running campaign would); -1 when it cannot be read yet.
int64_t Query(const std::string& db, const char* sql) {
  sqlite3* handle = nullptr;
  int64_t value = -1;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(handle, 5000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(handle, sql, -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      value = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(handle);
  return value;
}

// The runs in flight of a campaign on `db`: their directories in its
// scratch area.
int RunsInFlight(const std::string& db) {
  std::error_code ec;
  int runs = 0;
  for (const auto& entry : fs::directory_iterator(db + ".scratch", ec)) {
    runs += entry.path().filename() != "lock";
  }
  return runs;
}

// Whether no process holds the lock of the scratch area of a campaign on
// `db` (or there is none).
bool LockIsFree(const std::string& db) {
  const int fd = open((db + ".scratch/lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

// Waits until `done` holds, for at most a minute.
template <typename Predicate>
bool WaitFor(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<std::string> Fields(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string f; std::getline(in, f, separator);) fields.push_back(f);
  if (!line.empty() && line.back() == separator) fields.push_back("");
  return fields;
}

// The records of a CSV text of plain fields, by its header's names.
std::vector<std::map<std::string, std::string>> CsvRecords(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  const std::vector<std::string> header = Fields(line, ',');
  std::vector<std::map<std::string, std::string>> records;
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = Fields(line, ',');
    EXPECT_EQ(fields.size(), header.size()) << line;
    std::map<std::string, std::string> record;
    for (size_t i = 0; i < header.size() && i < fields.size(); ++i) record[header[i]] = fields[i];
    records.push_back(std::move(record));
  }
  return records;
}

// An export without its wall times, which differ from run to run.
std::string ExportWithoutTimes(const std::string& db, bool rounds) {
  TempDir dir;
  std::vector<std::string> args = {"export", db, "-o", dir / "x.csv"};
  if (rounds) args.push_back("--rounds");
  const CampagnaOutcome r = Campagna(args);
  EXPECT_EQ(r.status, 0) << r.all();
  std::string text;
  for (const std::string& line : Lines(dir / "x.csv")) {
    std::vector<std::string> fields = Fields(line, ',');
    if (!rounds && fields.size() > 15) fields.erase(fields.begin() + 15);  // wall_seconds
    for (const std::string& f : fields) text += f + ",";
    text += "\n";
  }
  return text;
}

// A simulator that waits a little before each run: long enough for a test to
// stop a campaign while runs are in flight.
std::string SlowSimulator(const TempDir& dir) {
  const std::string path = dir / "lento";
  std::ofstream(path) << "#!/bin/sh\nsleep 0.15\nexec '" << PROGETTO_BIN << "' \"$@\"\n";
  chmod(path.c_str(), 0755);
  return path;
}

// The total on line `k` of totale.dat.
int64_t Total(const std::vector<std::string>& totale, size_t k) {
  return std::stoll(totale[k].substr(totale[k].rfind(' ') + 1));
}

// Two configurations, three runs each: every stored round and total is that
// of the same run made by hand, and summary gives the statistics that media
// (and the batch runner's statistics) give for the same runs.
TEST(Campaign, StoresWhatTheSameRunsMadeByHandWrite) {
  TempDir dir;
  const std::string db = dir / "c.db";
  CampagnaOutcome r = Campagna(
      {"run", db, "--runs", "3", "-j", "2", "--", "-n", "32", "-r", "4", "-t", "4,32"});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.all().find("campagna: 6 runs (2 configurations x 3): ok 6, failed 0, "
                         "missing 0; made now 6 in "),
            std::string::npos)
      << r.all();
  EXPECT_FALSE(fs::exists(db + ".scratch"));

  ASSERT_EQ(Campagna({"export", db, "--rounds", "-o", dir / "rounds.csv"}).status, 0);
  ASSERT_EQ(Campagna({"export", db, "-o", dir / "runs.csv"}).status, 0);
  std::vector<std::string> expected_rounds;
  std::vector<std::string> expected_runs;
  const std::vector<std::vector<std::string>> configurations = {
      {"-n", "32", "-r", "4", "-t", "4"}, {"-n", "32", "-r", "4"}};
  for (size_t c = 0; c < 2; ++c) {
    std::string columns = std::to_string(c + 1) + ",";
    for (size_t i = 0; i < configurations[c].size(); ++i) {
      columns += (i > 0 ? " " : "") + configurations[c][i];
    }
    columns += c == 0 ? ",32,4,4,4,3,1,both,0,0," : ",32,4,4,32,3,1,both,0,0,";
    for (int seed = 1; seed <= 3; ++seed) {
      const fs::path hand =
          dir.path() / ("hand-" + std::to_string(c) + "-" + std::to_string(seed));
      fs::create_directory(hand);
      std::vector<std::string> argv = {PROGETTO_BIN};
      argv.insert(argv.end(), configurations[c].begin(), configurations[c].end());
      argv.insert(argv.end(), {"-s", std::to_string(seed)});
      ASSERT_EQ(RunProgram(argv, hand.string()).status, 0);
      auto lines = [&hand](const char* name) { return Lines((hand / name).string()); };
      const auto revoked = lines("nrevocati.dat");
      const auto hsd = lines("hsd.dat");
      const auto bil_hsd = lines("bil_hsd.dat");
      const auto lkh = lines("lkh.dat");
      const auto bil_lkh = lines("bil_lkh.dat");
      const auto cover = lines("nsubset.dat");
      const auto inserted = lines("ins.dat");
      const auto deleted = lines("canc.dat");
      auto count = [](const std::string& line) { return line == "-" ? "" : line; };
      size_t update = 0;
      for (size_t m = 0; m < revoked.size(); ++m) {
        std::string row = columns + std::to_string(seed) + "," + std::to_string(m) + "," +
                          revoked[m] + "," + count(hsd[m]) + "," + count(bil_hsd[m]) +
                          "," + count(lkh[m]) + "," + count(bil_lkh[m]) + ",";
        if (hsd[m] != "-") {
          row += cover[update] + "," + inserted[update] + "," + deleted[update];
          ++update;
        } else {
          row += ",,";
        }
        expected_rounds.push_back(row);
      }
      const auto totale = lines("totale.dat");
      expected_runs.push_back(
          columns + std::to_string(seed) + ",ok,0,," + std::to_string(Total(totale, 0)) +
          "," + std::to_string(Total(totale, 1)) + "," +
          std::to_string(Total(totale, 2)) + "," + std::to_string(Total(totale, 3)));
    }
  }
  std::vector<std::string> stored_rounds = Lines(dir / "rounds.csv");
  ASSERT_FALSE(stored_rounds.empty());
  stored_rounds.erase(stored_rounds.begin());
  EXPECT_EQ(stored_rounds, expected_rounds);
  std::vector<std::string> stored_runs;
  for (const std::string& line : Lines(dir / "runs.csv")) {
    std::vector<std::string> f = Fields(line, ',');
    std::string joined;
    for (size_t i = 0; i < f.size(); ++i) {
      if (i == 15) continue;  // wall_seconds
      joined += (joined.empty() ? "" : ",") + f[i];
    }
    stored_runs.push_back(joined);
  }
  stored_runs.erase(stored_runs.begin());
  EXPECT_EQ(stored_runs, expected_runs);

  // summary against media: a run of one round has totals equal to that
  // round's counts, whose statistics media writes in statistiche.dat.
  r = Campagna({"summary", db, "--format", "csv"});
  ASSERT_EQ(r.status, 0) << r.all();
  const std::vector<std::map<std::string, std::string>> summary = CsvRecords(r.out);
  ASSERT_EQ(summary.size(), 2u) << r.all();
  EXPECT_EQ(summary[0].at("t"), "4");  // in numeric order, the whole group last
  EXPECT_EQ(summary[1].at("t"), "all");
  auto words = [](const std::string& line) {
    std::vector<std::string> w;
    std::istringstream in(line);
    for (std::string s; in >> s;) w.push_back(s);
    return w;
  };
  auto number = [](const std::string& text) { return std::strtod(text.c_str(), nullptr); };
  fs::create_directory(dir / "media");
  std::vector<std::string> media = {MEDIA_BIN};
  for (int seed = 1; seed <= 3; ++seed) {
    media.push_back(dir / ("hand-0-" + std::to_string(seed) + "/riassunto.dat"));
  }
  ASSERT_EQ(RunProgram(media, dir / "media").status, 0);
  const std::vector<std::string> statistics =
      words(Lines(dir / "media/statistiche.dat")[1]);
  ASSERT_EQ(statistics.size(), 11u);
  EXPECT_EQ(summary[0].at("runs"), "3");
  EXPECT_EQ(summary[0].at("failed"), "0");
  // HSD and LKH without balancing: media's mean (truncated to six decimals)
  // and half-width (rounded).
  EXPECT_NEAR(number(summary[0].at("hsd")), number(statistics[2]), 1e-6);
  EXPECT_NEAR(number(summary[0].at("hsd_half_width")), number(statistics[4]), 5e-7);
  EXPECT_NEAR(number(summary[0].at("lkh")), number(statistics[5]), 1e-6);
  EXPECT_NEAR(number(summary[0].at("lkh_half_width")), number(statistics[7]), 5e-7);

  // Every figure of both configurations, from the totals of the hand-made
  // runs: the balanced ones are the stored line less the total; the ratio
  // and the difference are per run.
  for (size_t c = 0; c < 2; ++c) {
    std::vector<std::array<double, 4>> totals;
    for (int seed = 1; seed <= 3; ++seed) {
      const auto totale =
          Lines(dir / ("hand-" + std::to_string(c) + "-" + std::to_string(seed) + "/totale.dat"));
      totals.push_back({static_cast<double>(Total(totale, 0)),
                        static_cast<double>(Total(totale, 1) - Total(totale, 0)),
                        static_cast<double>(Total(totale, 2)),
                        static_cast<double>(Total(totale, 3) - Total(totale, 2))});
    }
    auto check = [&](const std::string& column, const std::function<double(size_t)>& value) {
      double sum = 0;
      for (size_t s = 0; s < 3; ++s) sum += value(s);
      const double mean = sum / 3;
      double squares = 0;
      for (size_t s = 0; s < 3; ++s) squares += (value(s) - mean) * (value(s) - mean);
      const double half = HalfWidthFactor95(3) * std::sqrt(squares / 2);
      EXPECT_NEAR(number(summary[c].at(column)), mean, 1e-9 * std::fabs(mean) + 1e-12)
          << c << " " << column;
      EXPECT_NEAR(number(summary[c].at(column + "_half_width")), half, 1e-9 * half + 1e-12)
          << c << " " << column;
    };
    const char* names[] = {"hsd", "hsd_balanced", "lkh", "lkh_balanced"};
    for (size_t k = 0; k < 4; ++k) check(names[k], [&](size_t s) { return totals[s][k]; });
    check("hsd/lkh", [&](size_t s) { return totals[s][0] / totals[s][2]; });
    check("hsd/lkh_balanced", [&](size_t s) { return totals[s][1] / totals[s][3]; });
    check("hsd-lkh", [&](size_t s) { return totals[s][0] - totals[s][2]; });
    check("hsd-lkh_balanced", [&](size_t s) { return totals[s][1] - totals[s][3]; });
  }

  // The plot against the swept target.
  r = Campagna({"plot", db, "--x", "t", "-o", dir / "grafico"});
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_TRUE(fs::exists(dir / "grafico.png"));
  EXPECT_TRUE(fs::exists(dir / "grafico.svg"));
  r = Campagna({"plot", db, "--x", "f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.all().find("f does not vary"), std::string::npos) << r.all();
}

// campagna killed without warning at several points: each time the same
// command finishes the campaign, and the result equals that of a campaign
// never interrupted: no run lost, none stored twice.
// The precision of the first `n` runs of `totals` (HSD, HSD + balanced, LKH,
// LKH + balanced as stored), worked out here: the largest half-width over
// the absolute mean of the four totals (the balanced ones as their counts)
// and of the per-run ratio HSD/LKH.
double PrecisionOfFirst(const std::vector<std::array<double, 4>>& totals, size_t n) {
  std::vector<std::vector<double>> series(5);
  for (size_t i = 0; i < n; ++i) {
    const auto& t = totals[i];
    series[0].push_back(t[0]);
    series[1].push_back(t[1] - t[0]);
    series[2].push_back(t[2]);
    series[3].push_back(t[3] - t[2]);
    series[4].push_back(t[0] / t[2]);
  }
  double worst = 0;
  for (const auto& values : series) {
    double mean = 0;
    for (double v : values) mean += v / static_cast<double>(n);
    double squares = 0;
    for (double v : values) squares += (v - mean) * (v - mean);
    const double half = HalfWidthFactor95(static_cast<int64_t>(n)) *
                        std::sqrt(squares / static_cast<double>(n - 1));
    worst = std::max(worst, half == 0 ? 0 : half / std::fabs(mean));
  }
  return worst;
}

// --precision adds runs five at a time, with the next seeds, and stops each
// configuration at the first batch whose runs include a prefix (in seed
// order) that meets P, or at --max-runs.
TEST(Campaign, PrecisionStopsWithinABatchOfTheFirstRunCountThatMeetsIt) {
  TempDir dir;
  const std::string db = dir / "p.db";
  for (const char* precision : {"0.06", "0.0001"}) {
    SCOPED_TRACE(precision);
    std::filesystem::remove(db);
    const CampagnaOutcome r = Campagna({"run", db, "--runs", "2", "--precision", precision,
                               "--max-runs", "17", "--quiet", "--", "-n", "64,128", "-r", "4"});
    ASSERT_EQ(r.status, 0) << r.all();
    const CampagnaOutcome exported = Campagna({"export", db});
    ASSERT_EQ(exported.status, 0) << exported.all();
    std::map<std::string, std::vector<std::array<double, 4>>> runs;  // by options
    for (const auto& run : CsvRecords(exported.out)) {
      runs[run.at("options")].push_back(
          {std::stod(run.at("hsd_total")), std::stod(run.at("hsd_balanced_total")),
           std::stod(run.at("lkh_total")), std::stod(run.at("lkh_balanced_total"))});
    }
    ASSERT_EQ(runs.size(), 2u);
    // status tells per configuration whether its runs met P.
    const CampagnaOutcome status = Campagna({"status", db, "--precision", precision});
    ASSERT_EQ(status.status, 0) << status.all();
    for (const auto& [options, totals] : runs) {
      SCOPED_TRACE(options);
      const size_t line = status.out.find("\n" + options + " ");
      ASSERT_NE(line, std::string::npos) << status.out;
      const std::string row =
          status.out.substr(line + 1, status.out.find('\n', line + 1) - line - 1);
      const size_t stored = totals.size();
      EXPECT_LE(stored, 17u);
      EXPECT_TRUE(stored == 2 || stored == 7 || stored == 12 || stored == 17) << stored;
      size_t first = 0;  // the first run count that meets P
      for (size_t n = 2; n <= stored && first == 0; ++n) {
        if (PrecisionOfFirst(totals, n) <= std::stod(precision)) first = n;
      }
      if (first == 0) {
        EXPECT_EQ(stored, 17u);
      } else {
        EXPECT_GE(stored, first);
        EXPECT_LT(stored - first, 5u);
      }
      EXPECT_EQ(row.substr(row.size() - 3), first == 0 ? " no" : "yes") << row;
    }
    if (std::string(precision) == "0.0001") {
      EXPECT_NE(r.out.find("precision 0.0001 met by 0 of 2 configurations; 2 stopped at "
                              "--max-runs 17"),
                std::string::npos)
          << r.all();
    }
  }
}

TEST(Campaign, SigkillAtAnyPointLosesNothingAndDoublesNothing) {
  TempDir dir;
  const std::vector<std::string> command = {
      "--runs", "4",  "-j",      "2",  "--progetto", SlowSimulator(dir),
      "--",     "-n", "128,256", "-r", "2"};
  auto run_args = [&command](const std::string& db) {
    std::vector<std::string> args = {"run", db};
    args.insert(args.end(), command.begin(), command.end());
    return args;
  };
  const std::string reference = dir / "reference.db";
  ASSERT_EQ(Campagna(run_args(reference)).status, 0);
  const std::string runs = ExportWithoutTimes(reference, false);
  const std::string rounds = ExportWithoutTimes(reference, true);
  ASSERT_EQ(std::count(runs.begin(), runs.end(), '\n'), 9);

  const std::string db = dir / "c.db";
  for (int64_t stored : {0, 3, 6}) {
    SCOPED_TRACE(stored);
    CampagnaProcess campaign(run_args(db));
    // With nothing stored yet, kill while the first runs are in flight.
    ASSERT_TRUE(WaitFor([&] {
      return stored == 0 ? RunsInFlight(db) > 0
                         : Query(db, "SELECT count(*) FROM runs") >= stored;
    }));
    kill(campaign.pid(), SIGKILL);
    EXPECT_EQ(campaign.Wait().status, 128 + SIGKILL);
    // The runs in flight die with it (a run it had just forked, still sharing
    // its lock of the scratch area until it execs or dies, a moment later);
    // a run whose end campagna saw is whole.
    EXPECT_TRUE(WaitFor([&db] { return LockIsFree(db); }));
    EXPECT_EQ(Query(db,
                    "SELECT count(*) FROM runs r WHERE (SELECT count(*) FROM rounds "
                    "WHERE run = r.id) != (SELECT n / 2 FROM configurations "
                    "WHERE id = r.configuration)"),
              0);  // every stored run is whole
    const CampagnaOutcome again = Campagna(run_args(db));
    EXPECT_EQ(again.status, 0) << again.all();
    EXPECT_EQ(ExportWithoutTimes(db, false), runs);
    EXPECT_EQ(ExportWithoutTimes(db, true), rounds);
    EXPECT_FALSE(fs::exists(db + ".scratch"));
    fs::remove(db);
    fs::remove(db + "-wal");
    fs::remove(db + "-shm");
  }
}

// SIGINT and SIGTERM stop the campaign: no further run, the runs in flight
// killed and nothing of them stored, the scratch area removed, status
// 128 + the signal; the same command then finishes the campaign.
TEST(Campaign, InterruptionStopsCleanlyAndTheCampaignResumes) {
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    TempDir dir;
    const std::string db = dir / "c.db";
    const std::vector<std::string> args = {
        "run", db,   "--runs", "12", "-j", "2", "--progetto", SlowSimulator(dir),
        "--",  "-n", "256",    "-r", "2"};
    CampagnaProcess campaign(args);
    ASSERT_TRUE(WaitFor([&] { return Query(db, "SELECT count(*) FROM runs") >= 1; }));
    kill(campaign.pid(), signo);
    const CampagnaOutcome stopped = campaign.Wait();
    EXPECT_EQ(stopped.status, 128 + signo);
    EXPECT_NE(stopped.out.find(signo == SIGINT ? "interrupted by SIGINT"
                                               : "interrupted by SIGTERM"),
              std::string::npos)
        << stopped.out;
    EXPECT_FALSE(fs::exists(db + ".scratch"));
    const int64_t stored = Query(db, "SELECT count(*) FROM runs");
    EXPECT_LT(stored, 12);
    EXPECT_EQ(Query(db, "SELECT count(*) FROM rounds"), stored * 128);
    EXPECT_EQ(Query(db, "SELECT count(*) FROM runs WHERE status <> 'ok'"), 0);
    if (signo == SIGINT) {
      const CampagnaOutcome again = Campagna(args);
      EXPECT_EQ(again.status, 0) << again.all();
      EXPECT_EQ(Query(db, "SELECT count(*) FROM runs WHERE status = 'ok'"), 12);
    }
  }
}

// A stand-in simulator that fails on seed 2 while a marker file exists.
class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = dir_ / "simulatore";
    std::ofstream(script_) << "#!/bin/sh\n"
                           << "echo \"${REKEY_THREADS-unset}\" >> '" << (dir_ / "threads")
                           << "'\n"
                           << "for a in \"$@\"; do last=$a; done\n"
                           << "if [ \"$last\" = 2 ] && [ -e '" << (dir_ / "guasto")
                           << "' ]; then\n"
                           << "  echo 'guasto simulato' >&2; exit 3\n"
                           << "fi\n"
                           << "exec '" << PROGETTO_BIN << "' \"$@\"\n";
    chmod(script_.c_str(), 0755);
    std::ofstream(dir_ / "guasto").close();
    unsetenv(kThreadsVariable);
  }

  TempDir dir_;
  std::string script_;
};

TEST_F(StandIn, ASettingOfThreadsOfTheUsersOwnIsPassedOn) {
  fs::remove(dir_ / "guasto");
  setenv(kThreadsVariable, "2", 1);
  const CampagnaOutcome r = Campagna({"run", dir_ / "c.db", "--runs", "2", "-j", "2", "--progetto",
                             script_, "--", "-n", "16", "-r", "4"});
  unsetenv(kThreadsVariable);
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(Lines(dir_ / "threads"), std::vector<std::string>(2, "2"));
}

TEST_F(StandIn, AFailedRunIsReportedLeftOutAndCounted) {
  const std::string db = dir_ / "c.db";
  const std::vector<std::string> run = {"run", db,           "--runs", "3",  "-j",
                                        "2",   "--progetto", script_,  "--", "-n",
                                        "16",  "-r",         "4"};
  CampagnaOutcome r = Campagna(run);
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_NE(r.all().find("ok 2, failed 1, missing 0; made now 3"), std::string::npos)
      << r.all();
  // More than one run at a time: each runs its simulator on one thread.
  EXPECT_EQ(Lines(dir_ / "threads"), std::vector<std::string>(3, "1"));

  r = Campagna({"status", db});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.all().find("-n 16 -r 4                       3   2       1        0"),
            std::string::npos)
      << r.all();
  EXPECT_NE(r.all().find("  -n 16 -r 4 -s 2: the simulator ended with status 3"),
            std::string::npos)
      << r.all();
  EXPECT_EQ(
      Query(db, "SELECT instr(output, 'guasto simulato') > 0 FROM runs WHERE seed = 2"),
      1);

  r = Campagna({"summary", db, "--format", "csv"});
  ASSERT_EQ(r.status, 0);
  const auto summary = CsvRecords(r.out);
  ASSERT_EQ(summary.size(), 1u) << r.all();
  EXPECT_EQ(summary[0].at("runs"), "2");
  EXPECT_EQ(summary[0].at("failed"), "1");

  r = Campagna({"export", db, "-o", dir_ / "runs.csv"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.all(), "campagna: 1 failed run, without totals\n");
  const auto rows = Lines(dir_ / "runs.csv");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(Fields(rows[2], ',')[12], "failed");
  EXPECT_EQ(Fields(rows[2], ',')[13], "3");
  r = Campagna({"export", db, "--rounds", "-o", dir_ / "rounds.csv"});
  EXPECT_EQ(r.all(), "campagna: 1 failed run has no rounds\n");
  for (const std::string& row : Lines(dir_ / "rounds.csv")) {
    EXPECT_NE(Fields(row, ',')[11], "2") << row;
  }

  // The same command makes nothing again; --retry-failed makes the failed
  // run once more, alone, so with the environment as it is.
  r = Campagna(run);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.all().find("made now 0"), std::string::npos) << r.all();
  fs::remove(dir_ / "guasto");
  std::vector<std::string> retry = run;
  retry.insert(retry.begin() + 2, "--retry-failed");
  r = Campagna(retry);
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.all().find("ok 3, failed 0, missing 0; made now 1"), std::string::npos)
      << r.all();
  EXPECT_EQ(Lines(dir_ / "threads").back(), "unset");

  // Runs of another build are refused, naming both digests; nothing changes.
  const std::string before = ExportWithoutTimes(db, false);
  std::string error;
  const auto stand_in = FileDigest(script_, &error);
  const auto real = FileDigest(PROGETTO_BIN, &error);
  r = Campagna({"run", db, "--runs", "4", "--", "-n", "16", "-r", "4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.all().find(*stand_in), std::string::npos) << r.all();
  EXPECT_NE(r.all().find(*real), std::string::npos) << r.all();
  EXPECT_EQ(ExportWithoutTimes(db, false), before);
  EXPECT_EQ(Query(db, "SELECT count(*) FROM requested"), 3);
}

// Bad command lines and files: a clear message, status 2 for usage errors
// and 1 otherwise, and the database as it was (or not made at all).
TEST(Campaign, RefusalsLeaveTheDatabaseAsItWas) {
  TempDir dir;
  const std::string db = dir / "c.db";
  ASSERT_EQ(Campagna({"run", db, "--runs", "1", "--", "-n", "8"}).status, 0);
  const std::string text = dir / "notes.txt";
  std::ofstream(text) << "appunti\n" << std::string(500, '.') << "\n";
  const std::string other = dir / "other.db";
  sqlite3* handle = nullptr;
  sqlite3_open(other.c_str(), &handle);
  sqlite3_exec(handle, "CREATE TABLE x (y)", nullptr, nullptr, nullptr);
  sqlite3_close(handle);
  const std::string newer = dir / "newer.db";
  fs::copy_file(db, newer);
  sqlite3_open(newer.c_str(), &handle);
  sqlite3_exec(handle, "PRAGMA user_version = 9", nullptr, nullptr, nullptr);
  sqlite3_close(handle);
  const std::string plain = dir / "plain";
  std::ofstream(plain) << "#!/bin/sh\n";
  const std::string fresh = dir / "fresh.db";

  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"run", db, "--", "-n", "16,,32"}, 2, "malformed list for -n"},
      {{"run", db, "--", "-n", "16", "-s", "3"}, 2, "the option -s cannot be given"},
      {{"run", db, "--", "-h"}, 2, "the option -h cannot be given"},
      {{"run", db, "--", "-q"}, 2, "unknown option of the simulator: \"-q\""},
      {{"run", db, "-n", "16"}, 2, "unexpected arguments"},
      {{"run", db}, 2, "run wants -- followed by the simulator's options"},
      {{"run", db, "--runs", "0", "--"}, 2, "--runs 0 is out of range: from 1 to"},
      {{"run", db, "--runs", "x", "--"}, 2, "--runs wants a decimal number, not \"x\""},
      {{"run", db, "--runs", "0x5", "--"}, 2, "--runs wants a decimal number"},
      {{"run", db, "-j", "0", "--"}, 2, "-j 0 is out of range"},
      {{"run", db, "--timeout", "1e3", "--"}, 2, "--timeout wants a decimal number"},
      {{"run", db, "--seed", "2147483647", "--runs", "2", "--"},
       2,
       "the seeds 2147483647 to 2147483648 are past the 32 bits"},
      {{"run", db, "--frobnicate", "--"}, 2, "unexpected arguments: --frobnicate"},
      {{"frobnicate"}, 2, "missing command"},
      {{"run", db, "--runs"}, 2, "--runs wants a value"},
      {{}, 2, "missing command"},
      {{"status"}, 2, "missing DB"},
      {{"export", db, "--", "-n", "8"},
       2,
       "-- and the simulator's options go only with run"},
      {{"plot", db, "--x", "q"}, 2, "--x takes one of the numeric settings"},
      {{"status", text}, 1, "is not even an SQLite database"},
      {{"run", text, "--", "-n", "8"}, 1, "is not even an SQLite database"},
      {{"summary", other}, 1, "an SQLite database of another application"},
      {{"run", newer, "--", "-n", "8"}, 1, "has schema 9, newer"},
      {{"export", dir / "missing.db"},
       1,
       "the database " + dir / "missing.db" + " does not exist"},
      {{"run", fresh, "--progetto", dir / "missing", "--"}, 1, "does not exist"},
      {{"run", fresh, "--progetto", plain, "--"}, 1, "is not an executable file"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const std::string before_db = Slurp(db);
    const std::string before_text = Slurp(text);
    const std::string before_newer = Slurp(newer);
    const CampagnaOutcome r = Campagna(c.args);
    EXPECT_EQ(r.status, c.status) << r.all();
    EXPECT_EQ(r.all().rfind("campagna: ", 0), 0u) << r.all();
    EXPECT_NE(r.all().find(c.message), std::string::npos) << r.all();
    EXPECT_EQ(Slurp(db), before_db);
    EXPECT_EQ(Slurp(text), before_text);
    EXPECT_EQ(Slurp(newer), before_newer);
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(text + ".scratch"));
  }
  const CampagnaOutcome help = Campagna({"run", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.all().find("--retry-failed"), std::string::npos);
}

}  // namespace
