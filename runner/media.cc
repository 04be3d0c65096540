/*
 * Reads run summaries row by row, checks each row against the rules of the join, and adds the
 * counts to running sums from which the result files are written. RunMedia opens the named files
 * in order and passes each to AddSummary, which lets ReadSummary drive it through a visitor.
 * ReadSummary cuts a row with Split, fixes the layout on the first row, and checks width and
 * counts before the row is visited. Rows reach the sums before the end of their file has been
 * checked, so a refused summary leaves them partly filled and RunMedia must return before
 * WriteMeanFiles.
 */
#include "runner/media.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "simulator/errore.h"

namespace {

constexpr char kUsage[] = "Uso: media riassunto.0 [riassunto.1 ...]\n";
constexpr char kHelp[] =
    "Calcola le medie di una serie di simulazioni dai loro file riassuntivi e scrive\n"
    "nella cartella corrente mediahsd.dat, medialkh.dat, mediasub.dat, datimedia.dat\n"
    "e statistiche.dat; il primo file d\xE0 la colonna dei revocati.\n";

// Where a layout keeps the columns the means use; -1 when it has none.
struct Columns {
  size_t count;      // columns of a full row
  size_t per_round;  // leading columns that every row holds
  // Zero-based positions in a row. They differ by layout: lkh comes before hsd when both schemes
  // ran, while hsd takes position 1 when it ran alone.
  int hsd, lkh, nsubset;
  const char* schemes;  // for messages
};

// The tables are static, so the reference stays valid after the call; ReadSummary keeps a pointer
// to one across rows.
const Columns& ColumnsOf(Layout layout) {
  static const Columns kBoth = {10, 3, 2, 1, 3, "con HSD e LKH"};
  static const Columns kHsdOnly = {8, 2, 1, -1, 2, "con il solo HSD"};
  static const Columns kLkhOnly = {4, 2, -1, 1, -1, "con il solo LKH"};
  switch (layout) {
    case Layout::kBoth:
      return kBoth;
    case Layout::kHsdOnly:
      return kHsdOnly;
    case Layout::kLkhOnly:
      break;
  }
  return kLkhOnly;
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

const char* FileOfColumn(const Columns& layout, size_t column) {
  if (column == 0) return "nrevocati.dat";
  if (static_cast<int>(column) == layout.hsd) return "hsd.dat";
  if (static_cast<int>(column) == layout.lkh) return "lkh.dat";
  return "nsubset.dat";
}

// The layout of a summary whose first row has `columns` columns.
std::optional<Layout> LayoutOfColumns(size_t columns, std::string* error) {
  switch (columns) {
    case 10:
      return Layout::kBoth;
    case 8:
      return Layout::kHsdOnly;
    case 4:
      return Layout::kLkhOnly;
    default:
      *error = Format(
          "la riga 1 ha %zu colonne, mentre un riassunto ne ha 10 (HSD e LKH), "
          "8 (solo HSD) o 4 (solo LKH)",
          columns);
      return std::nullopt;
  }
}

// Whether the columns of row `line` that the means use, when the row
// reaches them, hold counts (or "-").
bool CheckCounts(const SplitRow& split, const Columns& columns, size_t line,
                 std::string* error) {
  // A column past the row's end is skipped, not refused: nsubset may run out early, and
  // ReadSummary has already checked the columns that every row must have.
  for (int column : {0, columns.hsd, columns.lkh, columns.nsubset}) {
    if (column < 0 || static_cast<size_t>(column) >= split.columns) continue;
    const auto index = static_cast<size_t>(column);
    // A count is short: a column that starts a piece of a long line, or
    // comes after one, is no count.
    const std::string_view text = split.fields[std::min(index, split.whole)];
    if (index >= split.whole || (text != "-" && !ScanLong(text))) {
      *error = Format("alla riga %zu la colonna di %s, \"%s\", non \xE8 un numero", line,
                      FileOfColumn(columns, index), Excerpt(text).c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<Layout> ReadSummary(std::istream& in,
                                  const std::function<void(const SummaryRow&)>& visit,
                                  std::string* error) {
  std::optional<Layout> layout;
  const Columns* columns = nullptr;
  size_t previous = 0;  // columns of the row before
  bool closed = false;  // the closing empty row was read
  size_t m = 0;
  std::string row;
  SplitRow split;
  for (size_t line = 1; std::getline(in, row); ++line) {
    // After a successful getline, eofbit is set only when the read stopped at the end of the
    // stream instead of at a newline, so this catches an unterminated last row.
    if (in.eof()) {
      *error = Format("\xE8 troncato: la riga %zu non finisce con un a capo", line);
      return std::nullopt;
    }
    // Tested before the empty-row case, so that a second empty row is refused too.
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
    if (!layout) {
      layout = LayoutOfColumns(split.columns, error);
      if (!layout) return std::nullopt;
      columns = &ColumnsOf(*layout);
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

    // The columns the means use, when the row reaches them.
    auto field = [&](int column) -> std::optional<std::string_view> {
      if (column < 0 || static_cast<size_t>(column) >= split.columns) return std::nullopt;
      return split.fields[static_cast<size_t>(column)];
    };
    // Must come before the fields are read: once it passes, each used column that the row reaches
    // lies among the whole fields, so `field` may index by column number.
    if (!CheckCounts(split, *columns, line, error)) return std::nullopt;
    SummaryRow summary_row;
    summary_row.m = m++;
    summary_row.nrevocati = split.fields[0];
    summary_row.hsd = field(columns->hsd);
    summary_row.lkh = field(columns->lkh);
    summary_row.nsubset = field(columns->nsubset);
    visit(summary_row);
  }
  // A failed read ends the loop just as end of file does; it is tested first so that it is not
  // reported as a truncated copy.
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
  return layout;
}

std::optional<Layout> AddSummary(std::istream& in, BatchSums& sums,
                                 std::string* nrevocati, std::string* error) {
  return ReadSummary(
      in,
      [&](const SummaryRow& row) {
        if (row.hsd) AddLine(*row.hsd, row.m, sums.hsd, &sums.hsd_squares);
        if (row.lkh) AddLine(*row.lkh, row.m, sums.lkh, &sums.lkh_squares);
        if (row.nsubset) AddLine(*row.nsubset, row.m, sums.subset, &sums.subset_squares);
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
      // On some systems an ifstream can open a directory and fail only on reading, so directories
      // are left unopened and get the same message as a missing file. An error from is_directory
      // itself counts as "no", and open then decides.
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
      // Compared after this file's rows were added; the sums are then mixed, but the return below
      // discards them.
      if (*layout != *first_layout) {
        std::fprintf(out,
                     "media: il file %s viene da una simulazione %s, il file %s da una "
                     "simulazione %s: le loro medie non si possono unire\n",
                     argv[1], ColumnsOf(*first_layout).schemes, name,
                     ColumnsOf(*layout).schemes);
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
