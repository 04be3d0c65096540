/*
 * Exercises the campaign store against real SQLite files in temporary directories. The builders
 * make configurations and runs with known figures; tests put them through Record and Put, usually
 * close the store, then read them back through a fresh Store or through plain SQLite, so that what
 * is compared came from the file. Other tests damage or hand-write a database with SQL and check
 * what Open, Inconsistencies and the upgrade from version 1 make of it. Expected ids, sums and
 * messages are literals tied to the builders' figures, so a change to a builder must be carried
 * into them.
 */
#include "campagna/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "campagna/status_testutil.h"
#include "tests/testutil.h"

namespace {

using testutil::Ok;
using testutil::Slurp;
using testutil::Sql;
using testutil::TempDir;

// Both n and t take the first argument and both rh and rl the second, which is what lets the
// canonical string stay short: the tests expect "-n 32 -r 4" for Users(32, 4). Every other setting
// keeps its default.
Configuration Users(int32_t n, int32_t batch) {
  Configuration c;
  c.n = c.t = n;
  c.rh = c.rl = batch;
  return c;
}

// A successful run of two rounds. `finished` is left empty, and the totals are deliberately not
// the sums of the rounds; use Sound where Inconsistencies has to find nothing.
RunRecord Successful(int64_t configuration, int32_t seed) {
  RunRecord run;
  run.configuration = configuration;
  run.seed = seed;
  run.ok = true;
  run.exit_status = 0;
  run.wall_seconds = 0.25;
  run.digest = std::string(64, 'a');
  // The braces fill the two schemes in turn, count before balanced. Two of the values move with
  // the seed, so that runs of different seeds can be told apart: seed 5 gives 15, 25, 30, 60.
  run.totals = {10 + seed, 20 + seed, 30, 60};
  RoundRow first;
  first.revoked = 4;
  first.schemes[0].count = 3;
  first.schemes[0].balanced = 4;
  first.schemes[1].count = 5;
  first.schemes[1].balanced = 6;
  first.cover = 2;
  first.inserted = 2;
  first.deleted = 0;
  // The fields left unset here stay nullopt, so that a round trip also covers NULL columns and
  // shows that they do not come back as 0.
  RoundRow second;  // HSD not due: no count, no cover
  second.revoked = 8;
  second.schemes[1].count = 7;
  second.schemes[1].balanced = 7;
  run.rounds = {first, second};
  return run;
}

// A failed run: `ok` keeps its default of false, and there are no totals and no rounds. The reason
// carries the byte E8, a letter in ISO-8859-1 but not valid UTF-8 by itself, so it survives only
// if the store converts it both ways.
RunRecord Failed(int64_t configuration, int32_t seed) {
  RunRecord run;
  run.configuration = configuration;
  run.seed = seed;
  run.exit_status = 1;
  run.reason = "il file riassunto.dat \xE8 troncato";
  // The length is given explicitly, so the string is exactly these four bytes, a control character
  // and a line ending among them.
  run.output = std::string("\x01\xE8\r\n", 4);
  run.digest = std::string(64, 'a');
  return run;
}

using Configurations = std::vector<Configuration>;
using Seeds = std::map<int32_t, bool>;

// Ok supplies the trailing output pointer that the Store operations take and hands back the value,
// so a test can use the result as an expression.
std::unique_ptr<Store> Open(const std::string& path, OpenMode mode) {
  return Ok<std::unique_ptr<Store>>(&Store::Open, path, mode);
}

// Every run the store holds, in its order.
std::vector<StoredRun> AllRuns(Store& store) {
  std::vector<StoredRun> runs;
  const Status s = store.ForEachRun([&](const StoredRun& r) {
    runs.push_back(r);
    // ForEachRun stops at the first visit that fails, so each visit has to return a success, which
    // a default Status is.
    return Status();
  });
  EXPECT_TRUE(s.ok()) << s.message();
  return runs;
}

// The whole round trip: two configurations, one successful and one failed run, written by one
// Store and read by another. The inner block destroys the first store, so nothing checked after it
// can come from that object's memory.
TEST(Store, RunsComeBackAsStoredWithTheirRounds) {
  TempDir dir;
  const std::string path = dir / "c.db";
  {
    auto store = Open(path, OpenMode::kCreate);
    // First seed 5 and 3 runs ask for seeds 5, 6 and 7 of each configuration. The second Record
    // below asks for 7 and 8 of the second one only; 7 is there already, so just 8 is added.
    const auto ids = Ok<std::vector<int64_t>>(
        *store, &Store::Record, Configurations{Users(16, 1), Users(32, 4)}, 5, 3);
    ASSERT_EQ(ids.size(), 2u);
    // Recording again keeps the rows and adds only new seeds.
    EXPECT_EQ(Ok<std::vector<int64_t>>(*store, &Store::Record,
                                       Configurations{Users(32, 4)}, 7, 2),
              std::vector<int64_t>{ids[1]});
    EXPECT_EQ(Ok<std::optional<int64_t>>(*store, &Store::FindConfiguration, "-n 32 -r 4"),
              ids[1]);
    EXPECT_EQ(Ok<std::optional<int64_t>>(*store, &Store::FindConfiguration, "-n 64 -r 4"),
              std::nullopt);
    EXPECT_EQ(Ok<PutOutcome>(*store, &Store::Put, Successful(ids[1], 5), false),
              PutOutcome::kStored);
    EXPECT_EQ(Ok<PutOutcome>(*store, &Store::Put, Failed(ids[1], 6), false),
              PutOutcome::kStored);
  }
  auto store = Open(path, OpenMode::kExisting);
  const auto configurations =
      Ok<std::vector<StoredConfiguration>>(*store, &Store::Configurations);
  ASSERT_EQ(configurations.size(), 2u);
  EXPECT_EQ(configurations[1].options, "-n 32 -r 4");
  EXPECT_EQ(configurations[1].settings, Users(32, 4));
  EXPECT_EQ(Ok<Seeds>(*store, &Store::StoredSeeds, configurations[1].id),
            (std::map<int32_t, bool>{{5, true}, {6, false}}));

  const auto counts = Ok<std::vector<ConfigurationCounts>>(*store, &Store::Counts);
  ASSERT_EQ(counts.size(), 2u);
  // Nothing was stored for the first configuration, so all three of its seeds are missing.
  EXPECT_EQ(counts[0].requested, 3);
  EXPECT_EQ(counts[0].missing, 3);
  EXPECT_EQ(counts[1].requested, 4);  // seeds 5, 6, 7, 8
  EXPECT_EQ(counts[1].ok, 1);
  EXPECT_EQ(counts[1].failed, 1);
  // A failed run counts as stored: of the four seeds asked for, 5 succeeded and 6 failed, which
  // leaves 7 and 8.
  EXPECT_EQ(counts[1].missing, 2);

  const std::vector<StoredRun> runs = AllRuns(*store);
  ASSERT_EQ(runs.size(), 2u);
  // Rebuilding the record with the same id and seed gives the expected figures without keeping the
  // original: totals 15, 25, 30 and 60.
  const RunRecord expected = Successful(configurations[1].id, 5);
  EXPECT_TRUE(runs[0].ok);
  EXPECT_EQ(runs[0].totals, expected.totals);
  // Exact comparison of doubles works here because 0.25 has an exact binary representation and is
  // stored in a REAL column.
  EXPECT_EQ(runs[0].wall_seconds, 0.25);
  EXPECT_EQ(runs[0].exit_status, 0);
  EXPECT_EQ(runs[0].signal, std::nullopt);
  // The builder left `finished` empty, so these 20 characters can only have been filled in by the
  // store.
  EXPECT_EQ(runs[0].finished.size(), 20u);  // "YYYY-MM-DDTHH:MM:SSZ"
  EXPECT_FALSE(runs[1].ok);
  EXPECT_EQ(runs[1].reason, Failed(0, 0).reason);  // ISO-8859-1 again
  EXPECT_EQ(runs[1].totals, RunTotals{});

  std::vector<RoundRow> rounds;
  // The failed run of seed 6 has no rounds, so every visit must belong to seed 5. The number of
  // rows collected so far is the round expected next, which checks the order as well: 0, then 1.
  ASSERT_TRUE(store
                  ->ForEachRound([&](int64_t configuration, int32_t seed, int64_t round,
                                     const RoundRow& row) {
                    EXPECT_EQ(configuration, configurations[1].id);
                    EXPECT_EQ(seed, 5);
                    EXPECT_EQ(round, static_cast<int64_t>(rounds.size()));
                    rounds.push_back(row);
                  })
                  .ok());
  EXPECT_EQ(rounds, expected.rounds);
  EXPECT_EQ(Ok<std::vector<std::string>>(*store, &Store::Digests),
            std::vector<std::string>{std::string(64, 'a')});
  // OtherDigest leaves out the digest it is given: asked with the only one stored it finds
  // nothing, asked with a different one it returns the stored one.
  EXPECT_EQ(
      Ok<std::optional<std::string>>(*store, &Store::OtherDigest, std::string(64, 'a')),
      std::nullopt);
  EXPECT_EQ(
      Ok<std::optional<std::string>>(*store, &Store::OtherDigest, std::string(64, 'b')),
      std::string(64, 'a'));
}

// Four Puts for the same configuration and seed, each depending on what the one before left
// behind: a failure is stored, a success does not displace it unasked, the success replaces it
// when asked, and a later failure cannot displace the success even with replace_failed set.
TEST(Store, OneRunPerConfigurationAndSeedAFailedOneReplacedOnlyWhenAsked) {
  TempDir dir;
  auto store = Open(dir / "c.db", OpenMode::kCreate);
  const int64_t id = Ok<std::vector<int64_t>>(*store, &Store::Record,
                                              Configurations{Users(16, 1)}, 1, 2)[0];
  EXPECT_EQ(Ok<PutOutcome>(*store, &Store::Put, Failed(id, 1), false),
            PutOutcome::kStored);
  EXPECT_EQ(Ok<PutOutcome>(*store, &Store::Put, Successful(id, 1), false),
            PutOutcome::kAlreadyStored);
  EXPECT_EQ(Ok<Seeds>(*store, &Store::StoredSeeds, id),
            (std::map<int32_t, bool>{{1, false}}));
  EXPECT_EQ(Ok<PutOutcome>(*store, &Store::Put, Successful(id, 1), true),
            PutOutcome::kReplaced);
  EXPECT_EQ(Ok<PutOutcome>(*store, &Store::Put, Failed(id, 1), true),
            PutOutcome::kAlreadyStored);
  EXPECT_EQ(Ok<Seeds>(*store, &Store::StoredSeeds, id),
            (std::map<int32_t, bool>{{1, true}}));
  int64_t rounds = 0;
  ASSERT_TRUE(
      store->ForEachRound([&](int64_t, int32_t, int64_t, const RoundRow&) { ++rounds; })
          .ok());
  // Only the successful run brought rounds, two of them; a different count would mean that a
  // refused or replaced Put had left or lost rows.
  EXPECT_EQ(rounds, 2);
}

// A statement that fails ends the operation with the database's message and
// rolls its transaction back: nothing of the run stays, and the store goes
// on working.
TEST(Store, AFailedWriteLeavesNothingAndTheStoreUsable) {
  TempDir dir;
  auto store = Open(dir / "c.db", OpenMode::kCreate);
  const int64_t id = Ok<std::vector<int64_t>>(*store, &Store::Record,
                                              Configurations{Users(16, 1)}, 1, 2)[0];
  // Record made a single configuration, so id + 1 names no row and the insert breaks the foreign
  // key. SQLite leaves that enforcement off by default, so the refusal also depends on the store's
  // connection having it on.
  RunRecord orphan = Successful(id + 1, 1);  // no such configuration
  PutOutcome outcome;
  const Status refused = store->Put(orphan, false, &outcome);
  EXPECT_EQ(refused.exit_status(), kCampagnaExitFailure);
  EXPECT_EQ(refused.message(), "error of the database " + (dir / "c.db") +
                                   " while executing a statement: FOREIGN KEY constraint "
                                   "failed");
  int64_t rounds = 0;
  ASSERT_TRUE(
      store->ForEachRound([&](int64_t, int32_t, int64_t, const RoundRow&) { ++rounds; })
          .ok());
  EXPECT_EQ(rounds, 0);
  // SQLite does not nest BEGIN, so a transaction left open by the refused Put would get in the way
  // of this one; its success shows that the rollback was complete.
  EXPECT_EQ(Ok<PutOutcome>(*store, &Store::Put, Successful(id, 1), false),
            PutOutcome::kStored);
  EXPECT_EQ(Ok<Seeds>(*store, &Store::StoredSeeds, id), (Seeds{{1, true}}));
}

// Looks at the file through SQLite's own interface instead of Store, because a Store would undo
// its own conversions and hide what other readers really see.
TEST(Store, TheDatabaseIsReadableByOtherToolsAsDocumented) {
  TempDir dir;
  const std::string path = dir / "c.db";
  {
    auto store = Open(path, OpenMode::kCreate);
    const int64_t id = Ok<std::vector<int64_t>>(*store, &Store::Record,
                                                Configurations{Users(16, 1)}, 1, 1)[0];
    Ok<PutOutcome>(*store, &Store::Put, Failed(id, 1), false);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Returns the first column of the first row, or an empty string when there is no row or the
  // value is NULL. The text belongs to the statement, so it is copied before sqlite3_finalize
  // releases it.
  auto text = [db](const char* sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sql;
    std::string value;
    if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    return value;
  };
  EXPECT_EQ(text("PRAGMA application_id"), std::to_string(kApplicationId));
  EXPECT_EQ(text("PRAGMA user_version"), "2");
  // Write-ahead logging is recorded in the database file itself, so a new connection sees the mode
  // without setting it.
  EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
  // Texts are UTF-8 in the database.
  EXPECT_EQ(text("SELECT reason FROM runs"), "il file riassunto.dat \xC3\xA8 troncato");
  // For a BLOB, length() counts bytes. The output goes in as its four raw bytes, unlike the
  // reason, whose E8 takes two bytes in the database.
  EXPECT_EQ(text("SELECT length(output) FROM runs"), "4");
  EXPECT_EQ(text("SELECT status || ' ' || exit_status || ' ' || seed FROM runs"),
            "failed 1 1");
  sqlite3_close(db);
}

// Each refusal must give its own message, leave the store pointer null and leave the file's bytes
// untouched. The files are prepared to fail at different stages: not SQLite at all, SQLite without
// the application id, a campaign with a later schema, and paths that hold nothing to open.
TEST(Store, RefusesFilesThatAreNoCampaignAndLeavesThemAsTheyWere) {
  TempDir dir;
  const std::string text = dir / "notes.txt";
  // The text is made longer than the 100 bytes of an SQLite header, so that it is refused for its
  // content and not for being short. The temporary stream closes at the end of the statement,
  // which puts the text on disk before it is read.
  std::ofstream(text) << "not a database, but long enough to have a header page of text "
                      << std::string(200, 'x') << "\n";
  const std::string other = dir / "other.db";
  Sql(other, "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)");
  const std::string newer = dir / "newer.db";
  // The returned store is dropped at once, which closes the database before the next line edits it
  // from another connection.
  Open(newer, OpenMode::kCreate);
  // One more than kSchemaVersion; when that constant grows, this number and the message expected
  // below have to grow with it.
  Sql(newer, "PRAGMA user_version = 3");
  const std::string empty = dir / "empty.db";
  std::ofstream(empty).close();

  const struct {
    std::string path;
    OpenMode mode;
    const char* message;
  } cases[] = {
      {text, OpenMode::kCreate, "is not even an SQLite database"},
      {other, OpenMode::kCreate, "an SQLite database of another application"},
      {newer, OpenMode::kCreate, "has schema 3, newer"},
      {empty, OpenMode::kExisting, "it is empty"},
      {dir / "missing.db", OpenMode::kExisting, "does not exist"},
      {dir.path().string(), OpenMode::kCreate, "is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string before = Slurp(c.path);
    std::unique_ptr<Store> store;
    const Status status = Store::Open(c.path, c.mode, &store);
    EXPECT_FALSE(store);
    EXPECT_NE(status.message().find(c.message), std::string::npos) << status.message();
    EXPECT_EQ(status.exit_status(), kCampagnaExitFailure);
    EXPECT_EQ(Slurp(c.path), before);
  }
  // SQLite can create a file merely by opening it, so kExisting has to be shown not to leave one
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
  // An empty file becomes a campaign when one is made in it.
  EXPECT_EQ(Ok<std::vector<StoredConfiguration>>(*Open(empty, OpenMode::kCreate),
                                                 &Store::Configurations)
                .size(),
            0u);
}

// E8 becomes C3 A8 because UTF-8 splits its eight bits into two and six: 11 goes into C3 and
// 101000 into A8. The euro sign takes three bytes in UTF-8 yet gives a single '?', since
// replacement is by character and not by byte.
TEST(Store, TextConversions) {
  EXPECT_EQ(Latin1ToUtf8("a\xE8\xE0z"), "a\xC3\xA8\xC3\xA0z");
  EXPECT_EQ(Utf8ToLatin1("a\xC3\xA8\xC3\xA0z"), "a\xE8\xE0z");
  EXPECT_EQ(Utf8ToLatin1("\xE2\x82\xAC!"), "?!");  // the euro sign is not Latin-1
}

}  // namespace

namespace {

// A run whose totals are the sums of its rounds, as a run's files give them.
RunRecord Sound(int64_t configuration, int32_t seed) {
  RunRecord run = Successful(configuration, seed);
  // HSD counts only in the first round, so its total is 3, and 3 + 4 = 7 with balancing. LKH
  // counts 5 + 7 = 12, and 12 + 6 + 7 = 25 with balancing: a balanced total starts from the plain
  // total and adds the balanced column.
  run.totals = {3, 3 + 4, 5 + 7, 5 + 7 + 6 + 7};
  return run;
}

// Starts from a database in which nothing is found, then applies one edit at a time to a fresh
// copy, so that each list of findings belongs to one edit alone.
TEST(Store, InconsistenciesNameWhatAHandEditBroke) {
  TempDir dir;
  const std::string original = dir / "c.db";
  {
    // The block must end before the file is copied: closing the last connection moves the
    // write-ahead log into c.db, and a copy of c.db alone would otherwise lack recent rows.
    auto store = Open(original, OpenMode::kCreate);
    const auto ids = Ok<std::vector<int64_t>>(
        *store, &Store::Record, Configurations{Users(16, 1), Users(32, 4)}, 1, 2);
    // The order of insertion fixes the row ids that the edits rely on: configuration 1 gets runs 1
    // (ok) and 2 (failed), configuration 2 gets runs 3 and 4.
    for (int64_t id : ids) {
      Ok<PutOutcome>(*store, &Store::Put, Sound(id, 1), false);
      Ok<PutOutcome>(*store, &Store::Put, Failed(id, 2), false);
    }
    EXPECT_EQ(Ok<std::vector<std::string>>(*store, &Store::Inconsistencies, true, 10),
              std::vector<std::string>{});
  }
  // One edit may give several findings. Changing the LKH count of round 1 from 7 to 8 moves the
  // plain sum from 12 to 13 and, as the balanced total includes it, that sum from 25 to 26.
  // Dropping configuration 2 orphans two requested rows and two runs; foreign keys are switched
  // off there, or SQLite would refuse the deletion.
  const struct {
    const char* edit;
    std::vector<std::string> found;
  } cases[] = {
      {"UPDATE runs SET hsd_total = 4 WHERE configuration = 1 AND seed = 1",
       {"the run -n 16 -r 1 -s 1: its hsd_total 4 is not the sum of its rounds, 3"}},
      {"UPDATE runs SET lkh_balanced_total = NULL WHERE configuration = 2 AND seed = 1",
       {"the run -n 32 -r 4 -s 1: its lkh_balanced_total NULL is not the sum of its "
        "rounds, 25"}},
      {"UPDATE rounds SET lkh = 8 WHERE round = 1 AND run = 1",
       {"the run -n 16 -r 1 -s 1: its lkh_total 12 is not the sum of its rounds, 13",
        "the run -n 16 -r 1 -s 1: its lkh_balanced_total 25 is not the sum of its "
        "rounds, "
        "26"}},
      {"PRAGMA foreign_keys = OFF; DELETE FROM configurations WHERE id = 2",
       {"a row of table requested refers to a missing row of table configurations",
        "a row of table requested refers to a missing row of table configurations",
        "the run of configuration 2 with seed 1 has no configuration",
        "the run of configuration 2 with seed 2 has no configuration"}},
      {"DELETE FROM rounds WHERE run = 1",
       {"the run -n 16 -r 1 -s 1 succeeded and has no rounds"}},
      {"UPDATE configurations SET n = 17 WHERE id = 1",
       {"configuration 1: its settings are not those of its options \"-n 16 -r 1\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edit);
    const std::string path = dir / "edited.db";
    // Without a target option copy_file fails when the destination exists, so the copy of the
    // previous case has to go first.
    std::filesystem::remove(path);
    std::filesystem::copy_file(original, path);
    Sql(path, c.edit);
    auto store = Open(path, OpenMode::kReadOnly);
    EXPECT_EQ(Ok<std::vector<std::string>>(*store, &Store::Inconsistencies, true, 10),
              c.found);
    // Without the integrity check and with a limit of 1, each edit must still give exactly one
    // line. This shows that these findings do not depend on SQLite's own check, and that the limit
    // cuts the cases that have two or four.
    EXPECT_EQ(
        Ok<std::vector<std::string>>(*store, &Store::Inconsistencies, false, 1).size(),
        1u);
  }
}

// The tables of a database of version 2, as campagna has written them since
// that version: a database made then must be read as it is, and a database
// made now has exactly these tables.
constexpr const char* kVersion2Tables[] = {
    R"(CREATE TABLE configurations (
  id INTEGER PRIMARY KEY,
  options TEXT NOT NULL UNIQUE,
  n INTEGER NOT NULL,
  rh INTEGER NOT NULL,
  rl INTEGER NOT NULL,
  t INTEGER NOT NULL,
  f INTEGER NOT NULL,
  p INTEGER NOT NULL,
  a TEXT NOT NULL CHECK (a IN ('hsd', 'lkh', 'both')),
  xmin INTEGER NOT NULL,
  xmax INTEGER NOT NULL
))",
    R"(CREATE TABLE requested (
  configuration INTEGER NOT NULL REFERENCES configurations(id),
  seed INTEGER NOT NULL,
  PRIMARY KEY (configuration, seed)
) WITHOUT ROWID)",
    R"(CREATE TABLE runs (
  id INTEGER PRIMARY KEY,
  configuration INTEGER NOT NULL REFERENCES configurations(id),
  seed INTEGER NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('ok', 'failed')),
  exit_status INTEGER,
  signal INTEGER,
  reason TEXT,
  output BLOB,
  wall_seconds REAL NOT NULL,
  digest TEXT NOT NULL,
  finished TEXT NOT NULL,
  hsd_total INTEGER,
  hsd_balanced_total INTEGER,
  lkh_total INTEGER,
  lkh_balanced_total INTEGER,
  UNIQUE (configuration, seed)
))",
    R"(CREATE TABLE rounds (
  run INTEGER NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
  round INTEGER NOT NULL,
  revoked INTEGER NOT NULL,
  hsd INTEGER,
  hsd_balanced INTEGER,
  lkh INTEGER,
  lkh_balanced INTEGER,
  cover INTEGER,
  inserted INTEGER,
  deleted INTEGER,
  PRIMARY KEY (run, round)
) WITHOUT ROWID)",
    R"(CREATE TABLE commands (
  id INTEGER PRIMARY KEY,
  at TEXT NOT NULL,
  host TEXT NOT NULL,
  version TEXT NOT NULL,
  arguments TEXT NOT NULL
))",
};

