/*
 * Keeps the configurations of a campaign, the seeds requested, the runs with their rounds, and a
 * log of commands in one SQLite file. Open connects, identifies the file, and creates or upgrades
 * it where the mode allows, before it hands out a store. Queries then go through Prepare, which
 * keeps one Statement per SQL text, and a Statement holds its first failure until it is reset.
 * Changes that take several statements are made inside a Transaction, which rolls back unless
 * Commit succeeds. The consistency checks compare stored rows with each other and with what the
 * options give.
 */
#include "campagna/store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <utility>

#include "simulator/errore.h"

namespace {

// The command log, added by schema version 2.
constexpr const char kCommandsTable[] = R"(CREATE TABLE commands (
  id INTEGER PRIMARY KEY,
  at TEXT NOT NULL,
  host TEXT NOT NULL,
  version TEXT NOT NULL,
  arguments TEXT NOT NULL
))";

// `items` with `separator` between them.
std::string Joined(const std::vector<std::string>& items, const char* separator) {
  // The separator goes in only once the text is non-empty, so an empty first item would get none
  // after it. The items joined here, column names and "?", are never empty.
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

// "?, ?, ?": `count` parameters.
std::string Parameters(size_t count) {
  return Joined(std::vector<std::string>(count, "?"), ", ");
}

// A table's definition whose per-scheme columns (`columns`, INTEGER, NULL for
// a scheme a run did not run) stand between `before` and `after`.
std::string TableWithSchemes(const char* before, const std::vector<std::string>& columns,
                             const char* after) {
  // Every column added ends with a comma, so `after` must go on with another column or a
  // constraint.
  std::string sql = before;
  for (const std::string& column : columns) sql += "  " + column + " INTEGER,\n";
  return sql + after;
}

// The tables; runs and rounds have per-scheme columns between a head and a
// tail.  Each scheme has two columns in runs (its totals: hsd_total,
// hsd_balanced_total) and two in rounds (its counts: hsd, hsd_balanced).
constexpr const char kConfigurationsTable[] = R"(CREATE TABLE configurations (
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
))";
// The seeds asked for, whether or not they have a run yet. The primary key lets the same request
// be made again without a second row.
constexpr const char kRequestedTable[] = R"(CREATE TABLE requested (
  configuration INTEGER NOT NULL REFERENCES configurations(id),
  seed INTEGER NOT NULL,
  PRIMARY KEY (configuration, seed)
) WITHOUT ROWID)";
// The head ends in a comma and a newline because the schemes' totals follow it. The exit status,
// signal, reason and output may be NULL; InsertRun leaves reason and output NULL for a run that
// succeeded.
constexpr const char kRunsHead[] = R"(CREATE TABLE runs (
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
)";
// One run per configuration and seed: Put has to delete a failed run before it can store another
// in its place.
constexpr const char kRunsTail[] = R"(  UNIQUE (configuration, seed)
))";
// Deleting a run deletes its rounds through the cascade, which works only on a connection with
// foreign keys on, as Open sets.
constexpr const char kRoundsHead[] = R"(CREATE TABLE rounds (
  run INTEGER NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
  round INTEGER NOT NULL,
  revoked INTEGER NOT NULL,
)";
constexpr const char kRoundsTail[] = R"(  cover INTEGER,
  inserted INTEGER,
  deleted INTEGER,
  PRIMARY KEY (run, round)
) WITHOUT ROWID)";

// The tables, created in one transaction with the two identifying pragmas.
const std::vector<std::string>& Schema() {
  // The command log is the same text that Upgrade executes, so a new file and an upgraded one get
  // the same table.
  static const std::vector<std::string> kSchema = {
      kConfigurationsTable,
      kRequestedTable,
      TableWithSchemes(kRunsHead, SchemeColumns("", "_total"), kRunsTail),
      TableWithSchemes(kRoundsHead, SchemeColumns(), kRoundsTail),
      kCommandsTable,
  };
  return kSchema;
}

// The statements that name the per-scheme columns, made once from the table
// of schemes (the store caches a statement by the address of its text).
// ForEachRun's: nine columns of a run, then its totals.
constexpr int kRunTotalsColumn = 9;
// The fixed columns are numbers 0 to 8, so the totals begin at 9. A column added before them moves
// kRunTotalsColumn and the numbers that ForEachRun reads.
const char* SelectRunsSql() {
  static const std::string kSql =
      "SELECT configuration, seed, status = 'ok', exit_status, signal, reason, "
      "wall_seconds, digest, finished, " +
      Joined(SchemeColumns("", "_total"), ", ") +
      " FROM runs ORDER BY configuration, seed";
  return kSql.c_str();
}
// InsertRun's: ten columns of a run, then its totals.
constexpr int kInsertedRunColumns = 10;
// With two schemes this makes 10 + 2 * 2 = 14 parameters. Their order is the one in which
// InsertRun binds them.
const char* InsertRunSql() {
  static const std::string kSql =
      "INSERT INTO runs (configuration, seed, status, exit_status, signal, reason, "
      "output, wall_seconds, digest, finished, " +
      Joined(SchemeColumns("", "_total"), ", ") + ") VALUES (" +
      Parameters(kInsertedRunColumns + 2 * kSchemeCount) + ")";
  return kSql.c_str();
}
// A round's columns as Statement::Round reads them, each after `prefix`.
std::string RoundColumns(const std::string& prefix) {
  // With the prefix "d." this gives d.revoked, d.hsd, d.hsd_balanced, d.lkh, d.lkh_balanced,
  // d.cover, d.inserted, d.deleted. Inserting and reading share this one order.
  return prefix + "revoked, " + Joined(SchemeColumns(prefix, ""), ", ") + ", " + prefix +
         "cover, " + prefix + "inserted, " + prefix + "deleted";
}
// The 6 are run, round, revoked, cover, inserted and deleted; two schemes add 4, which makes 10
// parameters.
const char* InsertRoundSql() {
  static const std::string kSql = "INSERT INTO rounds (run, round, " + RoundColumns("") +
                                  ") VALUES (" + Parameters(6 + 2 * kSchemeCount) + ")";
  return kSql.c_str();
}
// Three key columns come before the round's own, hence Round(3) in ForEachRound. The order keeps
// the rounds of a run together and ascending.
const char* SelectEveryRoundSql() {
  static const std::string kSql = "SELECT r.configuration, r.seed, d.round, " +
                                  RoundColumns("d.") +
                                  " FROM rounds d JOIN runs r ON r.id = d.run "
                                  "ORDER BY r.configuration, r.seed, d.round";
  return kSql.c_str();
}
// No key columns here, so the round is read from column 0.
const char* SelectRoundsOfRunSql() {
  static const std::string kSql =
      "SELECT " + RoundColumns("d.") +
      " FROM rounds d JOIN runs r ON r.id = d.run "
      "WHERE r.configuration = ? AND r.seed = ? ORDER BY d.round";
  return kSql.c_str();
}
// Per run: configuration, seed, options, rounds, success, then per scheme
// its two totals each beside the sum that its rounds give
// (TotalsNotSums).
constexpr int kSumsColumn = 5;
// The left joins keep runs that have no rounds or no configuration, so that these can be reported
// too; count(d.run) is then 0. A sum over nothing but NULL is NULL, which matches the NULL total
// of a scheme that did not run.
const char* TotalsAndSumsSql() {
  static const std::string kSql = [] {
    std::string totals;
    for (const RunScheme& scheme : kRunSchemes) {
      const std::string c = scheme.column;
      totals += Format(
          ", r.%s_total, sum(d.%s), r.%s_balanced_total, sum(d.%s) + "
          "sum(d.%s_balanced)",
          c.c_str(), c.c_str(), c.c_str(), c.c_str(), c.c_str());
    }
    return "SELECT r.configuration, r.seed, c.options, count(d.run), r.status = 'ok'" +
           totals +
           " FROM runs r LEFT JOIN rounds d ON d.run = r.id "
           "LEFT JOIN configurations c ON c.id = r.configuration "
           "GROUP BY r.id ORDER BY r.configuration, r.seed";
  }();
  return kSql.c_str();
}

