// The tables of campagna's reports (summary, compare) in the forms a reader
// pastes them into: aligned text for the terminal, CSV and JSON for
// programs, Markdown and LaTeX for papers.
//
// A table says once the settings that every configuration in it shares (the
// fixed settings) and labels each row by the settings that vary; its cells
// are texts, integers or means with their 95% half-widths.  The forms for
// reading round a mean to the precision its interval allows (the half-width
// to two significant digits, the mean to the same decimal place); the forms
// for programs keep every digit, so that they parse back to the same numbers.
#ifndef CAMPAGNA_FORMATS_H_
#define CAMPAGNA_FORMATS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "campagna/intervals.h"

enum class TableFormat { kTable, kCsv, kJson, kMarkdown, kLatex };

// The format named `word` ("table", "csv", "json", "markdown", "latex").
std::optional<TableFormat> TableFormatOfWord(std::string_view word);
// The words of every format, "table|csv|json|markdown|latex".
const char* TableFormatWords();

// One cell: nothing (a figure that does not exist), a text, an integer, a
// number, or a mean with its interval.
struct Cell {
  enum class Kind { kEmpty, kText, kInteger, kNumber, kInterval };
  Kind kind = Kind::kEmpty;
  std::string text;
  int64_t integer = 0;
  double number = 0;  // shown with three significant digits
  Interval interval;

  static Cell Text(std::string text);
  static Cell Integer(int64_t value);
  static Cell Number(double value);
  // An interval of no value (n 0) is an empty cell.
  static Cell Of(const Interval& interval);
};

struct ReportTable {
  // The settings shared by every row: name and value ("n", "4096").
  std::vector<std::pair<std::string, std::string>> fixed;
  // The column names (ASCII: letters, digits, '_' and '/'), the first
  // columns being the settings that label the rows.
  std::vector<std::string> columns;
  // Each row has a cell per column.
  std::vector<std::vector<Cell>> rows;
};

// `table` written in `format`, lines ending in '\n'.  In CSV the fixed
// settings come first as columns of their own, and an interval is two
// columns, NAME (the mean) and NAME_half_width; in JSON an interval is an
// object {"mean", "half_width", "n"}.
std::string FormatTable(const ReportTable& table, TableFormat format);

// A field of a CSV row: quoted when it holds a comma, a quote or a line
// break, its quotes doubled.
std::string CsvField(const std::string& text);

// A mean with its half-width as the forms for reading print it:
// "14361 +- 50", "0.7345 +- 0.0021"; the mean alone when the half-width is 0.
std::string RoundedInterval(const Interval& interval);

#endif  // CAMPAGNA_FORMATS_H_
