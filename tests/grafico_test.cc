// End-to-end runs of the plot script on small batch and run files in a
// temporary directory, and rendering checks of the manual pages.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "base/subprocess.h"
#include "tests/testutil.h"

namespace {

using testutil::Slurp;
using testutil::TempDir;

const std::string kGrafico = std::string(SOURCE_DIR) + "/tools/grafico";
const std::string kPython = "/usr/bin/python3";

struct Output {
  int status = -1;  // exit status, or -1 when ended by a signal
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] looked up in PATH) in `cwd` without a shell, capturing
// standard output and standard error apart.
Output RunCommand(const std::vector<std::string>& argv, const std::string& cwd) {
  SubprocessCommand command;
  command.argv = argv;
  command.directory = cwd;
  command.search_path = true;
  command.separate_error = true;
  SubprocessEnd end;
  std::string error;
  Output result;
  EXPECT_TRUE(RunSubprocess(command, &end, &error)) << error;
  result.status = end.exit_status.value_or(-1);
  result.out = end.output;
  result.err = end.error_output;
  return result;
}

Output Grafico(const TempDir& dir, std::vector<std::string> args = {}) {
  args.insert(args.begin(), kGrafico);
  return RunCommand(args, dir.path().string());
}

void Write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The mean files of a batch of `runs` runs with `rows` rounds: HSD grows
// faster than LKH, the cover grows by two per revocation.
void WriteBatch(const TempDir& dir, int rows, int runs) {
  std::ostringstream hsd, lkh, sub;
  for (int r = 1; r <= rows; ++r) {
    hsd << r << ' ' << 10 * r + 3 << '\n';
    lkh << r << ' ' << 7 * r + 20 << '\n';
    sub << r << ' ' << 2 * r - 1 << '\n';
  }
  Write(dir / "mediahsd.dat", hsd.str());
  Write(dir / "medialkh.dat", lkh.str());
  Write(dir / "mediasub.dat", sub.str());
  Write(dir / "datimedia.dat",
        "Numero totale di simulazioni sulle quali e' stata calcolata la media: " +
            std::to_string(runs) + "\n");
}

// statistiche.dat for `rows` rounds of `runs` runs.
std::string Statistics(int rows, int runs) {
  std::ostringstream s;
  s << "# nrevocati esecuzioni media_hsd dev_hsd ic95_hsd media_lkh dev_lkh ic95_lkh"
       " media_sub dev_sub ic95_sub\n";
  for (int r = 1; r <= rows; ++r) {
    s << r << ' ' << runs << ' ' << 10 * r + 3.4 << " 2.1 " << r + 1.5 << ' '
      << 7 * r + 20.25 << " 1.5 3 " << 2 * r - 1 << " 0.5 0.75\n";
  }
  return s.str();
}

struct Series {
  int points = 0;    // data points drawn
  int polygons = 0;  // filled areas drawn, the key's sample included
  bool operator==(const Series&) const = default;
};

void PrintTo(const Series& s, std::ostream* os) {
  *os << "{points " << s.points << ", polygons " << s.polygons << "}";
}

// The plotted series of a gnuplot SVG, by their key titles.  gnuplot puts
// each plot of a panel into a group with id "gnuplot_plot_N" holding the key
// title, the key's sample (one point marker for a line with points) and the
// data: a <use> of a point marker per point, a <polygon> per filled area.
// Parsing with ElementTree also checks that the SVG is well formed.
std::map<std::string, Series> SvgSeries(const std::string& svg) {
  static const char kScript[] = R"(import sys
import xml.etree.ElementTree as ET
SVG = '{http://www.w3.org/2000/svg}'
for g in ET.parse(sys.argv[1]).getroot().iter(SVG + 'g'):
    if not g.get('id', '').startswith('gnuplot_plot_'):
        continue
    title = ' '.join(t.text for t in g.iter(SVG + 'text') if t.text)
    uses = len(list(g.iter(SVG + 'use')))
    polygons = len(list(g.iter(SVG + 'polygon')))
    print('%s\t%d\t%d' % (title, max(uses - 1, 0), polygons))
)";
  Output r =
      RunCommand({kPython, "-c", kScript, svg}, std::filesystem::path(svg).parent_path());
  EXPECT_EQ(r.status, 0) << "not a well-formed SVG: " << r.err;
  std::map<std::string, Series> series;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string title;
    Series s;
    std::getline(fields, title, '\t');
    fields >> s.points >> s.polygons;
    series[title] = s;
  }
  return series;
}

