#include "runner/media.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "simulator/errore.h"
#include "simulator/riassunto.h"

namespace {

constexpr char kUsage[] = "Uso: media riassunto.0 [riassunto.1 ...]\n";
constexpr char kHelp[] =
    "Calcola le medie di una serie di simulazioni dai loro file riassuntivi e scrive\n"
    "nella cartella corrente mediahsd.dat, medialkh.dat, mediasub.dat, datimedia.dat\n"
    "e statistiche.dat; il primo file d\xE0 la colonna dei revocati.\n";

// A layout's summary: its columns and where the means find theirs.
struct Columns {
  Layout layout;
  std::vector<std::string> files;  // the columns, in order
  size_t per_round = 0;            // leading columns that every row holds
  // The column of each averaged file (kAveragedFiles); -1 when it has none.
  std::array<int, kNumAveraged> averaged{};
  std::string names;   // of its schemes, for messages: "HSD e LKH", "HSD"
  bool alone = false;  // of one scheme
};

// `parts` joined by ", ", the last two by `last`.
std::string JoinWords(const std::vector<std::string>& parts, const char* last) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += i + 1 == parts.size() ? last : ", ";
    text += parts[i];
  }
  return text;
}

Columns ColumnsOfSchemes(Layout layout) {
  Columns columns;
  columns.layout = layout;
  columns.files = SummaryColumns(layout);
  std::vector<std::string> names;
  std::vector<std::string_view> counts;  // files of one line per round
  counts.push_back(kRevokedCountFile);
  for (size_t k = 0; k < kNumRunnerSchemes; ++k) {
    if (!layout.Runs(k)) continue;
    names.push_back(kRunnerSchemes[k].name);
    counts.push_back(kRunnerSchemes[k].count_file);
  }
  columns.names = JoinWords(names, " e ");
  columns.alone = names.size() == 1;
  while (columns.per_round < columns.files.size() &&
         std::find(counts.begin(), counts.end(), columns.files[columns.per_round]) !=
             counts.end()) {
    ++columns.per_round;
  }
  for (size_t i = 0; i < kNumAveraged; ++i) {
    const auto at =
        std::find(columns.files.begin(), columns.files.end(), kAveragedFiles[i].file);
    columns.averaged[i] =
        at == columns.files.end() ? -1 : static_cast<int>(at - columns.files.begin());
  }
  return columns;
}

// Every layout, in the order of SummaryLayouts.
const std::vector<Columns>& AllColumns() {
  static const std::vector<Columns> all = [] {
    std::vector<Columns> columns;
    for (Layout layout : SummaryLayouts()) columns.push_back(ColumnsOfSchemes(layout));
    return columns;
  }();
  return all;
}

const Columns& ColumnsOf(Layout layout) {
  const std::vector<Columns>& all = AllColumns();
  return *std::find_if(all.begin(), all.end(),
                       [layout](const Columns& c) { return c.layout == layout; });
}

// "con HSD e LKH", "con il solo HSD": a run of the layout's schemes.
std::string WithSchemes(const Columns& columns) {
  return (columns.alone ? "con il solo " : "con ") + columns.names;
}

// A row cut into the columns it read: `fields` are its tab-terminated
// fields, the first `whole` of which carry no piece of a long line and so
// are exactly the row's first columns.
struct SplitRow {
  size_t columns = 0;
  // Stops growing at the first field that holds a piece, even when later fields are short, because
  // from there on a field's index no longer equals its column number.
  size_t whole = 0;
  std::vector<std::string_view> fields;
};

// Counts the columns of `row`; false when text after its last tab is not
// made of whole pieces.
bool Split(std::string_view row, SplitRow* split) {
  split->columns = 0;
  split->whole = 0;
  split->fields.clear();
  size_t start = 0;
  for (size_t tab; (tab = row.find('\t', start)) != std::string_view::npos;
       start = tab + 1) {
    const std::string_view field = row.substr(start, tab - start);
    // For "1", "4" and a 10000-byte field the quotients are 0, 0 and 1, so `columns` becomes 1 + 1
    // + 2 = 4 while `whole` stays at 2.
    const size_t pieces = field.size() / kSummaryPiece;
    split->columns += pieces + 1;
    if (pieces == 0 && split->whole == split->fields.size()) ++split->whole;
    split->fields.push_back(field);
  }
  const size_t rest = row.size() - start;
  split->columns += rest / kSummaryPiece;
  // Pieces without a closing tab are kept as a field too, so that `fields` has an entry at index
  // `whole` whenever there are more columns than whole fields; CheckCounts relies on that.
  if (rest > 0) split->fields.push_back(row.substr(start));
  return rest % kSummaryPiece == 0;
}