// The first column of every row of `sql` in the database at `path`, each
// row's on a line ("NULL" for NULL).
std::string Column(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  // Opened read-only, so that looking at a wrong path fails instead of creating an empty database
  // there.
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sql;
  std::string rows;
  while (sqlite3_step(s) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(s, 0);
    // The pointer is valid only until the next step or finalize, so the text is appended at once.
    rows += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
    rows += '\n';
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return rows;
}

// Guards the stored format in both directions: a database made now must have the listed tables,
// and one built from that list by hand must read correctly and accept a new run without its tables
// changing.
TEST(Store, ADatabaseOfTheSameVersionIsReadAsItIsAndKeepsItsTables) {
  TempDir dir;
  const std::string made_now = dir / "now.db";
  Open(made_now, OpenMode::kCreate);
  std::string tables;
  // SQLite keeps the text of each CREATE TABLE in sqlite_master, so this comparison covers spacing
  // and column order too. Ordering by rowid gives the order of creation, which the array must
  // follow.
  for (const char* table : kVersion2Tables) tables += std::string(table) + "\n";
  EXPECT_EQ(Column(made_now,
                   "SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
            tables);

  // A database of version 2 written by hand, as campagna writes one: a
  // configuration, a successful run of two rounds (HSD not due in the
  // second) and a failed run.
  const std::string path = dir / "c.db";
  std::string sql;
  for (const char* table : kVersion2Tables) sql += std::string(table) + ";\n";
  // Both marks are needed before Store accepts the file: without the application id it would count
  // as a database of another application.
  sql += "PRAGMA application_id = " + std::to_string(kApplicationId) +
         "; PRAGMA user_version = 2;";
  sql += R"(
INSERT INTO configurations VALUES (1, '-n 16 -r 2', 16, 2, 2, 16, 3, 1, 'both', 0, 0);
INSERT INTO requested VALUES (1, 1), (1, 2), (1, 3);
INSERT INTO runs VALUES (1, 1, 1, 'ok', 0, NULL, NULL, NULL, 0.5, 'ab',
                         '2026-01-02T03:04:05Z', 3, 7, 12, 25);
INSERT INTO runs VALUES (2, 1, 2, 'failed', 1, NULL, 'why', x'00', 0.25, 'ab',
                         '2026-01-02T03:04:06Z', NULL, NULL, NULL, NULL);
INSERT INTO rounds VALUES (1, 0, 4, 3, 4, 5, 6, 2, 2, 0), (1, 1, 8, NULL, NULL, 7, 7,
                           NULL, NULL, NULL);
)";
  Sql(path, sql);
  // Seed 3 was asked for in the rows above but has no run, so Put can store it later. Sound sets
  // totals that do not depend on the seed, which lets the same record serve as the expected
  // figures of the handwritten run of seed 1.
  const RunRecord run = Sound(1, 3);  // the same rounds and totals
  auto store = Open(path, OpenMode::kExisting);
  EXPECT_EQ(Ok<std::vector<std::string>>(*store, &Store::Inconsistencies, true, 10),
            std::vector<std::string>{});
  const std::vector<StoredRun> runs = AllRuns(*store);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].totals, run.totals);
  EXPECT_EQ(runs[1].totals, RunTotals{});
  EXPECT_EQ(Ok<std::vector<RoundRow>>(*store, &Store::Rounds, 1, 1), run.rounds);
  std::vector<RoundRow> every;
  ASSERT_TRUE(store
                  ->ForEachRound([&](int64_t, int32_t, int64_t, const RoundRow& r) {
                    every.push_back(r);
                  })
                  .ok());
  EXPECT_EQ(every, run.rounds);

  // What is stored now goes into the same columns.
  ASSERT_EQ(Ok<PutOutcome>(*store, &Store::Put, run, false), PutOutcome::kStored);
  store.reset();
  // In SQL, joining text with a NULL gives NULL, so this line comes out only if all four totals
  // were stored. The rounds query below wraps the columns that may be NULL in ifnull for the same
  // reason.
  EXPECT_EQ(Column(path,
                   "SELECT hsd_total || ' ' || hsd_balanced_total || ' ' || lkh_total || "
                   "' ' || lkh_balanced_total FROM runs WHERE seed = 3"),
            "3 7 12 25\n");
  EXPECT_EQ(
      Column(path,
             "SELECT d.round || ' ' || d.revoked || ' ' || ifnull(d.hsd, '-') || ' ' "
             "|| ifnull(d.hsd_balanced, '-') || ' ' || d.lkh || ' ' || "
             "d.lkh_balanced || ' ' || ifnull(d.cover, '-') || ' ' || "
             "ifnull(d.inserted, '-') || ' ' || ifnull(d.deleted, '-') FROM rounds d "
             "JOIN runs r ON r.id = d.run WHERE r.seed = 3 ORDER BY d.round"),
      "0 4 3 4 5 6 2 2 0\n1 8 - - 7 7 - - -\n");
  EXPECT_EQ(
      Column(path, "SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
      tables);
}

