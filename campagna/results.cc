#include "campagna/results.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string_view>
#include <utility>

#include "base/decimal.h"
#include "base/safefile.h"
#include "base/signals.h"
#include "campagna/replay.h"
#include "campagna/rundir.h"
#include "campagna/schemes.h"
#include "simulator/casuale.h"
#include "simulator/enabled_users.h"
#include "simulator/errore.h"
#include "simulator/riassunto.h"

namespace {

namespace fs = std::filesystem;

// A line of a per-round or per-update file: a count, or "-" (nullopt).
using Count = std::optional<int64_t>;

// A count as the simulator writes it: digits only.
std::optional<int64_t> ParseCount(std::string_view text) {
  int64_t value = 0;
  if (!ParseUnsignedDecimal(text, INT64_MAX, &value)) return std::nullopt;
  return value;
}

// The files of one run, read line by line.  Each is opened as SafeFile
// opens it (no symbolic link, a regular file, no blocking open) and read up
// to kMaxResultFileBytes.
class RunFiles {
 public:
  RunFiles(const fs::path& dir, std::string* reason) : dir_(dir), reason_(reason) {}

  // Opens `name` into *file; false with the reason when it cannot be.
  bool Open(const char* name, SafeFile* file) {
    std::string why;
    if (file->Open((dir_ / name).string(), kMaxResultFileBytes, &why)) return true;
    *reason_ = why == "is missing" ? Format("the file %s is missing", name)
                                   : Format("the file %s %s", name, why.c_str());
    return false;
  }

  // The lines of `name`, without their newlines, each at most `max_line`
  // bytes; false when the file is missing, a line is longer, or its last
  // line has no newline (a truncated file).
  bool Lines(const char* name, size_t max_line, std::vector<std::string>* lines) {
    SafeFile file;
    if (!Open(name, &file)) return false;
    lines->clear();
    std::string line;
    bool newline = true;
    bool too_long = false;
    while (file.ReadLine(&line, max_line, &newline, &too_long)) {
      if (!newline) {
        *reason_ = Format("the file %s is truncated: its last line has no newline", name);
        return false;
      }
      lines->push_back(line);
    }
    if (too_long) {
      *reason_ = Format("the file %s has a line %zu longer than %zu bytes", name,
                        lines->size() + 1, max_line);
      return false;
    }
    if (file.failed()) {
      *reason_ = Format("cannot read the file %s", name);
      return false;
    }
    return true;
  }

  // The lines of `name` as counts ("-" allowed when `dashes`), `expected`
  // of them when given.
  bool Counts(const char* name, std::optional<size_t> expected, bool dashes,
              std::vector<Count>* counts) {
    std::vector<std::string> lines;
    // A count has at most 19 digits; a longer line is no count.
    if (!Lines(name, 20, &lines)) {
      if (reason_->find("longer than") != std::string::npos) {
        *reason_ =
            Format("line %zu of the file %s is not a count", counts->size() + 1, name);
      }
      return false;
    }
    if (expected && lines.size() != *expected) {
      *reason_ = Format("the file %s has %zu line%s instead of %zu", name, lines.size(),
                        lines.size() == 1 ? "" : "s", *expected);
      return false;
    }
    counts->clear();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (dashes && lines[i] == "-") {
        counts->push_back(std::nullopt);
        continue;
      }
      const std::optional<int64_t> value = ParseCount(lines[i]);
      if (!value) {
        *reason_ = Format("line %zu of the file %s is not a count: \"%.20s\"", i + 1,
                          name, lines[i].c_str());
        return false;
      }
      counts->push_back(value);
    }
    return true;
  }

