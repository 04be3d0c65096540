// The store: a campaign's database, one SQLite file.  It holds the
// configurations of the campaign, the runs asked for, and every run made:
// its outcome, its message totals and its per-round figures (two of each per
// scheme of campagna/schemes.h).
//
// The tables (documented for users in campagna(1); kSchemaVersion counts
// their changes):
//   configurations  one row per configuration: the canonical option string
//                   and one column per setting (see campagna/sweep.h)
//   requested       one row per run asked for: configuration and seed
//   runs            one row per run made, successful ("ok") or "failed"
//   rounds          one row per round of each successful run
//   commands        one row per campagna command that changed the database
//                   (from version 2; a version-1 database is upgraded in one
//                   transaction when a command that writes opens it)
//
// Invariants:
//   - a run is stored whole or not at all: its row and all its rounds are
//     written in one transaction, so that a process killed at any moment
//     leaves either the complete run or nothing of it;
//   - at most one run per configuration and seed;
//   - a successful run has its totals (NULL only for a scheme it did not
//     run) and one rounds row per round; a failed run has no rounds.
// The file carries the application id kApplicationId and the schema version
// in PRAGMA user_version; a file without them is not opened as a campaign.
// The journal is a write-ahead log, so that reports can read the database
// while a campaign writes it.  Every statement is prepared, with values
// bound: no SQL is built from text.
//
// Texts are ISO-8859-1 in this program and UTF-8 in the database (SQLite's
// own encoding, which other readers expect); the store converts them.
#ifndef CAMPAGNA_STORE_H_
#define CAMPAGNA_STORE_H_

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "campagna/schemes.h"
#include "campagna/status.h"
#include "campagna/sweep.h"

struct sqlite3;
struct sqlite3_stmt;

// The version of the tables this program reads and writes.
inline constexpr int kSchemaVersion = 2;
// PRAGMA application_id of a campaign database: "RKCP".
inline constexpr int32_t kApplicationId = 0x524B4350;

// One scheme's two message counts: in a round, the messages without
// balancing (its count file, hsd.dat) and with balancing (its bil file,
// bil_hsd.dat); in a run's totals, the two lines of totale.dat, the total
// without balancing and that total plus the sum of the bil file.  Each is
// nullopt where the scheme did not re-key in that round ("-"), or does not
// run at all.
struct SchemeCounts {
  std::optional<int64_t> count;
  std::optional<int64_t> balanced;
  bool operator==(const SchemeCounts&) const = default;
};

// The counts of each scheme of a run, in the order of kRunSchemes
// (campagna/schemes.h).
using PerScheme = std::array<SchemeCounts, kSchemeCount>;

// The figures of one round of a run, from the simulator's result files.
// The cover figures belong to the rounds in which the scheme that writes the
// cover files (HSD) re-keyed.
struct RoundRow {
  int64_t revoked = 0;              // nrevocati.dat
  PerScheme schemes;                // each scheme's count and bil files
  std::optional<int64_t> cover;     // nsubset.dat: subsets of the new cover
  std::optional<int64_t> inserted;  // ins.dat: subsets that came in
  std::optional<int64_t> deleted;   // canc.dat: subsets that left
  bool operator==(const RoundRow&) const = default;
};

// The lines of totale.dat, two per scheme, each nullopt for a scheme the run
// did not run.  The balanced totals are, as the simulator writes them, the
// total without balancing plus the sum of the scheme's bil file.
struct RunTotals {
  PerScheme schemes;
  bool operator==(const RunTotals&) const = default;
};

// A command that changed the database, as the log keeps it.
struct LoggedCommand {
  int64_t id = 0;
  std::string at;         // UTC, "YYYY-MM-DDTHH:MM:SSZ"
  std::string host;       // where it ran
  std::string version;    // campagna's version
  std::string arguments;  // its command line, words quoted as a shell reads them
};

// One finished run, as stored.
struct RunRecord {
  int64_t configuration = 0;  // id in the configurations table
  int32_t seed = 0;
  bool ok = false;
  std::optional<int> exit_status;  // nullopt when killed or never started
  std::optional<int> signal;       // the signal that ended it
  std::string reason;              // failed runs: why (ISO-8859-1)
  std::string output;              // failed runs: the tail of its output
  double wall_seconds = 0;
  std::string digest;            // SHA-256 of the simulator, lowercase hex
  std::string finished;          // when it ended: UTC, "YYYY-MM-DDTHH:MM:SSZ"
  RunTotals totals;              // successful runs
  std::vector<RoundRow> rounds;  // successful runs, round 0 first
};