// A database of version 1 (no command log) stays readable as it is, and is
// upgraded in one transaction by the first command that writes, its runs
// kept.
TEST(Store, AVersionOneDatabaseIsReadAndUpgraded) {
  TempDir dir;
  const std::string path = dir / "c.db";
  {
    auto store = Open(path, OpenMode::kCreate);
    const auto ids = Ok<std::vector<int64_t>>(*store, &Store::Record,
                                              Configurations{Users(16, 2)}, 1, 1);
    ASSERT_EQ(Ok<PutOutcome>(*store, &Store::Put, Successful(ids[0], 1), false),
              PutOutcome::kStored);
  }
  // Turns a current database into one of version 1: the command log is the table that version 2
  // added, so dropping it and setting the number back is enough. The store was closed by the block
  // above.
  Sql(path, "DROP TABLE commands; PRAGMA user_version = 1;");
  {
    auto store = Open(path, OpenMode::kReadOnly);
    // A read-only store cannot add the missing table, so Commands has to answer with an empty log
    // here instead of failing on it.
    EXPECT_TRUE(Ok<std::vector<LoggedCommand>>(*store, &Store::Commands).empty());
    EXPECT_EQ(Ok<std::vector<ConfigurationCounts>>(*store, &Store::Counts).at(0).ok, 1);
  }
  {
    auto store = Open(path, OpenMode::kExisting);
    // Logging needs the commands table, so success here means that the upgrade has taken place by
    // the time the row is written.
    ASSERT_TRUE(store->LogCommand({"ingest", "c.db", "it's here"}, "9.9").ok());
  }
  auto store = Open(path, OpenMode::kReadOnly);
  const std::vector<LoggedCommand> log =
      Ok<std::vector<LoggedCommand>>(*store, &Store::Commands);
  // Exactly one entry: the upgrade does not log itself.
  ASSERT_EQ(log.size(), 1u);
  // Only the word that needs quoting is quoted. A shell has no escape inside single quotes, so the
  // apostrophe closes them, appears as \' and opens them again; the C++ literal doubles the
  // backslash.
  EXPECT_EQ(log[0].arguments, "ingest c.db 'it'\\''s here'");
  EXPECT_EQ(log[0].version, "9.9");
  EXPECT_EQ(log[0].at.size(), 20u);
  EXPECT_EQ(Ok<std::vector<ConfigurationCounts>>(*store, &Store::Counts).at(0).ok, 1);
}

}  // namespace