  std::string* reason() { return reason_; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  std::string* reason_;
};

// The totals of totale.dat, two per scheme (without and with balancing) in
// the order of kRunSchemes.
bool ReadTotals(RunFiles& files, std::vector<int64_t>* totals) {
  constexpr size_t kLines = 2 * std::size(kRunSchemes);
  std::vector<std::string> lines;
  if (!files.Lines("totale.dat", 100, &lines)) return false;
  if (lines.size() != kLines) {
    *files.reason() = Format("the file totale.dat has %zu line%s instead of %zu",
                             lines.size(), lines.size() == 1 ? "" : "s", kLines);
    return false;
  }
  totals->clear();
  for (size_t i = 0; i < kLines; ++i) {
    const std::string_view line = lines[i];
    const std::string prefix =
        std::string(kRunSchemes[i / 2].name) +
        (i % 2 == 0 ? "\tTotale messaggi senza bilanciamento: "
                    : "\tTotale messaggi con bilanciamento: ");
    const std::optional<int64_t> value = line.substr(0, prefix.size()) == prefix
                                             ? ParseCount(line.substr(prefix.size()))
                                             : std::nullopt;
    if (!value) {
      *files.reason() =
          Format("line %zu of the file totale.dat is not in the expected format", i + 1);
      return false;
    }
    totals->push_back(*value);
  }
  return true;
}

// The sum of the counts, or nullopt past the int64_t range.
std::optional<int64_t> Sum(const std::vector<Count>& counts) {
  int64_t sum = 0;
  for (const Count& c : counts) {
    if (c && __builtin_add_overflow(sum, *c, &sum)) return std::nullopt;
  }
  return sum;
}

// One scheme's per-round files and totals.
struct SchemeFiles {
  std::vector<Count> plain;     // its count file (hsd.dat)
  std::vector<Count> balanced;  // its bil file (bil_hsd.dat)
};

bool ReadScheme(RunFiles& files, const char* name, const char* bil_name, size_t rounds,
                int64_t total, int64_t balanced_total, SchemeFiles* scheme) {
  if (!files.Counts(name, rounds, true, &scheme->plain) ||
      !files.Counts(bil_name, rounds, true, &scheme->balanced)) {
    return false;
  }
  for (size_t m = 0; m < rounds; ++m) {
    if (scheme->plain[m].has_value() != scheme->balanced[m].has_value()) {
      *files.reason() = Format("at line %zu the files %s and %s disagree on \"-\"", m + 1,
                               name, bil_name);
      return false;
    }
  }
  const std::optional<int64_t> plain = Sum(scheme->plain);
  const std::optional<int64_t> extra = Sum(scheme->balanced);
  int64_t with_balancing = 0;
  if (!plain || *plain != total) {
    *files.reason() = Format(
        "the total without balancing in totale.dat (%lld) is not the sum of the file %s",
        static_cast<long long>(total), name);
    return false;
  }
  if (!extra || __builtin_add_overflow(*plain, *extra, &with_balancing) ||
      with_balancing != balanced_total) {
    *files.reason() = Format(
        "the total with balancing in totale.dat (%lld) is not that of the files %s and "
        "%s",
        static_cast<long long>(balanced_total), name, bil_name);
    return false;
  }
  return true;
}

// The users drawn in each round (revocati.dat) are those this configuration
// draws: as many as its batches, its target and the users left allow, each
// an enabled user drawn once, and in the first round exactly those that the
// seed gives through the simulator's seeded source.  With joins, the users
// admitted between two rounds are read off the revoked counts, within the
// join's bounds.
class RevocationCheck {
 public:
  RevocationCheck(const Configuration& c, int32_t seed, const std::vector<Count>& revoked,
                  std::string* reason)
      : c_(c), seed_(seed), revoked_(revoked), reason_(reason), source_(seed) {
    while (leaves_ < c.n) leaves_ *= 2;
    quota_ = std::min(c.rh, c.rl);
    low_ = std::min(c.xmin, c.xmax);
    high_ = std::max(c.xmin, c.xmax);
    admitted_ = c.n;
    listed_ = leaves_ - c.n;
    first_.Rebuild(static_cast<int32_t>(leaves_),
                   [&c](int32_t u) { return u >= c.n ? 1 : 0; });
    taken_.assign(static_cast<size_t>((leaves_ + 63) / 64), 0);
  }