enum class OpenMode {
  kCreate,    // create the database when the file is missing or empty
  kExisting,  // the database must exist
  kReadOnly,  // the database must exist; nothing is written, not even its
              // journal (on read-only media it is read as it is)
};

enum class PutOutcome {
  kStored,         // the run was new
  kReplaced,       // it replaced a failed run of the same configuration and seed
  kAlreadyStored,  // a run of that configuration and seed was there: nothing written
};

struct StoredConfiguration {
  int64_t id = 0;
  std::string options;
  Configuration settings;
};

// How far a configuration has come.
struct ConfigurationCounts {
  int64_t id = 0;
  std::string options;
  int64_t requested = 0;  // runs asked for
  int64_t ok = 0;         // successful runs stored
  int64_t failed = 0;     // failed runs stored
  int64_t missing = 0;    // runs asked for and not stored
};

// A stored run without its rounds and output.
struct StoredRun {
  int64_t configuration = 0;
  int32_t seed = 0;
  bool ok = false;
  std::optional<int> exit_status;
  std::optional<int> signal;
  std::string reason;
  double wall_seconds = 0;
  std::string digest;
  std::string finished;
  RunTotals totals;
};

// Every operation returns its Status: ok, or failed (exit status 1) with the
// message naming the database and what SQLite said.  Values come back
// through the pointers, valid only when the status is ok.
class Store {
 public:
  // Opens the campaign database at `path` into *store.  Fails when the file
  // cannot be opened, is not a campaign database (not SQLite, or SQLite
  // without this program's application id), has a schema newer than
  // kSchemaVersion, or, with kExisting, does not exist or is empty.
  // Nothing is written to a file that is refused.  A database that lacks
  // one of the tables is refused too, naming it.
  static Status Open(const std::string& path, OpenMode mode,
                     std::unique_ptr<Store>* store);

  // Only Open makes a store.
  class Key {
    friend class Store;
    Key() = default;
  };
  Store(Key, std::string path, sqlite3* db);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& path() const { return path_; }

  // Records `configurations` (those already present keep their rows) and
  // the runs asked for, seeds first_seed to first_seed + runs - 1 of each,
  // in one transaction.  *ids receives the configurations' ids, in order.
  // REQUIRES: runs >= 0 and the seeds stay within 32 bits.
  Status Record(const std::vector<Configuration>& configurations, int32_t first_seed,
                int32_t runs, std::vector<int64_t>* ids);

  // The id of the configuration whose canonical string is `options`.
  Status FindConfiguration(const std::string& options, std::optional<int64_t>* id);

  // Whether the run of `configuration` with `seed` was asked for.
  Status Requested(int64_t configuration, int32_t seed, bool* requested);

  // The stored runs of a configuration: seed -> whether it succeeded.
  Status StoredSeeds(int64_t configuration, std::map<int32_t, bool>* seeds);

  // The digest of some successful run made by a simulator other than
  // `digest`, if there is one.
  Status OtherDigest(const std::string& digest, std::optional<std::string>* other);

  // Stores `run` and its rounds in one transaction.  A run of the same
  // configuration and seed already stored is left as it is, unless it failed
  // and `replace_failed` is set.  A failure leaves the database as it was.
  // REQUIRES: run.configuration is a stored configuration.
  Status Put(const RunRecord& run, bool replace_failed, PutOutcome* outcome);

  // The seeds asked for of `configuration`, in order.
  Status RequestedSeeds(int64_t configuration, std::vector<int32_t>* seeds);
  // Asks for the runs of `configuration` with `seeds` (those asked for
  // already stay), in one transaction.
  Status Request(int64_t configuration, const std::vector<int32_t>& seeds);
  // The tail of the output stored with the run of `configuration` and `seed`
  // (empty for a successful run).
  Status RunOutput(int64_t configuration, int32_t seed, std::string* output);