// At most the first 20 bytes of `text`, for messages.
std::string Excerpt(std::string_view text) {
  return text.size() <= 20 ? std::string(text) : std::string(text.substr(0, 20)) + "...";
}

// The layout of a summary whose first row has `count` columns.
const Columns* LayoutOfColumns(size_t count, std::string* error) {
  std::vector<std::string> layouts;
  for (const Columns& columns : AllColumns()) {
    if (columns.files.size() == count) return &columns;
    layouts.push_back(Format("%zu (%s%s)", columns.files.size(),
                             columns.alone ? "solo " : "", columns.names.c_str()));
  }
  *error = Format("la riga 1 ha %zu colonne, mentre un riassunto ne ha %s", count,
                  JoinWords(layouts, " o ").c_str());
  return nullptr;
}

// Whether the columns of row `line` that the means use, when the row
// reaches them, hold counts (or "-").
bool CheckCounts(const SplitRow& split, const Columns& columns, size_t line,
                 std::string* error) {
  std::vector<int> used = {0};
  used.insert(used.end(), columns.averaged.begin(), columns.averaged.end());
  for (int column : used) {
    if (column < 0 || static_cast<size_t>(column) >= split.columns) continue;
    const auto index = static_cast<size_t>(column);
    // A count is short: a column that starts a piece of a long line, or
    // comes after one, is no count.
    const std::string_view text = split.fields[std::min(index, split.whole)];
    if (index >= split.whole || (text != "-" && !ScanLong(text))) {
      *error = Format("alla riga %zu la colonna di %s, \"%s\", non \xE8 un numero", line,
                      columns.files[index].c_str(), Excerpt(text).c_str());
      return false;
    }
  }
  return true;
}

// Row m, `split`, as far as the means need it: the columns they use, when
// the row reaches them.
SummaryRow RowOf(const SplitRow& split, const Columns& columns, size_t m) {
  SummaryRow row;
  row.m = m;
  row.nrevocati = split.fields[0];
  for (size_t i = 0; i < kNumAveraged; ++i) {
    const int column = columns.averaged[i];
    if (column >= 0 && static_cast<size_t>(column) < split.columns) {
      row.averaged[i] = split.fields[static_cast<size_t>(column)];
    }
  }
  return row;
}

}  // namespace

std::vector<Layout> SummaryLayouts() {
  // Scheme k is bit n-1-k of v: all schemes first, then the sets that keep
  // the earlier schemes before those that keep only later ones.
  std::vector<Layout> layouts;
  const uint32_t all = (uint32_t{1} << kNumRunnerSchemes) - 1;
  for (uint32_t v = all; v > 0; --v) {
    Layout layout;
    for (size_t k = 0; k < kNumRunnerSchemes; ++k) {
      if ((v >> (kNumRunnerSchemes - 1 - k) & 1) != 0) layout.schemes |= uint32_t{1} << k;
    }
    layouts.push_back(layout);
  }
  return layouts;
}

std::vector<std::string> SummaryColumns(Layout layout) {
  std::vector<std::string> files = {kRevokedCountFile, kRevokedFile};
  for (size_t k = 0; k < kNumRunnerSchemes; ++k) {
    if (!layout.Runs(k)) continue;
    const std::vector<std::string> own = SchemeFiles(kRunnerSchemes[k]);
    files.insert(files.end(), own.begin(), own.end());
  }
  // As the simulator's join orders them.
  return InColumnOrder(std::move(files));
}