  // Reads the pieces of revocati.dat in order; false with the reason at the
  // first fault.
  bool Piece(const std::string& piece) {
    for (const char ch : piece) {
      if (ch >= '0' && ch <= '9') {
        if (__builtin_mul_overflow(id_, 10, &id_) ||
            __builtin_add_overflow(id_, ch - '0', &id_)) {
          return Bad("a user id past 64 bits");
        }
        in_id_ = true;
        continue;
      }
      if (ch == ' ' && in_id_) {
        if (!User()) return false;
        continue;
      }
      if (ch != '\n' || in_id_) return Bad("not user ids each followed by a blank");
      if (!EndOfRound()) return false;
    }
    return true;
  }

  // Once the whole file is read (`failed`: it could not be).
  bool Finish(bool failed) {
    if (failed) return Bad("cannot be read");
    if (in_id_ || in_round_ > 0) {
      *reason_ = "the file revocati.dat is truncated: its last line has no newline";
      return false;
    }
    if (round_ != revoked_.size() || drawn_ != c_.t) {
      *reason_ = Format("revocati.dat has %zu rounds revoking %lld users, and %s makes %zu "
                        "revoking %d",
                        round_, static_cast<long long>(drawn_), c_.Options().c_str(),
                        revoked_.size(), c_.t);
      return false;
    }
    return true;
  }

 private:
  bool Bad(const std::string& what) {
    *reason_ = Format("revocati.dat, round %zu: %s", round_ + 1, what.c_str());
    return false;
  }

  // The user id just read, followed by its blank.
  bool User() {
    const int64_t user = id_ - leaves_ + 1;
    if (user < 0 || user >= leaves_ ||
        (taken_[static_cast<size_t>(user / 64)] >> (user % 64) & 1) != 0) {
      return Bad(Format("%lld is not a user id that can be drawn in a group of %d",
                        static_cast<long long>(id_), c_.n));
    }
    taken_[static_cast<size_t>(user / 64)] |= uint64_t{1} << (user % 64);
    if (round_ == 0 && first_.count() > 0) {
      const uint32_t a = DrawAbs(source_);
      const int32_t chosen =
          first_.Select(static_cast<int32_t>(a % static_cast<uint32_t>(first_.count())));
      first_.Set(chosen, false);
      if (chosen != user) {
        return Bad(Format(
            "user %lld is drawn where the seed %ld draws %lld: the files are not "
            "those of seed %ld",
            static_cast<long long>(id_), static_cast<long>(seed_),
            static_cast<long long>(leaves_ + chosen - 1), static_cast<long>(seed_)));
      }
    }
    highest_ = std::max(highest_, user);
    ++in_round_;
    id_ = 0;
    in_id_ = false;
    return true;
  }

  // The end of a round's line.
  bool EndOfRound() {
    if (round_ >= revoked_.size()) {
      return Bad("revocati.dat has more lines than nrevocati.dat");
    }
    const int64_t before = *revoked_[round_] - in_round_;
    const int64_t joined = listed_ - before;
    const int64_t room = leaves_ - admitted_;
    if (round_ == 0 || c_.xmax == 0
            ? joined != 0
            : joined < std::min(low_, room) || joined > std::min(high_, room)) {
      return Bad(Format("%lld users drawn, and nrevocati.dat says %lld revoked after %lld",
                        static_cast<long long>(in_round_),
                        static_cast<long long>(*revoked_[round_]),
                        static_cast<long long>(listed_)));
    }
    admitted_ += joined;
    const int64_t expected = std::min({quota_, int64_t{c_.t} - drawn_, leaves_ - before});
    if (in_round_ != expected) {
      return Bad(Format("%lld users drawn, and %s draws %lld in that round",
                        static_cast<long long>(in_round_), c_.Options().c_str(),
                        static_cast<long long>(expected)));
    }
    if (highest_ >= admitted_) {
      return Bad(Format("user %lld has not joined yet",
                        static_cast<long long>(highest_ + leaves_ - 1)));
    }
    drawn_ += in_round_;
    listed_ = *revoked_[round_];
    ++round_;
    in_round_ = 0;
    highest_ = -1;
    return true;
  }