  // Adds a command to the log: `arguments` (campagna's own first), now, on
  // this host, by campagna `version`.
  Status LogCommand(const std::vector<std::string>& arguments,
                    const std::string& version);
  // The log, oldest first (empty for a database of version 1).
  Status Commands(std::vector<LoggedCommand>* commands);

  // Removes the configurations `ids` with everything of theirs (the runs
  // asked for, the runs and their rounds) in one transaction.  *runs
  // receives the runs removed.
  Status Forget(const std::vector<int64_t>& ids, int64_t* runs);

  // Reading, in order of configuration id (and seed, and round).
  Status Configurations(std::vector<StoredConfiguration>* configurations);
  Status Counts(std::vector<ConfigurationCounts>* counts);
  // Stops at the first run whose visit fails, and returns that status.
  Status ForEachRun(const std::function<Status(const StoredRun&)>& visit);
  Status ForEachRound(const std::function<void(int64_t configuration, int32_t seed,
                                               int64_t round, const RoundRow&)>& visit);

  // The rounds of the stored run of `configuration` with `seed`, round 0
  // first (none for a failed run).
  Status Rounds(int64_t configuration, int32_t seed, std::vector<RoundRow>* rounds);

  // The digests of the successful runs, most used first.
  Status Digests(std::vector<std::string>* digests);

  // What makes the database unsound, as lines in English (at most `most` of
  // them): with `integrity`, what SQLite's integrity check finds; rows that
  // refer to missing rows (a run whose configuration was dropped, say); a
  // successful run without rounds or whose totals are not the sums of its
  // rounds; a failed run with rounds; a configuration whose settings are not
  // those of its options.  Empty when the database is sound.
  Status Inconsistencies(bool integrity, size_t most, std::vector<std::string>* found);

 private:
  class Statement;
  class Transaction;

  static Status OpenReadOnly(const std::string& path, bool immutable,
                             std::unique_ptr<Store>* store);
  // Opens the SQLite connection `name` (the path, or a URI) to the database
  // at `path`; a failure names `path`.
  static Status Connect(const std::string& path, const std::string& name, int flags,
                        std::unique_ptr<Store>* store);
  // Refuses a file that is not SQLite.
  Status ReadHeader();
  // What tells a campaign database from another file: its header (ReadHeader),
  // SQLite's application id, the schema version and the number of tables.
  Status ReadIdentity(int64_t* application_id, int64_t* version, int64_t* tables);
  // Refuses a file that is not a campaign database of a known schema; an
  // empty one is given the tables (*created set) unless `mode` is kExisting.
  Status Identify(OpenMode mode, bool* created);
  Status IdentifyReadOnly();
  // Makes the tables in an empty database.
  Status Create();
  // Brings a database of version 1 to version 2.
  Status Upgrade();
  // Refuses a database that lacks one of the tables.
  Status CheckTables();
  // Writes the row of `run` and its rounds (inside Put's transaction).
  Status InsertRun(const RunRecord& run);
  // The parts of Inconsistencies: rows referring to missing rows; a
  // successful run without rounds or whose totals are not the sums of its
  // rounds, a failed run with rounds; a configuration whose settings are not
  // those of its options.  Each is handed to `add`.
  Status MissingRows(const std::function<void(std::string)>& add);
  Status TotalsNotSums(const std::function<void(std::string)>& add);
  Status SettingsNotOptions(const std::function<void(std::string)>& add);

  // The first column of the first row of `sql` (a string literal, or a text
  // that lives as long as the program); 0 when there is no row.
  Status ReadInt(const char* sql, int64_t* value);
  // The cached prepared statement for `sql` (a string literal, or a text
  // that lives as long as the program: statements are cached by the address
  // of their text), reset.  A statement that failed to prepare carries the
  // failure in its status.
  Statement& Prepare(const char* sql);
  Status Execute(const char* sql);
  // The failure of the last SQLite call, `doing` what.
  Status Fail(const char* doing);

  std::string path_;
  sqlite3* db_;
  std::unordered_map<const char*, std::unique_ptr<Statement>> statements_;
};

// Conversions between this program's texts and the database's.
std::string Latin1ToUtf8(const std::string& text);
// Characters outside ISO-8859-1 become '?'.
std::string Utf8ToLatin1(const std::string& text);

#endif  // CAMPAGNA_STORE_H_
