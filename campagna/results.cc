#include "campagna/results.h"

#include <fstream>
#include <sstream>
#include <string_view>

#include "runner/media.h"
#include "simulator/errore.h"

namespace {

namespace fs = std::filesystem;

// A line of a per-round or per-update file: a count, or "-" (nullopt).
using Count = std::optional<int64_t>;

// A count as the simulator writes it: digits only.
std::optional<int64_t> ParseCount(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, c - '0', &value)) {
      return std::nullopt;
    }
  }
  return value;
}

// The files of one run, read line by line.
class RunFiles {
 public:
  RunFiles(const fs::path& dir, std::string* reason) : dir_(dir), reason_(reason) {}

  // The whole of `name`; false when it is missing or cannot be read.
  bool Read(const char* name, std::string* content) {
    std::error_code ec;
    const fs::path path = dir_ / name;
    if (!fs::is_regular_file(path, ec)) {
      *reason_ = Format("manca il file %s", name);
      return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) {
      *reason_ = Format("impossibile leggere il file %s", name);
      return false;
    }
    *content = text.str();
    return true;
  }

  // The lines of `name`, without their newlines; false when the file is
  // missing or its last line has no newline (a truncated file).
  bool Lines(const char* name, std::vector<std::string>* lines) {
    std::string content;
    if (!Read(name, &content)) return false;
    if (!content.empty() && content.back() != '\n') {
      *reason_ =
          Format("il file %s e' troncato: l'ultima riga non finisce con un a capo", name);
      return false;
    }
    lines->clear();
    size_t start = 0;
    for (size_t end; (end = content.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines->emplace_back(content, start, end - start);
    }
    return true;
  }

  // The lines of `name` as counts ("-" allowed when `dashes`), `expected`
  // of them when given.
  bool Counts(const char* name, std::optional<size_t> expected, bool dashes,
              std::vector<Count>* counts) {
    std::vector<std::string> lines;
    if (!Lines(name, &lines)) return false;
    if (expected && lines.size() != *expected) {
      *reason_ =
          Format("il file %s ha %zu righe invece di %zu", name, lines.size(), *expected);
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
        *reason_ = Format("la riga %zu del file %s non e' un conteggio: \"%.20s\"", i + 1,
                          name, lines[i].c_str());
        return false;
      }
      counts->push_back(value);
    }
    return true;
  }

  std::string* reason() { return reason_; }

 private:
  fs::path dir_;
  std::string* reason_;
};

// The four totals of totale.dat, in its order.
bool ReadTotals(RunFiles& files, std::array<int64_t, 4>* totals) {
  static const char* const kPrefixes[4] = {
      "HSD\tTotale messaggi senza bilanciamento: ",
      "HSD\tTotale messaggi con bilanciamento: ",
      "LKH\tTotale messaggi senza bilanciamento: ",
      "LKH\tTotale messaggi con bilanciamento: ",
  };
  std::vector<std::string> lines;
  if (!files.Lines("totale.dat", &lines)) return false;
  if (lines.size() != 4) {
    *files.reason() = Format("il file totale.dat ha %zu righe invece di 4", lines.size());
    return false;
  }
  for (size_t i = 0; i < 4; ++i) {
    const std::string_view line = lines[i];
    const std::string_view prefix = kPrefixes[i];
    const std::optional<int64_t> value = line.substr(0, prefix.size()) == prefix
                                             ? ParseCount(line.substr(prefix.size()))
                                             : std::nullopt;
    if (!value) {
      *files.reason() =
          Format("la riga %zu del file totale.dat non e' nel formato atteso", i + 1);
      return false;
    }
    (*totals)[i] = *value;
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
  std::vector<Count> plain;     // hsd.dat or lkh.dat
  std::vector<Count> balanced;  // bil_hsd.dat or bil_lkh.dat
};

bool ReadScheme(RunFiles& files, const char* name, const char* bil_name, size_t rounds,
                int64_t total, int64_t balanced_total, SchemeFiles* scheme) {
  if (!files.Counts(name, rounds, true, &scheme->plain) ||
      !files.Counts(bil_name, rounds, true, &scheme->balanced)) {
    return false;
  }
  for (size_t m = 0; m < rounds; ++m) {
    if (scheme->plain[m].has_value() != scheme->balanced[m].has_value()) {
      *files.reason() =
          Format("alla riga %zu il file %s e il file %s non concordano su \"-\"", m + 1,
                 name, bil_name);
      return false;
    }
  }
  const std::optional<int64_t> plain = Sum(scheme->plain);
  const std::optional<int64_t> extra = Sum(scheme->balanced);
  int64_t with_balancing = 0;
  if (!plain || *plain != total) {
    *files.reason() = Format(
        "il totale senza bilanciamento in totale.dat (%lld) non e' la somma del file %s",
        static_cast<long long>(total), name);
    return false;
  }
  if (!extra || __builtin_add_overflow(*plain, *extra, &with_balancing) ||
      with_balancing != balanced_total) {
    *files.reason() = Format(
        "il totale con bilanciamento in totale.dat (%lld) non e' quello dei file %s e %s",
        static_cast<long long>(balanced_total), name, bil_name);
    return false;
  }
  return true;
}

}  // namespace

