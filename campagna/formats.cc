/*
 * Makes the cells of a ReportTable and renders it as aligned text, CSV, JSON, Markdown or LaTeX,
 * with FormatTable picking the renderer. The forms for reading go through Shown, which rounds
 * numbers and intervals, while CSV and JSON keep the values at full precision. Alignment and the
 * extra CSV columns are decided by scanning the kinds of the cells in a column, so a row must have
 * one cell per column, in column order.
 */
#include "campagna/formats.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/decimal.h"

namespace {

// The spelling of a number, printf style.
template <typename... Args>
std::string Printed(const char* format, Args... args) {
  // A result longer than 63 characters is cut, so the formats used here have to stay short.
  char text[64];
  std::snprintf(text, sizeof(text), format, args...);
  return text;
}

// Every digit a double needs to be read back as itself.
std::string Exact(double value) { return Printed("%.17g", value); }

// A cell as the forms for reading show it; `plus_minus` separates a mean
// from its half-width.
std::string Shown(const Cell& cell, const char* plus_minus) {
  switch (cell.kind) {
    case Cell::Kind::kEmpty:
      return "-";
    case Cell::Kind::kText:
      return cell.text;
    case Cell::Kind::kInteger:
      return std::to_string(cell.integer);
    case Cell::Kind::kNumber:
      return Printed("%.3g", cell.number);
    case Cell::Kind::kInterval: {
      std::string text = RoundedInterval(cell.interval);
      const size_t at = text.find(" +- ");
      if (at != std::string::npos) text.replace(at, 4, plus_minus);
      return text;
    }
  }
  return "";
}

std::string FixedLine(const ReportTable& table, const char* separator) {
  std::string line;
  for (const auto& [name, value] : table.fixed) {
    if (!line.empty()) line += separator;
    line += name + "=" + value;
  }
  return line;
}

// A column is numeric unless a text cell is in it. Empty cells do not count against it, and
// without rows it is numeric. Numbers stored as text, like the label cells of the summary, make it
// a text column.
bool IsNumericColumn(const ReportTable& table, size_t column) {
  for (const auto& row : table.rows) {
    if (row[column].kind == Cell::Kind::kText) return false;
  }
  return true;
}

std::string AsText(const ReportTable& table) {
  std::vector<std::vector<std::string>> lines = {table.columns};
  for (const auto& row : table.rows) {
    std::vector<std::string> line;
    for (const Cell& cell : row) line.push_back(Shown(cell, " +- "));
    lines.push_back(std::move(line));
  }
  std::vector<size_t> widths(table.columns.size(), 0);
  for (const auto& line : lines) {
    for (size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
  }
  std::string out;
  if (!table.fixed.empty()) out += "fixed: " + FixedLine(table, " ") + "\n";
  for (const auto& line : lines) {
    std::string text;
    for (size_t i = 0; i < line.size(); ++i) {
      // The first column is padded on the right even when it is numeric. Spaces left at the end of
      // a line are cut below.
      const std::string pad(widths[i] - line[i].size(), ' ');
      if (i > 0) text += "  ";
      // Texts to the left, figures to the right.
      text += IsNumericColumn(table, i) && i > 0 ? pad + line[i] : line[i] + pad;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text + "\n";
  }
  return out;
}

// One interval is enough: a column that mixes intervals and empty cells still needs the half-width
// field.
bool IsIntervalColumn(const ReportTable& table, size_t column) {
  for (const auto& row : table.rows) {
    if (row[column].kind == Cell::Kind::kInterval) return true;
  }
  return false;
}

// Each fixed setting becomes a leading column whose value repeats in every row, so a row can be
// read without the rest of the table.
std::string AsCsv(const ReportTable& table) {
  std::vector<std::string> header;
  for (const auto& fixed : table.fixed) header.push_back(fixed.first);
  for (size_t i = 0; i < table.columns.size(); ++i) {
    header.push_back(table.columns[i]);
    if (IsIntervalColumn(table, i)) header.push_back(table.columns[i] + "_half_width");
  }
  std::vector<std::vector<std::string>> lines = {header};
  for (const auto& row : table.rows) {
    std::vector<std::string> line;
    for (const auto& fixed : table.fixed) line.push_back(fixed.second);
    for (size_t i = 0; i < row.size(); ++i) {
      const Cell& cell = row[i];
      // Asks the same question as the header did, so a cell that is not an interval adds an empty
      // half-width and the fields stay in line.
      const bool interval = IsIntervalColumn(table, i);
      switch (cell.kind) {
        case Cell::Kind::kEmpty:
          line.push_back("");
          if (interval) line.push_back("");
          break;
        case Cell::Kind::kText:
          line.push_back(cell.text);
          if (interval) line.push_back("");
          break;
        case Cell::Kind::kInteger:
          line.push_back(std::to_string(cell.integer));
          if (interval) line.push_back("");
          break;
        case Cell::Kind::kNumber:
          line.push_back(Exact(cell.number));
          if (interval) line.push_back("");
          break;
        case Cell::Kind::kInterval:
          // Two fields without a test, since a column holding this cell is an interval column. The
          // count n is not written.
          line.push_back(Exact(cell.interval.mean));
          line.push_back(Exact(cell.interval.half_width));
          break;
      }
    }
    lines.push_back(std::move(line));
  }
  std::string out;
  for (const auto& line : lines) {
    for (size_t i = 0; i < line.size(); ++i) {
      if (i > 0) out += ',';
      out += CsvField(line[i]);
    }
    out += "\n";
  }
  return out;
}

// A setting's value as JSON: a number when it is one, written as campagna
// writes numbers (an optional sign and decimal digits, within 64 bits).
nlohmann::ordered_json SettingValue(const std::string& value) {
  int64_t number = 0;
  // "1024" becomes the number 1024, while "all" and digits beyond 64 bits remain strings.
  if (ParseDecimal(value, INT64_MIN, INT64_MAX, &number) == DecimalParse::kOk) {
    return number;
  }
  return value;
}

// ordered_json keeps keys in insertion order, so members follow the order of the settings and
// columns. Column names serve as keys and must differ, or a later cell would replace an earlier
// one.
std::string AsJson(const ReportTable& table) {
  nlohmann::ordered_json fixed = nlohmann::ordered_json::object();
  for (const auto& [name, value] : table.fixed) fixed[name] = SettingValue(value);
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& row : table.rows) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (size_t i = 0; i < row.size(); ++i) {
      const Cell& cell = row[i];
      nlohmann::ordered_json& value = object[table.columns[i]];
      switch (cell.kind) {
        case Cell::Kind::kEmpty:
          value = nullptr;
          break;
        case Cell::Kind::kText:
          // Label cells are texts even when they hold digits; this turns them back into numbers.
          value = SettingValue(cell.text);
          break;
        case Cell::Kind::kInteger:
          value = cell.integer;
          break;
        case Cell::Kind::kNumber:
          value = cell.number;
          break;
        case Cell::Kind::kInterval:
          // A list of pairs that begin with strings becomes a JSON object. The library writes a
          // mean or half-width that is not finite as null.
          value = {{"mean", cell.interval.mean},
                   {"half_width", cell.interval.half_width},
                   {"n", cell.interval.n}};
          break;
      }
    }
    rows.push_back(std::move(object));
  }
  nlohmann::ordered_json document = {{"fixed", fixed}, {"rows", rows}};
  // Texts are ISO-8859-1 here; JSON is UTF-8 (and ASCII escapes keep it so).
  return document.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace) +
         "\n";
}