// `word` as a shell reads it back: as it is when it holds only safe
// characters, else in single quotes.
std::string ShellWord(const std::string& word) {
  // An empty word must be quoted as well, or it would vanish from the logged line.
  if (!word.empty() &&
      word.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
          "_-.,/:=+@%") == std::string::npos) {
    return word;
  }
  std::string quoted = "'";
  // A quote inside the word closes the quoting, is written escaped, and opens it again: it's
  // becomes 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The time is in UTC with fixed-width fields from the largest to the smallest, so comparing two
// such texts compares the times.
std::string UtcNow() {
  const time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  char text[32];
  strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

// A prepared statement owned by the store.  Binding and reading take
// 1-based parameter numbers and 0-based column numbers, as SQLite does.
// The first failure (preparing, binding, stepping) stays in status() until
// Reset: the calls after it do nothing and Step returns false, so a loop
// over the rows ends and the caller returns status().
class Store::Statement {
 public:
  // When preparing fails, stmt_ stays null and the cause goes to status_. The PERSISTENT flag
  // tells SQLite that the statement will be kept and used many times.
  Statement(Store* store, const char* sql) : store_(store) {
    if (sqlite3_prepare_v3(store->db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_,
                           nullptr) != SQLITE_OK) {
      status_ = store->Fail("preparing a statement");
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Tells a statement that never compiled, which Prepare discards, from one that failed later and
  // can be reset.
  bool prepared() const { return stmt_ != nullptr; }
  const Status& status() const { return status_; }

  // A statement that was never prepared keeps its failure. For the others the bindings are cleared
  // too, because sqlite3_reset alone would leave the old values in place for a parameter that is
  // not bound again.
  void Reset() {
    if (stmt_ == nullptr) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    status_ = Status();
  }
  Statement& Bind(int i, int64_t value) {
    if (status_.ok()) Check(sqlite3_bind_int64(stmt_, i, value));
    return *this;
  }
  // An absent value is stored as NULL, which keeps "no count in this round" apart from a count of
  // 0.
  Statement& Bind(int i, const std::optional<int64_t>& value) {
    if (status_.ok()) {
      Check(value ? sqlite3_bind_int64(stmt_, i, *value) : sqlite3_bind_null(stmt_, i));
    }
    return *this;
  }
  Statement& Bind(int i, double value) {
    if (status_.ok()) Check(sqlite3_bind_double(stmt_, i, value));
    return *this;
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. Callers rely on it when they
  // bind temporaries such as the result of UtcNow().
  Statement& Bind(int i, const std::string& text) {
    if (status_.ok()) {
      Check(sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT));
    }
    return *this;
  }
  Statement& BindBlob(int i, const std::string& bytes) {
    if (status_.ok()) {
      Check(sqlite3_bind_blob(stmt_, i, bytes.data(), static_cast<int>(bytes.size()),
                              SQLITE_TRANSIENT));
    }
    return *this;
  }
  Statement& BindNull(int i) {
    if (status_.ok()) Check(sqlite3_bind_null(stmt_, i));
    return *this;
  }
  // Steps once: true with a row to read, false when done or failed.
  bool Step() {
    // After a failed bind nothing is executed, so a chain of Bind calls ending in Run needs a
    // single check of the status.
    if (!status_.ok()) return false;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) status_ = store_->Fail("executing a statement");
    return false;
  }
  // Steps through every row.
  Status Run() {
    // Any rows are discarded. The statement is not reset here; the next Prepare of the same text
    // does that.
    while (Step()) {
    }
    return status_;
  }
  // OptionalInt asks for the type before it reads the value, since a read that converts the column
  // could change what SQLite reports as its type.
  bool IsNull(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }
  std::optional<int64_t> OptionalInt(int column) {
    if (IsNull(column)) return std::nullopt;
    return Int(column);
  }
  double Real(int column) { return sqlite3_column_double(stmt_, column); }
  // A round from the columns of RoundColumns, in their order from `first`:
  // revoked, each scheme's count and balanced count, cover, inserted,
  // deleted.
  RoundRow Round(int first) {
    RoundRow row;
    row.revoked = Int(first);
    row.schemes = Counts(first + 1);
    // With first = 3 and two schemes, revoked is column 3, the counts are 4 to 7, and cover,
    // inserted and deleted are 8, 9 and 10.
    const int after = first + 1 + static_cast<int>(2 * kSchemeCount);
    row.cover = OptionalInt(after);
    row.inserted = OptionalInt(after + 1);
    row.deleted = OptionalInt(after + 2);
    return row;
  }
  // Each scheme's two counts (or totals), in the order of kRunSchemes, from
  // the columns from `first` on.
  PerScheme Counts(int first) {
    PerScheme schemes;
    for (size_t k = 0; k < kSchemeCount; ++k) {
      // Two columns per scheme: from first = 9, HSD is read from 9 and 10 and LKH from 11 and 12.
      const int column = first + static_cast<int>(2 * k);
      schemes[k] = {OptionalInt(column), OptionalInt(column + 1)};
    }
    return schemes;
  }
  // Binds each scheme's two counts, in the order of kRunSchemes, to the
  // parameters from `first` on.
  Statement& Bind(int first, const PerScheme& schemes) {
    for (size_t k = 0; k < kSchemeCount; ++k) {
      // From first = 11, HSD's pair goes to parameters 11 and 12 and LKH's to 13 and 14. A count
      // that is absent is bound as NULL.
      const int parameter = first + static_cast<int>(2 * k);
      Bind(parameter, schemes[k].count).Bind(parameter + 1, schemes[k].balanced);
    }
    return *this;
  }
  std::string Text(int column) {
    // The text is fetched before its size, so that the size is that of the text form. Building the
    // string from both keeps zero bytes inside it, and NULL becomes an empty string.
    const auto* text = sqlite3_column_text(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return text == nullptr ? std::string()
                           : std::string(reinterpret_cast<const char*>(text),
                                         static_cast<size_t>(size));
  }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK) status_ = store_->Fail("binding a value");
  }

  Store* store_;
  sqlite3_stmt* stmt_ = nullptr;
  Status status_;
};

// A write transaction: BEGIN IMMEDIATE when made (status() tells whether it
// began), ROLLBACK when left without a successful Commit (a failure on the
// way), so that nothing half-made stays.
class Store::Transaction {
 public:
  // IMMEDIATE takes the write lock at the start, so what is read inside the transaction cannot be
  // changed by another writer before the commit. If BEGIN fails there is nothing to undo, and
  // done_ is set at once.
  explicit Transaction(Store* store)
      : store_(store), status_(store->Execute("BEGIN IMMEDIATE")), done_(!status_.ok()) {}
  ~Transaction() {
    // The result is ignored: a destructor has no way to report it, and the caller already returns
    // the failure that led here.
    if (!done_) sqlite3_exec(store_->db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  const Status& status() const { return status_; }
  Status Commit() {
    // A COMMIT that fails can leave the transaction open, so done_ stays false and the destructor
    // rolls it back.
    Status committed = store_->Execute("COMMIT");
    done_ = committed.ok();
    return committed;
  }

 private:
  Store* store_;
  Status status_;
  bool done_;
};

Store::Store(Key, std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {}

// The value is 0 both when there is no row and when the read fails, so callers must look at the
// status before they use it.
Status Store::ReadInt(const char* sql, int64_t* value) {
  Statement& s = Prepare(sql);
  *value = s.Step() ? s.Int(0) : 0;
  // The status is copied first because Reset clears it. The reset matters since only one step was
  // taken: without it the statement could keep its read open.
  Status status = s.status();
  s.Reset();
  return status;
}

Store::~Store() {
  // Statements are finalized before the connection closes; any left over would keep the connection
  // alive after sqlite3_close_v2.
  statements_.clear();
  sqlite3_close_v2(db_);
}

// Must be called right after the call that failed, since the code and the text are those of the
// connection's latest error.
Status Store::Fail(const char* doing) {
  const int code = sqlite3_errcode(db_);
  std::string message = Format("error of the database %s while %s: %s", path_.c_str(),
                               doing, sqlite3_errmsg(db_));
  // With extended codes on, the low byte holds the primary code: SQLITE_BUSY_SNAPSHOT is 517, and
  // 517 & 0xff is 5, SQLITE_BUSY.
  if ((code & 0xff) == SQLITE_BUSY) {
    message += " (another process is writing it)";
  }
  return Status::Failure(message);
}

// For statements without parameters or rows to read. The text is run directly and not cached, so
// it may be a temporary string.
Status Store::Execute(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail("executing a statement");
  }
  return Status();
}

// `sql` must keep the same address and content as long as the store lives: a literal, or the
// static strings above.
Store::Statement& Store::Prepare(const char* sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end() && !it->second->prepared()) {
    statements_.erase(it);  // its failure was reported: try again
    it = statements_.end();
  }
  if (it == statements_.end()) {
    it = statements_.emplace(sql, std::make_unique<Statement>(this, sql)).first;
  }
  // There is one statement per text, so asking for it again restarts it. A loop over its rows must
  // not, even through another method, prepare the same text before it has ended.
  it->second->Reset();
  return *it->second;
}

Status Store::Open(const std::string& path, OpenMode mode,
                   std::unique_ptr<Store>* store) {
  store->reset();
  struct stat st;
  const bool exists = stat(path.c_str(), &st) == 0;
  // Only kCreate may make a file; the other modes report a missing one here, before SQLite is
  // involved.
  if (!exists && mode != OpenMode::kCreate) {
    return Status::Failure(Format("the database %s does not exist", path.c_str()));
  }
  if (exists && S_ISDIR(st.st_mode)) {
    return Status::Failure(Format("%s is a directory, not a database", path.c_str()));
  }
  // Reading takes a path of its own that neither creates nor upgrades anything.
  if (mode == OpenMode::kReadOnly) return OpenReadOnly(path, false, store);
  std::unique_ptr<Store> opened;
  if (Status s = Connect(path, path,
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX |
                             (mode == OpenMode::kCreate ? SQLITE_OPEN_CREATE : 0),
                         &opened);
      !s.ok()) {
    return s;
  }
  bool created = false;
  if (Status s = opened->Identify(mode, &created); !s.ok()) return s;
  // After creation the file is opened afresh in kExisting mode. This also covers Create finding
  // another process's tables and making none: the second pass identifies whatever is there. It
  // refuses an empty file instead of creating again, so there is no further recursion.
  if (created) {
    opened.reset();
    return Open(path, OpenMode::kExisting, store);
  }
  // The upgrade comes before the table check, which then sees version 2 and expects the command
  // log as well.
  if (Status s = opened->Upgrade(); !s.ok()) return s;
  if (Status s = opened->CheckTables(); !s.ok()) return s;
  // WAL with NORMAL synchronisation: a commit survives the process being
  // killed at any moment; a power failure may lose the last commits, never
  // the database's consistency.
  if (Status s = opened->Execute("PRAGMA synchronous = NORMAL"); !s.ok()) return s;
  // The setting belongs to the connection, not to the file. Without it, deleting a run would leave
  // its rounds behind.
  if (Status s = opened->Execute("PRAGMA foreign_keys = ON"); !s.ok()) return s;
  *store = std::move(opened);
  return Status();
}

Status Store::Identify(OpenMode mode, bool* created) {
  // Identify the file before writing anything to it.
  int64_t application_id = 0, version = 0, tables = 0;
  if (Status s = ReadIdentity(&application_id, &version, &tables); !s.ok()) return s;
  // All three must be zero for the file to count as empty. A file with no tables but with an
  // application id or a version is not taken over.
  if (application_id == 0 && tables == 0 && version == 0) {
    if (mode == OpenMode::kExisting) {
      return Status::Failure(
          Format("%s is not a database of campagna: it is empty", path_.c_str()));
    }
    *created = true;
    return Create();
  }
  // The application id is tested before the version, which would mean nothing in another
  // application's file.
  if (application_id != kApplicationId) {
    return Status::Failure(
        Format("%s is not a database of campagna: it is an SQLite database of another "
               "application",
               path_.c_str()));
  }
  if (version > kSchemaVersion) {
    return Status::Failure(Format(
        "the database %s has schema %lld, newer than the one this campagna knows (%d): "
        "it needs a newer campagna",
        path_.c_str(), static_cast<long long>(version), kSchemaVersion));
  }
  if (version < 1) {
    return Status::Failure(
        Format("the database %s has no schema version", path_.c_str()));
  }
  return Status();
}

Status Store::Create() {
  // Another process may have made the tables since they were counted.
  Transaction transaction(this);
  if (!transaction.status().ok()) return transaction.status();
  int64_t tables = 0;
  if (Status s = ReadInt("SELECT count(*) FROM sqlite_master", &tables); !s.ok())
    return s;
  // Nothing was written, and leaving here rolls the empty transaction back. Returning ok is
  // enough, because Open goes on to identify the tables that were found.
  if (tables != 0) return Status();
  for (const std::string& sql : Schema()) {
    if (Status s = Execute(sql.c_str()); !s.ok()) return s;
  }
  for (const std::string& pragma : {Format("PRAGMA application_id = %d", kApplicationId),
                                    Format("PRAGMA user_version = %d", kSchemaVersion)}) {
    if (Status s = Execute(pragma.c_str()); !s.ok()) return s;
  }
  if (Status s = transaction.Commit(); !s.ok()) return s;
  // The journal mode cannot be switched to WAL inside a transaction, so this waits for the commit.
  // WAL mode is recorded in the file, and later connections find it set.
  return Execute("PRAGMA journal_mode = WAL");
}

Status Store::Upgrade() {
  int64_t version = 0;
  if (Status s = ReadInt("PRAGMA user_version", &version); !s.ok()) return s;
  // A file already at the current version returns here without taking the write lock.
  if (version != 1) return Status();
  // Version 2 adds the command log: upgraded in one transaction by the
  // first command that writes, readable as it is until then.
  Transaction transaction(this);
  if (!transaction.status().ok()) return transaction.status();
  // The version is read again under the lock: another process may have upgraded the file in
  // between, and a second CREATE TABLE would fail. In that case the commit has nothing to write.
  if (Status s = ReadInt("PRAGMA user_version", &version); !s.ok()) return s;
  if (version == 1) {
    if (Status s = Execute(kCommandsTable); !s.ok()) return s;
    if (Status s = Execute("PRAGMA user_version = 2"); !s.ok()) return s;
  }
  return transaction.Commit();
}

// `name` is what SQLite opens, a plain path or a "file:" URI; `path` is what the messages show.
Status Store::Connect(const std::string& path, const std::string& name, int flags,
                      std::unique_ptr<Store>* store) {
  sqlite3* db = nullptr;
  // A failed open usually still yields a handle. It carries the error text, so it is closed only
  // after the message has been made.
  if (sqlite3_open_v2(name.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string message = Format("cannot open the database %s: %s", path.c_str(),
                                 db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close_v2(db);
    return Status::Failure(message);
  }
  *store = std::make_unique<Store>(Key{}, path, db);
  // From here on error codes carry more than the primary code, which is why comparisons elsewhere
  // mask them with 0xff.
  sqlite3_extended_result_codes(db, 1);
  // Reports and a running campaign share the file: wait for a writer's
  // transaction instead of failing at once.
  sqlite3_busy_timeout(db, 10000);
  return Status();
}

// Opening a database does not yet read it, so a file of another format shows itself only at this
// first query.
Status Store::ReadHeader() {
  // A file that is not SQLite fails the first read of its header.
  if (sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr,
                   nullptr) != SQLITE_OK) {
    if ((sqlite3_errcode(db_) & 0xff) == SQLITE_NOTADB) {
      return Status::Failure(
          Format("%s is not a database of campagna: it is not even an SQLite database",
                 path_.c_str()));
    }
    return Fail("reading the header");
  }
  return Status();
}

Status Store::ReadIdentity(int64_t* application_id, int64_t* version, int64_t* tables) {
  // The header goes first, so that a file that is not SQLite gets its own message and not that of
  // a failed statement.
  if (Status s = ReadHeader(); !s.ok()) return s;
  if (Status s = ReadInt("PRAGMA application_id", application_id); !s.ok()) return s;
  if (Status s = ReadInt("PRAGMA user_version", version); !s.ok()) return s;
  return ReadInt("SELECT count(*) FROM sqlite_master", tables);
}

// Checks that the tables exist by name; their columns are not looked at.
Status Store::CheckTables() {
  int64_t version = 0;
  if (Status s = ReadInt("PRAGMA user_version", &version); !s.ok()) return s;
  const bool logged = version >= 2;
  for (const char* table :
       {"configurations", "requested", "runs", "rounds", "commands"}) {
    // A version 1 file opened for reading is not upgraded, so the missing command log is right
    // there.
    if (!logged && std::string(table) == "commands") continue;
    Statement& s =
        Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    s.Bind(1, std::string(table));
    const bool found = s.Step();
    Status status = s.status();
    s.Reset();
    if (!status.ok()) return status;
    if (!found) {
      return Status::Failure(Format(
          "the database %s has no table %s: it was edited by hand (campagna check %s "
          "tells what else)",
          path_.c_str(), table, path_.c_str()));
    }
  }
  return Status();
}

Status Store::OpenReadOnly(const std::string& path, bool immutable,
                           std::unique_ptr<Store>* store) {
  // On read-only media the write-ahead log's shared memory cannot be made:
  // the file is then read as it is, unchanging ("immutable").
  std::string uri = "file:";
  // In a URI these three characters have a meaning of their own, so they are written as
  // hexadecimal escapes: "a?b" becomes "a%3Fb". Otherwise the name would end at the question mark.
  for (const char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      uri += Format("%%%02X", static_cast<unsigned char>(c));
    } else {
      uri += c;
    }
  }
  if (immutable) uri += "?immutable=1";
  std::unique_ptr<Store> opened;
  if (Status s =
          Connect(path, uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                  &opened);
      !s.ok()) {
    return s;
  }
  sqlite3* db = opened->db_;
  // A trial read shows whether the file can be read the ordinary way. Only the two codes below
  // lead to a second attempt with immutable set, and that attempt skips this test, so there is at
  // most one retry. Other failures are left to IdentifyReadOnly, which meets them again and
  // reports them.
  if (!immutable && sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr,
                                 nullptr, nullptr) != SQLITE_OK) {
    const int code = sqlite3_errcode(db) & 0xff;
    if (code == SQLITE_CANTOPEN || code == SQLITE_READONLY) {
      opened.reset();
      return OpenReadOnly(path, true, store);
    }
  }
  if (Status s = opened->IdentifyReadOnly(); !s.ok()) return s;
  if (Status s = opened->CheckTables(); !s.ok()) return s;
  *store = std::move(opened);
  return Status();
}

// Unlike Identify it can create nothing, so an empty file is an error here. An older schema from
// version 1 on is accepted as it is.
Status Store::IdentifyReadOnly() {
  int64_t application_id = 0, version = 0, tables = 0;
  if (Status s = ReadIdentity(&application_id, &version, &tables); !s.ok()) return s;
  if (application_id != kApplicationId) {
    return Status::Failure(
        Format("%s is not a database of campagna%s", path_.c_str(),
               application_id == 0 && version == 0 && tables == 0
                   ? ": it is empty"
                   : ": it is an SQLite database of another application"));
  }
  if (version > kSchemaVersion || version < 1) {
    return Status::Failure(
        Format("the database %s has schema %lld, which this campagna does not know (%d)",
               path_.c_str(), static_cast<long long>(version), kSchemaVersion));
  }
  return Status();
}

// What is wrong with the data goes into `found`; the returned status fails only when the database
// cannot be queried. `most` limits the list, not the work: the checks run to the end and further
// findings are dropped.
Status Store::Inconsistencies(bool integrity, size_t most,
                              std::vector<std::string>* found) {
  found->clear();
  const std::function<void(std::string)> add = [&](std::string what) {
    if (found->size() < most) found->push_back(std::move(what));
  };
  if (integrity) {
    Statement& s = Prepare("PRAGMA integrity_check");
    while (s.Step()) {
      const std::string line = s.Text(0);
      // A sound file gives the single row "ok"; any other row is a finding.
      if (line != "ok") add("SQLite's integrity check: " + line);
    }
    if (!s.status().ok()) return s.status();
  }
  if (Status s = MissingRows(add); !s.ok()) return s;
  if (Status s = TotalsNotSums(add); !s.ok()) return s;
  return SettingsNotOptions(add);
}

Status Store::MissingRows(const std::function<void(std::string)>& add) {
  {
    // Runs without their configuration are named below.
    Statement& s = Prepare("PRAGMA foreign_key_check");
    // The columns read are the table (0), the row's id (1) and the table referred to (2). The id
    // is NULL for tables made WITHOUT ROWID, here requested and rounds, which is why "a row" can
    // be shown in its place.
    while (s.Step()) {
      if (s.Text(0) == "runs" && s.Text(2) == "configurations") continue;
      add(Format("%s of table %s refers to a missing row of table %s",
                 s.IsNull(1)
                     ? "a row"
                     : Format("row %lld", static_cast<long long>(s.Int(1))).c_str(),
                 s.Text(0).c_str(), s.Text(2).c_str()));
    }
    if (!s.status().ok()) return s.status();
  }
  Statement& s = Prepare(
      "SELECT r.configuration, r.seed FROM runs r WHERE NOT EXISTS "
      "(SELECT 1 FROM configurations c WHERE c.id = r.configuration) "
      "ORDER BY r.configuration, r.seed");
  while (s.Step()) {
    add(Format("the run of configuration %lld with seed %lld has no configuration",
               static_cast<long long>(s.Int(0)), static_cast<long long>(s.Int(1))));
  }
  return s.status();
}

Status Store::TotalsNotSums(const std::function<void(std::string)>& add) {
  // Per scheme: the total is the sum of its rounds, and the total with
  // balancing that sum plus the sum of the balanced rounds.
  Statement& s = Prepare(TotalsAndSumsSql());
  const std::vector<std::string> totals = SchemeColumns("", "_total");
  while (s.Step()) {
    // The options are NULL when the configuration is missing, and the run is then named by the
    // configuration's id.
    const std::string run =
        s.IsNull(2)
            ? Format("the run of configuration %lld with seed %lld",
                     static_cast<long long>(s.Int(0)), static_cast<long long>(s.Int(1)))
            : Format("the run %s -s %lld", s.Text(2).c_str(),
                     static_cast<long long>(s.Int(1)));
    // InsertRun writes no rounds for a failed run, so any found here are wrong, and its totals are
    // not compared.
    if (s.Int(4) == 0) {
      if (s.Int(3) != 0) add(run + " failed and has rounds");
      continue;
    }
    if (s.Int(3) == 0) {
      add(run + " succeeded and has no rounds");
      continue;
    }
    // Each total stands beside its sum: i = 0, hsd_total, reads columns 5 and 6; i = 3,
    // lkh_balanced_total, reads columns 11 and 12.
    for (size_t i = 0; i < totals.size(); ++i) {
      const std::optional<int64_t> stored =
          s.OptionalInt(kSumsColumn + 2 * static_cast<int>(i));
      const std::optional<int64_t> sum =
          s.OptionalInt(kSumsColumn + 2 * static_cast<int>(i) + 1);
      // Two NULLs are equal and NULL differs from 0, so a scheme that has a total but no counts,
      // or counts but no total, is reported.
      if (stored != sum) {
        auto shown = [](const std::optional<int64_t>& v) {
          return v ? std::to_string(*v) : std::string("NULL");
        };
        add(Format("%s: its %s %s is not the sum of its rounds, %s", run.c_str(),
                   totals[i].c_str(), shown(stored).c_str(), shown(sum).c_str()));
      }
    }
  }
  return s.status();
}

// Parses the stored options again and compares the result with each settings column, so an edit on
// either side shows.
Status Store::SettingsNotOptions(const std::function<void(std::string)>& add) {
  // The settings of each configuration are those its options give.
  Statement& s = Prepare(
      "SELECT id, options, n, rh, rl, t, f, p, a, xmin, xmax FROM configurations "
      "ORDER BY id");
  while (s.Step()) {
    std::string error;
    std::vector<std::string> args;
    const std::string options = s.Text(1);
    // Splits at single blanks. For "-n 20" the first word ends at 2, the second starts at 3 and
    // ends at the text's size, 5; start then becomes 6 and the loop ends.
    for (size_t start = 0; start < options.size();) {
      const size_t blank = std::min(options.find(' ', start), options.size());
      args.push_back(options.substr(start, blank - start));
      start = blank + 1;
    }
    const auto parsed = ExpandSweep(args, &error);
    // The options must expand to one configuration that writes them back letter for letter. The
    // UNIQUE column relies on that one spelling to recognise a configuration.
    const bool same = parsed && parsed->size() == 1 &&
                      (*parsed)[0].Options() == options && (*parsed)[0].n == s.Int(2) &&
                      (*parsed)[0].rh == s.Int(3) && (*parsed)[0].rl == s.Int(4) &&
                      (*parsed)[0].t == s.Int(5) && (*parsed)[0].f == s.Int(6) &&
                      (*parsed)[0].p == s.Int(7) &&
                      SchemesWord((*parsed)[0].a) == s.Text(8) &&
                      (*parsed)[0].xmin == s.Int(9) && (*parsed)[0].xmax == s.Int(10);
    if (!same) {
      add(Format("configuration %lld: its settings are not those of its options \"%s\"",
                 static_cast<long long>(s.Int(0)), options.c_str()));
    }
  }
  return s.status();
}

// Stores each configuration and requests the seeds from first_seed on, `runs` of them. ids
// receives one id per configuration in the order given, also for those stored before; a failure
// rolls back the whole call.
Status Store::Record(const std::vector<Configuration>& configurations, int32_t first_seed,
                     int32_t runs, std::vector<int64_t>* ids) {
  // The last seed must fit in 32 bits. The sum is made in 64 bits, so first_seed = INT32_MAX with
  // one run passes and with two does not.
  assert(runs >= 0 && int64_t{first_seed} + runs - 1 <= INT32_MAX);
  ids->clear();
  Transaction transaction(this);
  if (!transaction.status().ok()) return transaction.status();
  for (const Configuration& c : configurations) {
    const std::string options = c.Options();
    if (Status s =
            Prepare("INSERT INTO configurations (options, n, rh, rl, t, f, p, a, xmin, "
                    "xmax) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                    "ON CONFLICT (options) DO NOTHING")
                .Bind(1, options)
                .Bind(2, int64_t{c.n})
                .Bind(3, int64_t{c.rh})
                .Bind(4, int64_t{c.rl})
                .Bind(5, int64_t{c.t})
                .Bind(6, int64_t{c.f})
                .Bind(7, int64_t{c.p})
                .Bind(8, std::string(SchemesWord(c.a)))
                .Bind(9, int64_t{c.xmin})
                .Bind(10, int64_t{c.xmax})
                .Run();
        !s.ok()) {
      return s;
    }
    std::optional<int64_t> id;
    // The id is looked up because the insert does nothing for a configuration already stored, and
    // the last inserted row id would then be another row's.
    if (Status s = FindConfiguration(options, &id); !s.ok()) return s;
    assert(id);
    ids->push_back(*id);
    for (int32_t k = 0; k < runs; ++k) {
      if (Status s = Prepare("INSERT INTO requested (configuration, seed) VALUES (?, ?) "
                             "ON CONFLICT DO NOTHING")
                         .Bind(1, *id)
                         .Bind(2, int64_t{first_seed} + k)
                         .Run();
          !s.ok()) {
        return s;
      }
    }
  }
  return transaction.Commit();
}

// Options that are not stored give an empty id and an ok status; only a database error fails.
Status Store::FindConfiguration(const std::string& options, std::optional<int64_t>* id) {
  Statement& s = Prepare("SELECT id FROM configurations WHERE options = ?");
  s.Bind(1, options);
  id->reset();
  if (s.Step()) *id = s.Int(0);
  Status status = s.status();
  s.Reset();
  return status;
}

Status Store::LogCommand(const std::vector<std::string>& arguments,
                         const std::string& version) {
  char host[256] = "";
  // The array starts out all zero and its last byte is never offered, so the name is terminated
  // even if it was cut. On failure the host is logged as empty.
  if (gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line += ' ';
    line += ShellWord(argument);
  }
  Statement& s =
      Prepare("INSERT INTO commands (at, host, version, arguments) VALUES (?, ?, ?, ?)");
  // The host and the arguments are converted because SQLite keeps text as UTF-8; Commands converts
  // them back.
  s.Bind(1, UtcNow())
      .Bind(2, Latin1ToUtf8(host))
      .Bind(3, version)
      .Bind(4, Latin1ToUtf8(line));
  Status status = s.Run();
  s.Reset();
  return status;
}

Status Store::Commands(std::vector<LoggedCommand>* commands) {
  commands->clear();
  int64_t version = 0;
  if (Status s = ReadInt("PRAGMA user_version", &version); !s.ok()) return s;
  // A version 1 file can still be opened for reading, and it has no table to query.
  if (version < 2) return Status();  // no log before version 2
  Statement& s =
      Prepare("SELECT id, at, host, version, arguments FROM commands ORDER BY id");
  while (s.Step()) {
    commands->push_back({s.Int(0), s.Text(1), Utf8ToLatin1(s.Text(2)), s.Text(3),
                         Utf8ToLatin1(s.Text(4))});
  }
  Status status = s.status();
  s.Reset();
  return status;
}

// Removes configurations with all that hangs on them, in one transaction, and counts in `runs` the
// runs that go. An id that is not stored adds 0 and is no error.
Status Store::Forget(const std::vector<int64_t>& ids, int64_t* runs) {
  *runs = 0;
  Transaction transaction(this);
  if (!transaction.status().ok()) return transaction.status();
  for (int64_t id : ids) {
    Statement& count = Prepare("SELECT count(*) FROM runs WHERE configuration = ?");
    count.Bind(1, id);
    if (count.Step()) *runs += count.Int(0);
    Status counted = count.status();
    count.Reset();
    if (!counted.ok()) return counted;
    // The rounds go with their runs (ON DELETE CASCADE).
    for (const char* sql : {"DELETE FROM runs WHERE configuration = ?",
                            "DELETE FROM requested WHERE configuration = ?",
                            "DELETE FROM configurations WHERE id = ?"}) {
      // The configuration's own row goes last: while runs or requests still refer to it, the
      // foreign keys would refuse the deletion.
      Statement& s = Prepare(sql);
      Status deleted = s.Bind(1, id).Run();
      s.Reset();
      if (!deleted.ok()) return deleted;
    }
  }
  return transaction.Commit();
}

// Tells whether the seed was asked for, not whether it has a run. A failed query also gives false,
// so the status decides.
Status Store::Requested(int64_t configuration, int32_t seed, bool* requested) {
  Statement& s = Prepare("SELECT 1 FROM requested WHERE configuration = ? AND seed = ?");
  s.Bind(1, configuration).Bind(2, int64_t{seed});
  *requested = s.Step();
  Status status = s.status();
  s.Reset();
  return status;
}

// Maps each seed that has a run to whether the run succeeded. A seed that is absent has no run,
// which is not the same as false, a failed one.
Status Store::StoredSeeds(int64_t configuration, std::map<int32_t, bool>* seeds) {
  seeds->clear();
  Statement& s = Prepare("SELECT seed, status = 'ok' FROM runs WHERE configuration = ?");
  s.Bind(1, configuration);
  while (s.Step()) (*seeds)[static_cast<int32_t>(s.Int(0))] = s.Int(1) != 0;
  return s.status();
}

Status Store::RequestedSeeds(int64_t configuration, std::vector<int32_t>* seeds) {
  seeds->clear();
  Statement& s =
      Prepare("SELECT seed FROM requested WHERE configuration = ? ORDER BY seed");
  s.Bind(1, configuration);
  while (s.Step()) seeds->push_back(static_cast<int32_t>(s.Int(0)));
  return s.status();
}

// Adds seeds one by one where Record adds a range. Seeds already requested are passed over, but
// the configuration must exist, since ON CONFLICT does not cover a broken foreign key.
Status Store::Request(int64_t configuration, const std::vector<int32_t>& seeds) {
  Transaction transaction(this);
  if (!transaction.status().ok()) return transaction.status();
  for (int32_t seed : seeds) {
    if (Status s = Prepare("INSERT INTO requested (configuration, seed) VALUES (?, ?) "
                           "ON CONFLICT DO NOTHING")
                       .Bind(1, configuration)
                       .Bind(2, int64_t{seed})
                       .Run();
        !s.ok()) {
      return s;
    }
  }
  return transaction.Commit();
}

// Empty both when there is no such run and when the run succeeded, since output is stored for
// failed runs only.
Status Store::RunOutput(int64_t configuration, int32_t seed, std::string* output) {
  Statement& s = Prepare("SELECT output FROM runs WHERE configuration = ? AND seed = ?");
  s.Bind(1, configuration).Bind(2, int64_t{seed});
  output->clear();
  if (s.Step() && !s.IsNull(0)) *output = s.Text(0);
  Status status = s.status();
  s.Reset();
  return status;
}

// Finds one digest among the successful runs that differs from `digest`, whichever SQLite meets
// first. An empty result means that none differs.
Status Store::OtherDigest(const std::string& digest, std::optional<std::string>* other) {
  Statement& s =
      Prepare("SELECT digest FROM runs WHERE status = 'ok' AND digest <> ? LIMIT 1");
  s.Bind(1, digest);
  other->reset();
  if (s.Step()) *other = s.Text(0);
  Status status = s.status();
  s.Reset();
  return status;
}

// A successful run already stored is never replaced, and a failed one only with replace_failed.
// *outcome is set before the insert and the commit, so it holds only if the returned status is ok.
Status Store::Put(const RunRecord& run, bool replace_failed, PutOutcome* outcome) {
  Transaction transaction(this);
  if (!transaction.status().ok()) return transaction.status();
  *outcome = PutOutcome::kStored;
  {
    Statement& s = Prepare(
        "SELECT id, status = 'ok' FROM runs "
        "WHERE configuration = ? AND seed = ?");
    s.Bind(1, run.configuration).Bind(2, int64_t{run.seed});
    if (s.Step()) {
      const int64_t id = s.Int(0);
      const bool ok = s.Int(1) != 0;
      // The query has been stepped only once, so it is reset before its row is deleted. Both
      // values were copied out first.
      s.Reset();
      if (ok || !replace_failed) {
        *outcome = PutOutcome::kAlreadyStored;
        return Status();
      }
      // The deletion and the insert below share the transaction: if the insert fails, the old
      // failed run is still there. Its rounds, if any, go through the cascade.
      if (Status d = Prepare("DELETE FROM runs WHERE id = ?").Bind(1, id).Run();
          !d.ok()) {
        return d;
      }
      *outcome = PutOutcome::kReplaced;
    } else if (!s.status().ok()) {
      return s.status();
    }
  }
  if (Status s = InsertRun(run); !s.ok()) return s;
  return transaction.Commit();
}

// Writes the run and then its rounds in separate statements, so it must be called inside a
// transaction, as Put does.
Status Store::InsertRun(const RunRecord& run) {
  Statement& insert = Prepare(InsertRunSql());
  insert.Bind(1, run.configuration)
      .Bind(2, int64_t{run.seed})
      .Bind(3, std::string(run.ok ? "ok" : "failed"));
  if (run.exit_status) {
    insert.Bind(4, int64_t{*run.exit_status});
  } else {
    insert.BindNull(4);
  }
  if (run.signal) {
    insert.Bind(5, int64_t{*run.signal});
  } else {
    insert.BindNull(5);
  }
  // Reason and output are kept for failed runs only; for a success both are NULL, whatever the
  // record holds.
  if (run.ok) {
    insert.BindNull(6).BindNull(7);
  } else {
    insert.Bind(6, Latin1ToUtf8(run.reason)).BindBlob(7, run.output);
  }
  // An empty finishing time is replaced by the present one. The totals start at parameter 11, and
  // a failure in any of the earlier binds comes out of this one Run.
  if (Status s = insert.Bind(8, run.wall_seconds)
                     .Bind(9, run.digest)
                     .Bind(10, run.finished.empty() ? UtcNow() : run.finished)
                     .Bind(kInsertedRunColumns + 1, run.totals.schemes)
                     .Run();
      !s.ok()) {
    return s;
  }
  // Taken from the insert just made, since every round below refers to this id.
  const int64_t id = sqlite3_last_insert_rowid(db_);
  if (!run.ok) return Status();
  // The parameters of a round: run, round, revoked, the schemes' counts,
  // then the cover's.
  constexpr int kCover = 4 + static_cast<int>(2 * kSchemeCount);
  // Rounds are numbered from 0 in the order of the vector. With two schemes, parameters 4 to 7 are
  // their counts, and kCover = 4 + 4 = 8 puts the cover's figures at 8, 9 and 10.
  int64_t round = 0;
  for (const RoundRow& r : run.rounds) {
    if (Status s = Prepare(InsertRoundSql())
                       .Bind(1, id)
                       .Bind(2, round++)
                       .Bind(3, r.revoked)
                       .Bind(4, r.schemes)
                       .Bind(kCover, r.cover)
                       .Bind(kCover + 1, r.inserted)
                       .Bind(kCover + 2, r.deleted)
                       .Run();
        !s.ok()) {
      return s;
    }
  }
  return Status();
}

Status Store::Configurations(std::vector<StoredConfiguration>* result) {
  result->clear();
  Statement& s = Prepare(
      "SELECT id, options, n, rh, rl, t, f, p, a, xmin, xmax FROM configurations "
      "ORDER BY id");
  while (s.Step()) {
    StoredConfiguration c;
    c.id = s.Int(0);
    c.options = s.Text(1);
    auto setting = [&s](int column) { return static_cast<int32_t>(s.Int(column)); };
    c.settings.n = setting(2);
    c.settings.rh = setting(3);
    c.settings.rl = setting(4);
    c.settings.t = setting(5);
    c.settings.f = setting(6);
    c.settings.p = setting(7);
    // The table's CHECK admits only the three words; a word that is still not recognised is read
    // as kBoth, without an error.
    c.settings.a = SchemesOfWord(s.Text(8)).value_or(Schemes::kBoth);
    c.settings.xmin = setting(9);
    c.settings.xmax = setting(10);
    result->push_back(std::move(c));
  }
  return s.status();
}

// Missing means requested with no run of either kind. Runs of seeds that were not requested also
// count: with seeds 1 to 5 requested, runs 1, 2 and 9 ok and 3 failed, the figures are 5
// requested, 3 ok, 1 failed and 2 missing.
Status Store::Counts(std::vector<ConfigurationCounts>* result) {
  result->clear();
  Statement& s = Prepare(
      "SELECT c.id, c.options, "
      "(SELECT count(*) FROM requested q WHERE q.configuration = c.id), "
      "(SELECT count(*) FROM runs r WHERE r.configuration = c.id AND r.status = 'ok'), "
      "(SELECT count(*) FROM runs r WHERE r.configuration = c.id "
      "AND r.status = 'failed'), "
      "(SELECT count(*) FROM requested q WHERE q.configuration = c.id AND NOT EXISTS "
      "(SELECT 1 FROM runs r WHERE r.configuration = q.configuration AND r.seed = "
      "q.seed)) "
      "FROM configurations c ORDER BY c.id");
  while (s.Step()) {
    ConfigurationCounts c;
    c.id = s.Int(0);
    c.options = s.Text(1);
    c.requested = s.Int(2);
    c.ok = s.Int(3);
    c.failed = s.Int(4);
    c.missing = s.Int(5);
    result->push_back(std::move(c));
  }
  return s.status();
}

// Visits the runs by configuration and seed, without their output, which RunOutput reads. The
// visitor must not start ForEachRun again on the same store, since both would step the same cached
// statement.
Status Store::ForEachRun(const std::function<Status(const StoredRun&)>& visit) {
  Statement& s = Prepare(SelectRunsSql());
  // One record is filled again for every row, so a visitor that wants to keep it must copy it.
  StoredRun run;
  while (s.Step()) {
    run.configuration = s.Int(0);
    run.seed = static_cast<int32_t>(s.Int(1));
    run.ok = s.Int(2) != 0;
    auto small = [&s](int column) -> std::optional<int> {
      if (s.IsNull(column)) return std::nullopt;
      return static_cast<int>(s.Int(column));
    };
    run.exit_status = small(3);
    run.signal = small(4);
    run.reason = Utf8ToLatin1(s.Text(5));
    run.wall_seconds = s.Real(6);
    run.digest = s.Text(7);
    run.finished = s.Text(8);
    run.totals.schemes = s.Counts(kRunTotalsColumn);
    // A failure from the visitor ends the loop and is passed up as it is. The statement then stays
    // partway through its rows until it is prepared again.
    if (Status visited = visit(run); !visited.ok()) return visited;
  }
  return s.status();
}

// Passes configuration, seed, round number (from 0) and the figures. The visitor returns nothing,
// so it cannot end the loop early.
Status Store::ForEachRound(
    const std::function<void(int64_t, int32_t, int64_t, const RoundRow&)>& visit) {
  Statement& s = Prepare(SelectEveryRoundSql());
  while (s.Step()) {
    visit(s.Int(0), static_cast<int32_t>(s.Int(1)), s.Int(2), s.Round(3));
  }
  return s.status();
}

// A run that is not stored, or that failed, gives no rounds and an ok status.
Status Store::Rounds(int64_t configuration, int32_t seed, std::vector<RoundRow>* rounds) {
  rounds->clear();
  Statement& s = Prepare(SelectRoundsOfRunSql());
  s.Bind(1, configuration).Bind(2, int64_t{seed});
  while (s.Step()) rounds->push_back(s.Round(0));
  return s.status();
}

// The digest shared by the most successful runs comes first; equal counts are ordered by the text,
// so the result does not vary between calls.
Status Store::Digests(std::vector<std::string>* digests) {
  digests->clear();
  Statement& s = Prepare(
      "SELECT digest FROM runs WHERE status = 'ok' GROUP BY digest "
      "ORDER BY count(*) DESC, digest");
  while (s.Step()) digests->push_back(s.Text(0));
  return s.status();
}

// A byte of 0x80 or more becomes two: the upper two bits go into the first, the lower six into the
// second. 0xE9 gives 0xC3 and 0xA9.
std::string Latin1ToUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The reverse of Latin1ToUtf8, with one "?" for each sequence that Latin-1 cannot hold.
std::string Utf8ToLatin1(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // A sequence's length from its first byte; a stray byte counts as one.
    size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // Only sequences led by 0xC2 or 0xC3 lie between 0x80 and 0xFF. 0xC3 0xA9 gives (3 << 6) |
    // 0x29 = 0xE9.
    if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      out.push_back(static_cast<char>(((c & 0x03) << 6) | (next & 0x3F)));
    } else {
      out.push_back('?');
    }
    // The step is limited to what remains: a three-byte sequence cut after two bytes gives one "?"
    // and ends the loop exactly at the end of the text.
    i += std::min(length, text.size() - i);
  }
  return out;
}