void ExpectPng(const std::string& path) {
  const std::string png = Slurp(path);
  ASSERT_GE(png.size(), 8u) << path;
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << path;
}

TEST(Grafico, BatchMeansGiveOneSeriesPerSchemeAndTheCoverPanel) {
  TempDir dir;
  WriteBatch(dir, 7, 4);
  Output r = Grafico(dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ExpectPng(dir / "grafico.png");
  const std::map<std::string, Series> expected = {
      {"HSD", {7, 0}}, {"LKH", {7, 0}}, {"HSD cover", {7, 0}}};
  EXPECT_EQ(SvgSeries(dir / "grafico.svg"), expected);
  EXPECT_NE(Slurp(dir / "grafico.svg").find("HSD and LKH: means over 4 runs"),
            std::string::npos);
}

TEST(Grafico, RealBatchOfTheRunnerIsPlotted) {
  TempDir dir;
  std::filesystem::copy_file(PROGETTO_BIN, dir / "progetto");
  Output batch = RunCommand({ESECUTORE_BIN, "2", "-n", "16", "-s", "4"}, dir.path().string());
  ASSERT_EQ(batch.status, 0) << batch.out;
  Output r = Grafico(dir);
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectPng(dir / "grafico.png");
  auto series = SvgSeries(dir / "grafico.svg");
  EXPECT_EQ(series["HSD"], (Series{16, 0}));
  EXPECT_EQ(series["LKH"], (Series{16, 0}));
  EXPECT_EQ(series["HSD cover"], (Series{16, 0}));
  // The runner writes statistiche.dat beside the means: the plot has bands.
  for (const char* band : {"HSD 95% CI", "LKH 95% CI", "cover 95% CI"}) {
    SCOPED_TRACE(band);
    ASSERT_EQ(series.count(band), 1u);
    EXPECT_GE(series[band].polygons, 2);
  }
  EXPECT_EQ(series.size(), 6u);
  EXPECT_NE(Slurp(dir / "grafico.svg").find("HSD and LKH: means over 2 runs"),
            std::string::npos);
}

TEST(Grafico, StatisticsOfTheSameBatchAddConfidenceBands) {
  TempDir dir;
  WriteBatch(dir, 6, 5);
  Write(dir / "statistiche.dat", Statistics(6, 5));
  Output r = Grafico(dir, {"-o", "bande"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ExpectPng(dir / "bande.png");
  auto series = SvgSeries(dir / "bande.svg");
  EXPECT_EQ(series["HSD"].points, 6);
  EXPECT_EQ(series["LKH"].points, 6);
  EXPECT_EQ(series["HSD cover"].points, 6);
  for (const char* band : {"HSD 95% CI", "LKH 95% CI", "cover 95% CI"}) {
    SCOPED_TRACE(band);
    ASSERT_EQ(series.count(band), 1u);
    EXPECT_GE(series[band].polygons, 2);  // the key's sample and the band
  }
}

TEST(Grafico, StatisticsThatDoNotMatchTheMeansAreLeftOut) {
  struct Case {
    const char* name;
    std::string statistics;
    const char* warning;
  };
  const std::vector<Case> cases = {
      {"other row count", Statistics(5, 5), "does not match the means"},
      {"other run count", Statistics(6, 4), "does not match the means"},
      {"ten columns", "1 5 1 1 1 1 1 1 1 1\n", "is not in the expected format"},
      {"a word", "1 5 1 1 1 1 1 1 1 1 x\n", "is not in the expected format"},
      {"a single run", Statistics(6, 1), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteBatch(dir, 6, std::string(c.name) == "a single run" ? 1 : 5);
    Write(dir / "statistiche.dat", c.statistics);
    Output r = Grafico(dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    auto series = SvgSeries(dir / "grafico.svg");
    EXPECT_EQ(series.size(), 3u);
    EXPECT_EQ(series["HSD"].points, 6);
    EXPECT_EQ(series.count("HSD 95% CI"), 0u);
  }
}

TEST(Grafico, RunSummaryPlotsItsSchemesWithoutAndWithBalancing) {
  struct Case {
    const char* name;
    std::string riassunto;
    std::map<std::string, Series> expected;
  };
  const std::vector<Case> cases = {
      // HSD batch 2, LKH batch 1: HSD re-keys in rounds 2 and 4, so its
      // per-update files run out after two rows and the later rows stop
      // after hsd.dat.
      {"both schemes",
       "1\t5\t-\t1\t1\t0\t20 \t(0,20) \t6\t-\t\n"
       "2\t7\t9\t2\t2\t1\t17 \t(1,17) (2,20) \t8\t11\t\n"
       "3\t6\t-\t\n"
       "4\t4\t8\t\n"
       "\n",
       {{"HSD without balancing", {2, 0}},
        {"HSD with balancing", {1, 0}},
        {"LKH without balancing", {4, 0}},
        {"LKH with balancing", {2, 0}}}},
      {"HSD alone",
       "1\t4\t1\t1\t0\t17 \t(0,17) \t5\t\n"
       "2\t6\t2\t2\t1\t22 \t(1,17) (2,22) \t7\t\n"
       "3\t7\t3\t2\t1\t15 \t(3,15) (1,17) (2,22) \t9\t\n"
       "\n",
       {{"HSD without balancing", {3, 0}}, {"HSD with balancing", {3, 0}}}},
      {"LKH alone",
       "1\t4\t17 \t5\t\n"
       "2\t4\t22 \t4\t\n"
       "\n",
       {{"LKH without balancing", {2, 0}}, {"LKH with balancing", {2, 0}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Write(dir / "riassunto.3", c.riassunto);
    Output r = Grafico(dir, {"riassunto.3"});
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectPng(dir / "grafico.png");
    EXPECT_EQ(SvgSeries(dir / "grafico.svg"), c.expected);
  }
}

TEST(Grafico, MissingEmptyOrMalformedInputIsRefused) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // written over a full batch
    std::vector<std::string> remove;
    std::vector<std::string> args;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no batch",
       {},
       {"mediahsd.dat", "medialkh.dat", "mediasub.dat", "datimedia.dat"},
       {},
       "grafico: the file mediahsd.dat is missing"},
      {"no run count",
       {},
       {"datimedia.dat"},
       {},
       "grafico: the file datimedia.dat is missing"},
      {"empty means",
       {{"mediahsd.dat", ""}},
       {},
       {},
       "grafico: the file mediahsd.dat is empty"},
      {"blank means",
       {{"medialkh.dat", "\n\n"}},
       {},
       {},
       "the file medialkh.dat is empty"},
      {"a word in the means",
       {{"mediasub.dat", "1 3\n2 x\n"}},
       {},
       {},
       "the file mediasub.dat is not in the format"},
      {"means of two batches",
       {{"medialkh.dat", "1 3\n"}},
       {},
       {},
       "do not come from the same batch"},
      {"no run count line",
       {{"datimedia.dat", "3\n"}},
       {},
       {},
       "the file datimedia.dat is not in the expected format"},
      {"no summary", {}, {}, {"riassunto.4"}, "grafico: the file riassunto.4 is missing"},
      {"empty summary",
       {{"riassunto.4", ""}},
       {},
       {"riassunto.4"},
       "riassunto.4 is empty"},
      {"three columns",
       {{"riassunto.4", "1\t2\t3\t\n\n"}},
       {},
       {"riassunto.4"},
       "is not in the format of a summary"},
      {"no counts",
       {{"riassunto.4", "1\t-\t5\t-\t\n\n"}},
       {},
       {"riassunto.4"},
       "holds no message counts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteBatch(dir, 3, 2);
    for (const auto& [name, content] : c.files) Write(dir / name, content);
    for (const auto& name : c.remove) std::filesystem::remove(dir / name);
    Write(dir / "grafico.png", "an earlier plot");
    Output r = Grafico(dir, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(Slurp(dir / "grafico.png"), "an earlier plot");
    EXPECT_FALSE(std::filesystem::exists(dir / "grafico.svg"));
  }
}

// A picture that gnuplot could not finish never replaces an earlier plot:
// gnuplot failing part way, gnuplot ending well on a file the full disk cut
// (it does not notice), and the real gnuplot under a file-size limit.
TEST(Grafico, UnfinishedPicturesLeaveTheEarlierPlot) {
  // A stand-in for gnuplot that writes the start of a PNG where the script
  // says, then ends with status $1.
  const std::string fake =
      "#!/bin/sh\n"
      "out=$(sed -n \"s/^set output '\\(.*\\)'$/\\1/p\" \"$1\")\n"
      "printf '\\211PNG\\r\\n\\032\\nIHDR' > \"$out\"\n"
      "exit STATUS\n";
  struct Case {
    const char* name;
    std::string gnuplot_status;  // of the stand-in; empty: the real gnuplot
    const char* limit;           // ulimit -f, KiB
    const char* message;
  };
  const Case cases[] = {
      {"gnuplot fails", "1", "unlimited", "gnuplot could not draw the plot"},
      {"gnuplot ends well on a cut file", "0", "unlimited",
       "the picture grafico.png was not written whole"},
      {"a file-size limit", "", "8", "the picture grafico.png was not written whole"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteBatch(dir, 30, 3);
    Write(dir / "grafico.png", "an earlier plot");
    Write(dir / "grafico.svg", "an earlier svg");
    std::string path = "$PATH";
    if (!c.gnuplot_status.empty()) {
      std::filesystem::create_directory(dir / "bin");
      std::string script = fake;
      script.replace(script.find("STATUS"), 6, c.gnuplot_status);
      Write(dir / "bin/gnuplot", script);
      std::filesystem::permissions(dir / "bin/gnuplot", std::filesystem::perms::owner_all);
      path = dir / "bin:$PATH";
    }
    // SIGXFSZ ignored: a write past the limit fails instead of killing.
    Output r = RunCommand({"bash", "-c",
                           "trap '' XFSZ; ulimit -f " + std::string(c.limit) +
                               "; PATH=" + path + " exec \"$0\"",
                           kGrafico},
                          dir.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(Slurp(dir / "grafico.png"), "an earlier plot");
    EXPECT_EQ(Slurp(dir / "grafico.svg"), "an earlier svg");
    EXPECT_FALSE(std::filesystem::exists(dir / ".grafico.png.tmp"));
    EXPECT_FALSE(std::filesystem::exists(dir / ".grafico.svg.tmp"));
  }
}

TEST(Grafico, UsageErrorsAndHelp) {
  TempDir dir;
  WriteBatch(dir, 3, 2);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-q"}, {"-o"}, {"riassunto.0", "riassunto.1"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Output r = Grafico(dir, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Usage: grafico"), std::string::npos) << r.err;
  }
  Output h = Grafico(dir, {"-h"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out.rfind("Usage: grafico", 0), 0u) << h.out;
  EXPECT_FALSE(std::filesystem::exists(dir / "grafico.png"));
}

const char* const kPages[] = {"progetto.1", "esecutore.1", "grafico.1", "media.1",
                              "campagna.1"};

std::string Page(const char* name) { return std::string(SOURCE_DIR) + "/man/" + name; }

TEST(ManPages, RenderWithoutWarnings) {
  TempDir dir;
  for (const char* name : kPages) {
    SCOPED_TRACE(name);
    Output man = RunCommand(
        {"env", "LC_ALL=C.UTF-8", "MANWIDTH=80", "man", "-l", "--warnings", Page(name)},
        dir.path().string());
    EXPECT_EQ(man.status, 0);
    EXPECT_EQ(man.err, "");
    EXPECT_NE(man.out.find("EXIT STATUS"), std::string::npos);
    Output groff =
        RunCommand({"groff", "-man", "-ww", "-z", Page(name)}, dir.path().string());
    EXPECT_EQ(groff.status, 0);
    EXPECT_EQ(groff.err, "");
    const std::string source = Slurp(Page(name));
    for (const char* section :
         {"SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "EXIT STATUS", "EXAMPLES"}) {
      EXPECT_NE(source.find(std::string("\n.SH ") + section + "\n"), std::string::npos)
          << section;
    }
    for (unsigned char ch : source)
      ASSERT_LT(ch, 0x80) << "accented letters need roff escapes";
  }
}

TEST(ManPages, SimulatorPageListsEveryOption) {
  TempDir dir;
  Output man = RunCommand(
      {"env", "LC_ALL=C.UTF-8", "MANWIDTH=80", "man", "-l", Page("progetto.1")},
      dir.path().string());
  ASSERT_EQ(man.status, 0);
  for (const char* option : {"-p", "-n", "-r", "-rh", "-rl", "-f", "-v", "-h", "-t", "-a",
                             "-func", "-x", "-s"}) {
    SCOPED_TRACE(option);
    // An option's entry starts its own line at the list's indent.
    const std::string entry = std::string("\n       ") + option;
    EXPECT_TRUE(man.out.find(entry + " ") != std::string::npos ||
                man.out.find(entry + "\n") != std::string::npos);
  }
}

}  // namespace