  const Configuration& c_;
  const int32_t seed_;
  const std::vector<Count>& revoked_;
  std::string* reason_;
  int64_t leaves_ = 1;
  int64_t quota_ = 0;
  int64_t low_ = 0;
  int64_t high_ = 0;
  // The draws of the first round, made as the simulator makes them.
  SeededRandom source_;
  EnabledUsers first_;
  std::vector<uint64_t> taken_;
  int64_t drawn_ = 0;     // users revoked by draws so far
  int64_t admitted_ = 0;  // users 0 .. admitted-1 have joined
  int64_t listed_ = 0;    // the revoked list after the last round
  size_t round_ = 0;
  int64_t in_round_ = 0;  // ids of this round so far
  int64_t highest_ = -1;  // the highest user drawn in this round
  int64_t id_ = 0;
  bool in_id_ = false;
};

bool CheckRevocations(RunFiles& files, const Configuration& c, int32_t seed,
                      const std::vector<Count>& revoked) {
  SafeFile file;
  if (!files.Open("revocati.dat", &file)) return false;
  RevocationCheck check(c, seed, revoked, files.reason());
  std::string piece;
  while (file.ReadPiece(&piece, 1 << 16)) {
    if (!check.Piece(piece)) return false;
  }
  return check.Finish(file.failed());
}

// The columns of riassunto.dat in a run with -a `schemes`, as the simulator
// joins them: the driver's files and those of every scheme that runs, in the
// simulator's column order (InColumnOrder).  nrevocati.dat is the first.
std::vector<std::string> SummaryColumns(Schemes schemes) {
  std::vector<std::string> columns(std::begin(kDriverFiles), std::end(kDriverFiles));
  for (const RunScheme& scheme : kRunSchemes) {
    if (scheme.RunsIn(schemes)) {
      columns.insert(columns.end(), scheme.files.begin(), scheme.files.end());
    }
  }
  return InColumnOrder(std::move(columns));
}

// The run summary riassunto.dat is, byte for byte, the join of the
// per-round files that the simulator makes at the end of a run: row by row,
// the next line of each file of the run's schemes in their order, each
// followed by a tab (a line longer than 9,999 bytes goes on in the same
// column of the next row, and a file that runs out ends the row), then a
// newline; the rows end when nrevocati.dat does, with an empty row.
bool CheckSummary(RunFiles& files, const Configuration& c) {
  constexpr size_t kPiece = 9999;
  const std::vector<std::string> names = SummaryColumns(c.a);
  std::vector<SafeFile> columns(names.size());
  for (size_t k = 0; k < names.size(); ++k) {
    if (!files.Open(names[k].c_str(), &columns[k])) return false;
  }
  SafeFile summary;
  if (!files.Open("riassunto.dat", &summary)) return false;
  size_t row = 0;
  std::string got;
  std::string chunk;
  auto next_is = [&](std::string_view bytes) {
    got.clear();
    while (got.size() < bytes.size() && summary.ReadPiece(&chunk, bytes.size() - got.size())) {
      got += chunk;
    }
    return got == bytes;
  };
  auto differs = [&](const char* what) {
    *files.reason() = Format(
        "the file riassunto.dat is not the run's summary: its row %zu %s", row + 1, what);
    return false;
  };
  std::string piece;
  for (bool ended = false; !ended; ++row) {
    for (size_t k = 0; k < columns.size(); ++k) {
      if (!columns[k].ReadPiece(&piece, kPiece)) {
        if (columns[k].failed()) return differs("cannot be formed: a file cannot be read");
        ended = ended || k == 0;
        break;
      }
      if (piece.back() == '\n') {
        piece.back() = '\t';
      } else if (k == 0 && piece.size() < kPiece) {
        ended = true;  // nrevocati.dat's last line has no newline
      }
      if (!next_is(piece)) {
        return differs(Format("differs from %s", names[k].c_str()).c_str());
      }
    }
    if (!next_is("\n")) return differs("does not end where the files' lines do");
  }
  if (summary.ReadPiece(&chunk, 1)) return differs("is followed by more text");
  if (summary.failed()) return differs("cannot be read");
  return true;
}

// The first line of each per-round and per-update file in `dir` (the
// driver's and every scheme's); "" where there is none.
std::map<std::string, std::string> FirstLines(const fs::path& dir) {
  std::vector<const char*> names(std::begin(kDriverFiles), std::end(kDriverFiles));
  for (const RunScheme& scheme : kRunSchemes) {
    names.insert(names.end(), scheme.files.begin(), scheme.files.end());
  }
  std::map<std::string, std::string> lines;
  for (const char* name : names) {
    if (lines.count(name) != 0) continue;
    SafeFile file;
    std::string error;
    std::string& line = lines[name];
    bool newline = false;
    bool too_long = false;
    if (file.Open((dir / name).string(), kMaxResultFileBytes, &error)) {
      file.ReadLine(&line, size_t{1} << 30, &newline, &too_long);
    }
  }
  return lines;
}

// The message counts of a round depend on settings that the draws do not
// show (the fan-out, the imbalance).  The first round is made again here,
// by the simulator's library in a child process, in a directory of its own,
// with the run's settings and seed and a target that ends the run after
// that round; its files' first lines must be the run's (the counts of a
// scheme only where the run re-keyed in its first round).
bool ReplayFirstRound(RunFiles& files, const Configuration& c, int32_t seed) {
  std::string* reason = files.reason();
  const std::map<std::string, std::string> run = FirstLines(files.dir());
  std::vector<std::string> args = {"progetto"};
  for (const std::string& a : c.Arguments()) args.push_back(a);
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "-t") args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
  }
  // -t 1 would mean every user: a first round of one user ends at -t 2.
  const int64_t first_round = std::count(run.at("revocati.dat").begin(),
                                         run.at("revocati.dat").end(), ' ');
  args.insert(args.end(), {"-t", std::to_string(std::max<int64_t>(first_round, 2)), "-s",
                           std::to_string(seed)});
  std::string error;
  const std::string dir = MakeTemporaryDirectory("campagna-replay", &error);
  if (dir.empty()) {
    *reason = "cannot make a directory to check the first round: " + error;
    return false;
  }
  int status = -1;
  const bool ran = SimulateInChild(args, dir, &status, &error);
  const std::map<std::string, std::string> replay = FirstLines(dir);
  RemoveRunFiles(dir, true, &error);
  if (!ran || status != 0) {
    *reason = Format("the first round of %s with seed %ld could not be made again (%s)",
                     c.Options().c_str(), static_cast<long>(seed),
                     ran ? Format("status %d", status).c_str() : error.c_str());
    return false;
  }
  for (const auto& [name, line] : run) {
    const std::string& want = replay.at(name);
    if (line == want || line == "-" || want == "-") continue;
    // A scheme's files of one line per update (the cover files of HSD) have
    // a first line of the first round only where it re-keyed in it.
    if (std::any_of(
            std::begin(kRunSchemes), std::end(kRunSchemes), [&](const RunScheme& scheme) {
              return scheme.PerUpdate(name) &&
                     (run.at(scheme.file) == "-" || replay.at(scheme.file) == "-");
            })) {
      continue;
    }
    *reason = Format(
        "%s, round 1: \"%.40s\" where the run of %s with seed %ld has \"%.40s\": the "
        "files are not that run's",
        name.c_str(), line.c_str(), c.Options().c_str(), static_cast<long>(seed),
        want.c_str());
    return false;
  }
  return true;
}