std::optional<RunResults> ReadRunResults(const fs::path& dir,
                                         const Configuration& configuration,
                                         std::string* reason) {
  RunFiles files(dir, reason);
  const bool hsd = configuration.a != Schemes::kLkh;
  const bool lkh = configuration.a != Schemes::kHsd;

  std::array<int64_t, 4> totals;
  if (!ReadTotals(files, &totals)) return std::nullopt;
  std::vector<Count> revoked;
  if (!files.Counts("nrevocati.dat", std::nullopt, false, &revoked)) return std::nullopt;
  if (revoked.empty()) {
    *reason = "il file nrevocati.dat e' vuoto";
    return std::nullopt;
  }
  const size_t rounds = revoked.size();

  RunResults results;
  SchemeFiles hsd_files;
  SchemeFiles lkh_files;
  std::vector<Count> cover;
  std::vector<Count> inserted;
  std::vector<Count> deleted;
  if (hsd) {
    if (!ReadScheme(files, "hsd.dat", "bil_hsd.dat", rounds, totals[0], totals[1],
                    &hsd_files)) {
      return std::nullopt;
    }
    size_t updates = 0;
    for (const Count& c : hsd_files.plain) updates += c.has_value();
    if (!files.Counts("nsubset.dat", updates, false, &cover) ||
        !files.Counts("ins.dat", updates, false, &inserted) ||
        !files.Counts("canc.dat", updates, false, &deleted)) {
      return std::nullopt;
    }
    results.totals.hsd = totals[0];
    results.totals.hsd_balanced = totals[1];
  } else if (totals[0] != 0 || totals[1] != 0) {
    *reason = "il file totale.dat da' messaggi a HSD, che l'esecuzione non usa";
    return std::nullopt;
  }
  if (lkh) {
    if (!ReadScheme(files, "lkh.dat", "bil_lkh.dat", rounds, totals[2], totals[3],
                    &lkh_files)) {
      return std::nullopt;
    }
    results.totals.lkh = totals[2];
    results.totals.lkh_balanced = totals[3];
  } else if (totals[2] != 0 || totals[3] != 0) {
    *reason = "il file totale.dat da' messaggi a LKH, che l'esecuzione non usa";
    return std::nullopt;
  }

  if (configuration.xmax == 0) {
    int64_t leaves = 1;
    while (leaves < configuration.n) leaves *= 2;
    const int64_t expected = configuration.t + (leaves - configuration.n);
    if (*revoked.back() != expected) {
      *reason = Format(
          "il file nrevocati.dat finisce a %lld revocati invece di %lld: non viene da "
          "un'esecuzione di %s",
          static_cast<long long>(*revoked.back()), static_cast<long long>(expected),
          configuration.Options().c_str());
      return std::nullopt;
    }
  }

  results.rounds.resize(rounds);
  size_t update = 0;
  for (size_t m = 0; m < rounds; ++m) {
    RoundRow& row = results.rounds[m];
    row.revoked = *revoked[m];
    if (hsd) {
      row.hsd = hsd_files.plain[m];
      row.hsd_balanced = hsd_files.balanced[m];
      if (row.hsd) {
        row.cover = cover[update];
        row.inserted = inserted[update];
        row.deleted = deleted[update];
        ++update;
      }
    }
    if (lkh) {
      row.lkh = lkh_files.plain[m];
      row.lkh_balanced = lkh_files.balanced[m];
    }
  }

  // The summary must be complete and agree with the files it joins.  It
  // holds the covers and revoked ids too, which can be large: it is read as
  // a stream.
  std::error_code ec;
  if (!fs::is_regular_file(dir / "riassunto.dat", ec)) {
    *reason = "manca il file riassunto.dat";
    return std::nullopt;
  }
  std::ifstream in(dir / "riassunto.dat", std::ios::binary);
  std::string summary_error;
  bool agrees = true;
  size_t rows = 0;
  auto text = [](const Count& c) { return c ? std::to_string(*c) : std::string("-"); };
  const std::optional<Layout> layout = ReadSummary(
      in,
      [&](const SummaryRow& row) {
        ++rows;
        if (!agrees) return;
        const size_t m = row.m;
        agrees = m < rounds && row.nrevocati == text(revoked[m]) &&
                 (!hsd || (row.hsd && *row.hsd == text(hsd_files.plain[m]))) &&
                 (!lkh || (row.lkh && *row.lkh == text(lkh_files.plain[m]))) &&
                 (!hsd || row.nsubset.has_value() == (m < cover.size())) &&
                 (!row.nsubset || (m < cover.size() && *row.nsubset == text(cover[m])));
        if (!agrees) {
          summary_error = Format("la riga %zu non corrisponde ai file dei round", m + 1);
        }
      },
      &summary_error);
  const Layout expected = hsd && lkh ? Layout::kBoth
                          : hsd      ? Layout::kHsdOnly
                                     : Layout::kLkhOnly;
  if (!layout || !agrees) {
    *reason =
        "il file riassunto.dat non e' il riassunto dell'esecuzione: " + summary_error;
    return std::nullopt;
  }
  auto schemes = [](Layout l) {
    return l == Layout::kBoth      ? "HSD e LKH"
           : l == Layout::kHsdOnly ? "solo HSD"
                                   : "solo LKH";
  };
  if (*layout != expected || rows != rounds) {
    *reason = Format("il file riassunto.dat ha %zu righe di %s invece di %zu di %s", rows,
                     schemes(*layout), rounds, schemes(expected));
    return std::nullopt;
  }
  return results;
}
