/*
 * Checks each output form of a report table against one small shared table whose rows cover a mean
 * with spread, a single run and no run at all. The forms for reading are compared as literal text,
 * so a change in spacing, alignment or rounding fails here. The forms for programs are parsed
 * again and compared with the cells they came from, with exact equality on the doubles. The LaTeX
 * form is matched in part and then, where pdflatex is installed, compiled.
 */
#include "campagna/formats.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace {

// The last row's cells are default-constructed, hence kEmpty, which is how a configuration without
// runs reaches the formatter. The 1.0 / 3 has no finite decimal form, so it exposes a writer that
// drops digits.
ReportTable Fixture() {
  ReportTable table;
  table.fixed = {{"n", "4096"}, {"a", "both"}};
  table.columns = {"r", "runs", "hsd_total", "hsd/lkh"};
  table.rows.push_back({Cell::Text("4"), Cell::Integer(15), Cell::Of({15, 14361.25, 53.4}),
                        Cell::Of({15, 0.7345678, 0.00213})});
  table.rows.push_back({Cell::Text("16"), Cell::Integer(1), Cell::Of({1, 9000, 0}),
                        Cell::Of({1, 1.0 / 3, 0})});
  table.rows.push_back({Cell::Text("256"), Cell::Integer(0), Cell(), Cell()});
  return table;
}

TEST(FormatsTest, RoundsTheMeanToItsInterval) {
  // The half-width sets the decimals: 53.4 keeps two digits as 53, so 14361.25 is cut to no
  // decimals, while 4.2 leaves one. There 14361.25 is an exact tie in binary and goes to the even
  // digit, 14361.2. Trailing zeros stay, as in -12.50. With half-width 0 there is no precision to
  // follow, and 1/3 shows six digits.
  const struct {
    Interval interval;
    const char* expected;
  } cases[] = {
      {{15, 14361.25, 53.4}, "14361 +- 53"},
      {{15, 14361.25, 4.2}, "14361.2 +- 4.2"},
      {{15, 0.7345678, 0.00213}, "0.7346 +- 0.0021"},
      {{15, -12.5, 0.96}, "-12.50 +- 0.96"},
      {{1, 9000, 0}, "9000"},
      {{1, 1.0 / 3, 0}, "0.333333"},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundedInterval(c.interval), c.expected);
}

TEST(FormatsTest, TextAndMarkdownForReaders) {
  EXPECT_EQ(FormatTable(Fixture(), TableFormat::kTable),
            "fixed: n=4096 a=both\n"
            "r    runs    hsd_total           hsd/lkh\n"
            "4      15  14361 +- 53  0.7346 +- 0.0021\n"
            "16      1         9000          0.333333\n"
            "256     0            -                 -\n");
  EXPECT_EQ(FormatTable(Fixture(), TableFormat::kMarkdown),
            "Fixed: n=4096, a=both.\n\n"
            "| r | runs | hsd_total | hsd/lkh |\n"
            "|---|---:|---:|---:|\n"
            "| 4 | 15 | 14361 &plusmn; 53 | 0.7346 &plusmn; 0.0021 |\n"
            "| 16 | 1 | 9000 | 0.333333 |\n"
            "| 256 | 0 | - | - |\n");
}