std::string AsMarkdown(const ReportTable& table) {
  std::string out;
  if (!table.fixed.empty()) out += "Fixed: " + FixedLine(table, ", ") + ".\n\n";
  std::string header = "|";
  std::string rule = "|";
  for (size_t i = 0; i < table.columns.size(); ++i) {
    header += ' ';
    header += table.columns[i];
    header += " |";
    rule += IsNumericColumn(table, i) ? "---:|" : "---|";
  }
  out += header + "\n" + rule + "\n";
  for (const auto& row : table.rows) {
    std::string line = "|";
    for (const Cell& cell : row) {
      line += ' ';
      line += Shown(cell, " &plusmn; ");
      line += " |";
    }
    out += line + "\n";
  }
  return out;
}

// Works in one pass over the input, so the backslashes it adds are not escaped again.
std::string LatexEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '_': case '%': case '&': case '#': case '$': case '{': case '}':
        out += '\\';
        out += c;
        break;
      // A backslash before ~ or ^ would make an accent, and a double one a line break, so these
      // three become commands; the {} ends the command name before the text that follows.
      case '~':
        out += "\\textasciitilde{}";
        break;
      case '^':
        out += "\\textasciicircum{}";
        break;
      case '\\':
        out += "\\textbackslash{}";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string LatexCell(const Cell& cell) {
  if (cell.kind == Cell::Kind::kInterval) {
    // \pm needs math mode, hence the dollars. This text must not go through LatexEscaped, which
    // would break the command.
    std::string text = "$";
    text += Shown(cell, " \\pm ");
    text += '$';
    return text;
  }
  if (cell.kind == Cell::Kind::kEmpty) return "--";
  return LatexEscaped(Shown(cell, ""));
}