// The cover files of a scheme's updates, one line per update.
struct CoverFiles {
  std::vector<Count> cover;     // nsubset.dat
  std::vector<Count> inserted;  // ins.dat
  std::vector<Count> deleted;   // canc.dat
};

// Reads the files of `scheme`, whose totals are `total` and
// `balanced_total`, for a run of `rounds` rounds: into *counts, and its
// cover files into *cover when it writes them.
bool ReadSchemeOfRun(RunFiles& files, const RunScheme& scheme, size_t rounds, int64_t total,
                     int64_t balanced_total, SchemeFiles* counts, CoverFiles* cover) {
  if (!ReadScheme(files, scheme.file, scheme.bil_file, rounds, total, balanced_total,
                  counts)) {
    return false;
  }
  if (!scheme.cover) return true;
  size_t updates = 0;
  for (const Count& c : counts->plain) updates += c.has_value();
  return files.Counts("nsubset.dat", updates, false, &cover->cover) &&
         files.Counts("ins.dat", updates, false, &cover->inserted) &&
         files.Counts("canc.dat", updates, false, &cover->deleted);
}

// Without joins, the last revoked count is the run's target plus the
// excluded leaves.
bool CheckLastRevoked(const Configuration& configuration, const std::vector<Count>& revoked,
                      std::string* reason) {
  if (configuration.xmax != 0) return true;
  int64_t leaves = 1;
  while (leaves < configuration.n) leaves *= 2;
  const int64_t expected = configuration.t + (leaves - configuration.n);
  if (*revoked.back() == expected) return true;
  *reason = Format(
      "the file nrevocati.dat ends at %lld revoked instead of %lld: it does not come "
      "from "
      "a run of %s",
      static_cast<long long>(*revoked.back()), static_cast<long long>(expected),
      configuration.Options().c_str());
  return false;
}

}  // namespace