// The forms for programs give back every number exactly.
TEST(FormatsTest, CsvAndJsonParseBackToTheSameNumbers) {
  const ReportTable table = Fixture();
  std::istringstream csv(FormatTable(table, TableFormat::kCsv));
  std::string line;
  std::getline(csv, line);
  EXPECT_EQ(line, "n,a,r,runs,hsd_total,hsd_total_half_width,hsd/lkh,hsd/lkh_half_width");
  for (const auto& row : table.rows) {
    ASSERT_TRUE(std::getline(csv, line));
    std::vector<std::string> fields;
    std::stringstream split(line);
    // Splitting on bare commas works only because no cell or setting of the fixture needs quoting.
    for (std::string field; std::getline(split, field, ',');) fields.push_back(field);
    // getline yields no field after a final comma, so the row of 256, which ends in empty cells,
    // splits into 7 fields; this restores the eighth.
    fields.resize(8);
    EXPECT_EQ(fields[0], "4096");
    EXPECT_EQ(fields[2], row[0].text);
    EXPECT_EQ(std::stoll(fields[3]), row[1].integer);
    for (size_t column : {2, 3}) {
      const Cell& cell = row[column];
      // Two fixed settings and two plain columns come first, then each interval takes two fields:
      // column 2 is read from fields 4 and 5, column 3 from 6 and 7.
      const std::string& mean = fields[2 + 2 * column - 2];
      const std::string& half = fields[2 + 2 * column - 1];
      if (cell.kind == Cell::Kind::kEmpty) {
        EXPECT_EQ(mean, "");
        EXPECT_EQ(half, "");
      } else {
        EXPECT_EQ(std::strtod(mean.c_str(), nullptr), cell.interval.mean);
        EXPECT_EQ(std::strtod(half.c_str(), nullptr), cell.interval.half_width);
      }
    }
  }
  EXPECT_FALSE(std::getline(csv, line));

  const auto json = nlohmann::json::parse(FormatTable(table, TableFormat::kJson));
  EXPECT_EQ(json["fixed"]["n"], 4096);
  EXPECT_EQ(json["fixed"]["a"], "both");
  // Stops the test on a wrong count, because indexing a const JSON array past its end is
  // undefined.
  ASSERT_EQ(json["rows"].size(), table.rows.size());
  for (size_t i = 0; i < table.rows.size(); ++i) {
    const auto& row = json["rows"][i];
    EXPECT_EQ(row["runs"], table.rows[i][1].integer);
    const Cell& cell = table.rows[i][3];
    if (cell.kind == Cell::Kind::kEmpty) {
      EXPECT_TRUE(row["hsd/lkh"].is_null());
    } else {
      EXPECT_EQ(row["hsd/lkh"]["mean"].get<double>(), cell.interval.mean);
      EXPECT_EQ(row["hsd/lkh"]["half_width"].get<double>(), cell.interval.half_width);
      EXPECT_EQ(row["hsd/lkh"]["n"], cell.interval.n);
    }
  }
}

// In JSON a setting is a number when it is written as one, else its text.
TEST(FormatsTest, JsonSettingsAreNumbersOnlyWhenWrittenAsNumbers) {
  ReportTable table;
  // The value of h exceeds 64 bits; read as a double it would lose digits, so it has to stay text.
  table.fixed = {{"n", "4096"}, {"x", "-3"}, {"t", "all"}, {"p", "12abc"},
                 {"e", ""},     {"b", " 5"}, {"h", "99999999999999999999"}};
  const auto json = nlohmann::json::parse(FormatTable(table, TableFormat::kJson));
  EXPECT_EQ(json["fixed"]["n"], 4096);
  EXPECT_EQ(json["fixed"]["x"], -3);
  for (const char* text : {"t", "p", "e", "b", "h"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(json["fixed"][text].is_string());
  }
  EXPECT_EQ(json["fixed"]["b"], " 5");
  EXPECT_EQ(json["fixed"]["h"], "99999999999999999999");
}

// The LaTeX form is a booktabs tabular that pdflatex takes as it is.
TEST(FormatsTest, LatexCompiles) {
  const std::string latex = FormatTable(Fixture(), TableFormat::kLatex);
  EXPECT_NE(latex.find("\\toprule\nr & runs & hsd\\_total & hsd/lkh \\\\\n\\midrule\n"
                       "4 & 15 & $14361 \\pm 53$ & $0.7346 \\pm 0.0021$ \\\\\n"),
            std::string::npos)
      << latex;
  // The text check above has already run, so a skip here gives up only the compilation.
  const std::string pdflatex = "/usr/bin/pdflatex";
  if (!std::filesystem::exists(pdflatex)) {
    GTEST_SKIP() << "pdflatex is not installed (scripts/deps installs it)";
  }
  const testutil::TempDir dir;
  // The temporary stream closes at the end of the statement, so the file is flushed before
  // pdflatex reads it.
  std::ofstream(dir.path() / "table.tex") << latex;
  std::ofstream(dir.path() / "paper.tex")
      << "\\documentclass{article}\n\\usepackage{booktabs}\n\\begin{document}\n"
         "\\begin{table}\\centering\\input{table}\\end{table}\n\\end{document}\n";
  const testutil::RunResult run = testutil::RunProgram(
      {pdflatex, "-interaction=nonstopmode", "-halt-on-error", "paper.tex"}, dir.path().string());
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "paper.pdf"));
}

TEST(FormatsTest, FormatWords) {
  for (const char* word : {"table", "csv", "json", "markdown", "latex"}) {
    EXPECT_TRUE(TableFormatOfWord(word).has_value()) << word;
  }
  // A suffix of "latex" must not match: words are compared whole.
  EXPECT_FALSE(TableFormatOfWord("tex").has_value());
  EXPECT_FALSE(TableFormatOfWord("").has_value());
}

}  // namespace