// A booktabs tabular, ready for \input inside a table environment (the
// document needs \usepackage{booktabs}).
std::string AsLatex(const ReportTable& table) {
  std::string out;
  // A LaTeX comment runs to the end of the line, so the settings stay in the source, unprinted,
  // and need no escaping.
  if (!table.fixed.empty()) out += "% Fixed: " + FixedLine(table, ", ") + ".\n";
  // Figures aligned right, texts left.
  std::string alignment;
  for (size_t i = 0; i < table.columns.size(); ++i) {
    alignment += IsNumericColumn(table, i) ? 'r' : 'l';
  }
  out += "\\begin{tabular}{" + alignment + "}\n\\toprule\n";
  for (size_t i = 0; i < table.columns.size(); ++i) {
    if (i > 0) out += " & ";
    out += LatexEscaped(table.columns[i]);
  }
  out += " \\\\\n\\midrule\n";
  for (const auto& row : table.rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += " & ";
      out += LatexCell(row[i]);
    }
    out += " \\\\\n";
  }
  out += "\\bottomrule\n\\end{tabular}\n";
  return out;
}

}  // namespace

// Matches the exact lower-case words. A new format needs a word here and in TableFormatWords, and
// a case in FormatTable.
std::optional<TableFormat> TableFormatOfWord(std::string_view word) {
  if (word == "table") return TableFormat::kTable;
  if (word == "csv") return TableFormat::kCsv;
  if (word == "json") return TableFormat::kJson;
  if (word == "markdown") return TableFormat::kMarkdown;
  if (word == "latex") return TableFormat::kLatex;
  return std::nullopt;
}

const char* TableFormatWords() { return "table|csv|json|markdown|latex"; }

Cell Cell::Text(std::string text) {
  Cell cell;
  cell.kind = Kind::kText;
  cell.text = std::move(text);
  return cell;
}

Cell Cell::Integer(int64_t value) {
  Cell cell;
  cell.kind = Kind::kInteger;
  cell.integer = value;
  return cell;
}

Cell Cell::Number(double value) {
  Cell cell;
  cell.kind = Kind::kNumber;
  cell.number = value;
  return cell;
}

Cell Cell::Of(const Interval& interval) {
  Cell cell;
  // An interval over no values has no mean to show, so the cell stays as constructed.
  if (interval.n == 0) return cell;
  cell.kind = Kind::kInterval;
  cell.interval = interval;
  return cell;
}

std::string CsvField(const std::string& text) {
  // Fields without a comma, quote or line break go out as they are; others are quoted with inner
  // quotes doubled, so a"b becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

std::string RoundedInterval(const Interval& interval) {
  const double mean = interval.mean;
  const double half = interval.half_width;
  // Written as !(half > 0) so that NaN is caught along with zero and negative values; the mean is
  // then shown alone.
  if (!(half > 0) || !std::isfinite(half)) {
    // Whole means print in full, where %.6g would turn 1234567 into 1.23457e+06.
    if (mean == std::floor(mean) && std::fabs(mean) < 1e15) return Printed("%.0f", mean);
    return Printed("%.6g", mean);
  }
  // Two significant digits of the half-width fix the decimal place.
  const int decimals = std::clamp(1 - static_cast<int>(std::floor(std::log10(half))), 0, 12);
  // For a mean of 12.3456 and a half-width of 0.0341, log10 is about -1.47 and its floor -2, so 3
  // decimals give "12.346 +- 0.034". A half-width of 250 would give -1 decimals, which the clamp
  // raises to 0.
  return Printed("%.*f", decimals, mean) + " +- " + Printed("%.*f", decimals, half);
}

std::string FormatTable(const ReportTable& table, TableFormat format) {
  switch (format) {
    case TableFormat::kTable:
      return AsText(table);
    case TableFormat::kCsv:
      return AsCsv(table);
    case TableFormat::kJson:
      return AsJson(table);
    case TableFormat::kMarkdown:
      return AsMarkdown(table);
    case TableFormat::kLatex:
      return AsLatex(table);
  }
  return "";
}