std::optional<RunResults> ReadRunResults(const fs::path& dir,
                                         const Configuration& configuration, int32_t seed,
                                         std::string* reason, bool replay_first_round) {
  RunFiles files(dir, reason);
  std::vector<int64_t> totals;
  if (!ReadTotals(files, &totals)) return std::nullopt;
  std::vector<Count> revoked;
  if (!files.Counts("nrevocati.dat", std::nullopt, false, &revoked)) return std::nullopt;
  if (revoked.empty()) {
    *reason = "the file nrevocati.dat is empty";
    return std::nullopt;
  }
  const size_t rounds = revoked.size();

  RunResults results;
  results.rounds.resize(rounds);
  for (size_t m = 0; m < rounds; ++m) results.rounds[m].revoked = *revoked[m];
  for (size_t k = 0; k < std::size(kRunSchemes); ++k) {
    const RunScheme& scheme = kRunSchemes[k];
    const int64_t total = totals[2 * k];
    const int64_t balanced_total = totals[2 * k + 1];
    if (!scheme.RunsIn(configuration.a)) {
      if (total == 0 && balanced_total == 0) continue;
      *reason =
          Format("the file totale.dat gives messages to %s, which the run does not use",
                 scheme.name);
      return std::nullopt;
    }
    SchemeFiles counts;
    CoverFiles cover;
    if (!ReadSchemeOfRun(files, scheme, rounds, total, balanced_total, &counts, &cover)) {
      return std::nullopt;
    }
    results.totals.schemes[k] = {total, balanced_total};
    size_t update = 0;
    for (size_t m = 0; m < rounds; ++m) {
      RoundRow& row = results.rounds[m];
      row.schemes[k] = {counts.plain[m], counts.balanced[m]};
      if (scheme.cover && counts.plain[m]) {
        row.cover = cover.cover[update];
        row.inserted = cover.inserted[update];
        row.deleted = cover.deleted[update];
        ++update;
      }
    }
  }

  if (!CheckLastRevoked(configuration, revoked, reason) ||
      !CheckRevocations(files, configuration, seed, revoked) ||
      !CheckSummary(files, configuration) ||
      (replay_first_round && !ReplayFirstRound(files, configuration, seed))) {
    return std::nullopt;
  }
  return results;
}

std::string FailedRunReason(const std::string& start_error, bool timed_out,
                            double wall_seconds, std::optional<int> signal,
                            std::optional<int> exit_status) {
  if (!start_error.empty()) return "cannot start the simulator: " + start_error;
  if (timed_out) return Format("timeout: killed after %.0f s", wall_seconds);
  if (signal) return "the simulator was killed by signal " + SignalName(*signal);
  if (exit_status != 0) {
    return Format("the simulator ended with status %d", exit_status.value_or(-1));
  }
  return "";
}