std::optional<Layout> ReadSummary(std::istream& in,
                                  const std::function<void(const SummaryRow&)>& visit,
                                  std::string* error) {
  const Columns* columns = nullptr;  // the layout, once the first row tells it
  size_t previous = 0;  // columns of the row before
  bool closed = false;  // the closing empty row was read
  size_t m = 0;
  std::string row;
  SplitRow split;
  for (size_t line = 1; std::getline(in, row); ++line) {
    if (in.eof()) {
      *error = Format("\xE8 troncato: la riga %zu non finisce con un a capo", line);
      return std::nullopt;
    }
    if (closed) {
      *error = Format("la riga %zu segue la riga vuota che chiude il riassunto", line);
      return std::nullopt;
    }
    if (row.empty()) {
      closed = true;
      continue;
    }
    if (!Split(row, &split)) {
      *error = Format("la riga %zu finisce con un campo senza tabulazione", line);
      return std::nullopt;
    }
    if (columns == nullptr) {
      columns = LayoutOfColumns(split.columns, error);
      if (columns == nullptr) return std::nullopt;
      previous = split.columns;
    }
    if (split.columns > previous) {
      *error = Format("la riga %zu ha %zu colonne, oltre le %zu della riga precedente",
                      line, split.columns, previous);
      return std::nullopt;
    }
    if (split.columns < columns->per_round) {
      *error = Format("la riga %zu ha %zu colonne, meno delle %zu che ogni riga ha", line,
                      split.columns, columns->per_round);
      return std::nullopt;
    }
    previous = split.columns;

    if (!CheckCounts(split, *columns, line, error)) return std::nullopt;
    visit(RowOf(split, *columns, m++));
  }
  if (in.bad()) {
    *error = "errore di lettura";
    return std::nullopt;
  }
  if (!closed) {
    *error = m == 0 ? std::string("\xE8 vuoto")
                    : std::string("\xE8 troncato: manca la riga vuota che lo chiude");
    return std::nullopt;
  }
  if (m == 0) {
    *error = "non ha alcuna riga di dati";
    return std::nullopt;
  }
  return columns->layout;
}

std::optional<Layout> AddSummary(std::istream& in, BatchSums& sums,
                                 std::string* nrevocati, std::string* error) {
  return ReadSummary(
      in,
      [&](const SummaryRow& row) {
        for (size_t i = 0; i < kNumAveraged; ++i) {
          FileSums& table = sums.tables[i];
          if (row.averaged[i])
            AddLine(*row.averaged[i], row.m, table.sums, &table.squares);
        }
        if (nrevocati != nullptr) {
          nrevocati->append(row.nrevocati);
          nrevocati->push_back('\n');
        }
      },
      error);
}

int RunMedia(int argc, char** argv, std::FILE* out) {
  if (argc < 2) {
    std::fputs(kUsage, out);
    return kMediaExitUsage;
  }
  if (std::string_view(argv[1]) == "-h") {
    std::fputs(kUsage, out);
    std::fputs(kHelp, out);
    return kMediaExitOk;
  }
  try {
    BatchSums sums;
    std::string nrevocati;
    std::optional<Layout> first_layout;
    for (int i = 1; i < argc; ++i) {
      const char* name = argv[i];
      std::error_code ignored;
      std::ifstream in;
      if (!std::filesystem::is_directory(name, ignored)) in.open(name, std::ios::binary);
      if (!in.is_open()) {
        std::fprintf(out, "media: impossibile aprire il file %s\n", name);
        return kMediaExitFailure;
      }
      std::string error;
      std::optional<Layout> layout =
          AddSummary(in, sums, i == 1 ? &nrevocati : nullptr, &error);
      if (!layout) {
        std::fprintf(out,
                     "media: il file %s non \xE8 un riassunto di una simulazione: %s\n",
                     name, error.c_str());
        return kMediaExitFailure;
      }
      if (!first_layout) first_layout = layout;
      if (*layout != *first_layout) {
        std::fprintf(out,
                     "media: il file %s viene da una simulazione %s, il file %s da una "
                     "simulazione %s: le loro medie non si possono unire\n",
                     argv[1], WithSchemes(ColumnsOf(*first_layout)).c_str(), name,
                     WithSchemes(ColumnsOf(*layout)).c_str());
        return kMediaExitFailure;
      }
    }
    std::istringstream rows(nrevocati);
    if (std::optional<std::string> failed = WriteMeanFiles(rows, sums, argc - 1)) {
      std::fprintf(out, "media: impossibile scrivere il file %s\n", failed->c_str());
      return kMediaExitFailure;
    }
    return kMediaExitOk;
  } catch (const std::bad_alloc&) {
    std::fputs("Errore nell'allocazione della memoria, fatale\n", out);
    return kMediaExitFailure;
  }
}
