#include "campagna/reports.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <unordered_map>

#include "base/atomicfile.h"
#include "base/safefile.h"
#include "base/subprocess.h"
#include "campagna/compare.h"
#include "campagna/error.h"
#include "campagna/formats.h"
#include "campagna/precision.h"
#include "campagna/rundir.h"
#include "campagna/schemes.h"
#include "simulator/errore.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDecimals = 6;

// The largest picture gnuplot may leave, and how long it may take.
constexpr uint64_t kMaxPictureBytes = uint64_t{256} << 20;
constexpr std::chrono::minutes kGnuplotTimeLimit{10};

// A table printed in aligned columns: the first left-aligned, the others
// right-aligned, two blanks between.
class Table {
 public:
  explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  void Write(std::FILE* out) const {
    std::vector<size_t> widths;
    for (const auto& row : rows_) {
      widths.resize(std::max(widths.size(), row.size()), 0);
      for (size_t i = 0; i < row.size(); ++i)
        widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto& row : rows_) {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) {
        const std::string pad(widths[i] - row[i].size(), ' ');
        if (i > 0) line += "  ";
        line += i == 0 ? row[i] + (i + 1 < row.size() ? pad : "") : pad + row[i];
      }
      std::fprintf(out, "%s\n", line.c_str());
    }
  }

 private:
  std::vector<std::vector<std::string>> rows_;
};

std::string Number(int64_t value) { return std::to_string(value); }

std::string Optional(const std::optional<int64_t>& value) {
  return value ? std::to_string(*value) : std::string();
}

std::string OptionalSmall(const std::optional<int>& value) {
  return value ? std::to_string(*value) : std::string();
}

// The configuration columns of both exports.
constexpr char kConfigurationColumns[] =
    "configuration,options,n,rh,rl,t,f,p,a,xmin,xmax";

std::string ConfigurationFields(const StoredConfiguration& c) {
  const Configuration& s = c.settings;
  return Format("%lld,%s,%d,%d,%d,%d,%d,%d,%s,%d,%d", static_cast<long long>(c.id),
                CsvField(c.options).c_str(), s.n, s.rh, s.rl, s.t, s.f, s.p,
                SchemesWord(s.a), s.xmin, s.xmax);
}

// The export's columns of each scheme's counts: "hsd,hsd_balanced,..." with
// `suffix` after each name.
std::string SchemeColumns(const char* suffix) {
  std::string columns;
  for (const RunScheme& scheme : kRunSchemes) {
    if (!columns.empty()) columns += ',';
    columns +=
        std::string(scheme.column) + suffix + "," + scheme.column + "_balanced" + suffix;
  }
  return columns;
}

// A folder under $TMPDIR (or /tmp), removed with its content.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string error;
    path_ = MakeTemporaryDirectory("campagna", &error);
    if (path_.empty()) {
      throw CampaignError("impossibile creare una cartella temporanea: " + error);
    }
  }
  ~TemporaryFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A string for a gnuplot script: single quotes, doubled inside.
std::string GnuplotQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  return quoted + "'";
}

bool PowerOfTwo(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

// Puts a finished picture in its place through the atomic writer: a full
// disk or a kill leaves the picture that was there, never a cut one.
void Place(const fs::path& from, const std::string& to) {
  SafeFile in;
  std::string picture;
  std::string error;
  if (!in.Open(from.string(), kMaxPictureBytes, &error) || !in.ReadAll(&picture)) {
    throw CampaignError(Format("gnuplot non ha scritto un'immagine leggibile: %s",
                               error.empty() ? "read error" : error.c_str()));
  }
  if (!WriteFileAtomically(to, picture, &error)) {
    throw CampaignError(
        Format("impossibile scrivere il file %s: %s", to.c_str(), error.c_str()));
  }
}

}  // namespace

void TotalSums::Add(int64_t value) {
  ++runs;
  if (__builtin_add_overflow(sum, value, &sum)) sum = value < 0 ? INT64_MIN : INT64_MAX;
  squares = AddSquare(squares, value);
}

std::string TotalSums::MeanText() const {
  return runs == 0 ? "-" : TruncatedMean(sum, runs, kDecimals);
}

std::string TotalSums::DeviationText() const {
  return runs == 0 ? "-" : Format("%.*f", kDecimals, SampleDeviation(sum, squares, runs));
}

std::string TotalSums::HalfWidthText() const {
  return runs == 0 ? "-" : Format("%.*f", kDecimals, HalfWidth());
}

double TotalSums::Mean() const {
  return runs == 0 ? 0 : static_cast<double>(sum) / static_cast<double>(runs);
}

double TotalSums::HalfWidth() const {
  return runs == 0 ? 0 : HalfWidthFactor95(runs) * SampleDeviation(sum, squares, runs);
}

Status Summarise(Store& store, std::vector<ConfigurationSummary>* summarised) {
  std::vector<ConfigurationSummary>& summaries = *summarised;
  summaries.clear();
  std::unordered_map<int64_t, size_t> index;
  std::vector<StoredConfiguration> configurations;
  if (Status s = store.Configurations(&configurations); !s.ok()) return s;
  for (StoredConfiguration& c : configurations) {
    index[c.id] = summaries.size();
    summaries.push_back({std::move(c), 0, 0, {}});
  }
  return store.ForEachRun([&](const StoredRun& run) {
    const auto found = index.find(run.configuration);
    if (found == index.end()) {
      return Status::Failure(Format(
          "the database %s is not sound: the run of configuration %lld with seed %ld has "
          "no configuration (campagna check %s tells more)",
          store.path().c_str(), static_cast<long long>(run.configuration),
          static_cast<long>(run.seed), store.path().c_str()));
    }
    ConfigurationSummary& s = summaries[found->second];
    if (!run.ok) {
      ++s.failed;
      return Status();
    }
    ++s.ok;
    for (size_t k = 0; k < std::size(kRunSchemes); ++k) {
      const RunScheme& scheme = kRunSchemes[k];
      if (run.totals.*scheme.total) s.totals[2 * k].Add(*(run.totals.*scheme.total));
      // The balanced count: the sum of the per-round messages with
      // balancing, which totale.dat's balanced line adds to the total.
      if (run.totals.*scheme.total && run.totals.*scheme.balanced_total) {
        s.totals[2 * k + 1].Add(*(run.totals.*scheme.balanced_total) -
                                *(run.totals.*scheme.total));
      }
    }
    return Status();
  });
}

std::vector<ConfigurationSummary> Summarise(Store& store) {
  std::vector<ConfigurationSummary> summaries;
  ThrowIfFailed(Summarise(store, &summaries));
  return summaries;
}

Status RequireSound(Store& store) {
  std::vector<std::string> found;
  if (Status s = store.Inconsistencies(false, 1, &found); !s.ok()) return s;
  if (!found.empty()) {
    return Status::Failure(Format(
        "the database %s is not sound (edited by hand?): %s; campagna check %s lists "
        "what is wrong",
        store.path().c_str(), found[0].c_str(), store.path().c_str()));
  }
  return Status();
}

Status WriteCheck(Store& store, std::FILE* out, bool* sound) {
  constexpr size_t kMost = 100;
  std::vector<std::string> found;
  if (Status s = store.Inconsistencies(true, kMost, &found); !s.ok()) return s;
  for (const std::string& line : found) std::fprintf(out, "%s\n", line.c_str());
  if (found.empty()) {
    std::fprintf(
        out,
        "%s is sound: SQLite's integrity check, foreign keys, every total the sum "
        "of its rounds, every run's configuration present\n",
        store.path().c_str());
  } else if (found.size() == kMost) {
    std::fprintf(out, "(only the first %zu are listed)\n", kMost);
  }
  *sound = found.empty();
  return Status();
}

namespace {

// A precision as status shows it: three significant digits, as summary's
// table does, "-" when there is none (below two runs).
std::string PrecisionText(double precision) {
  return std::isfinite(precision) ? Format("%.3g", precision) : "-";
}

}  // namespace

Status WriteStatus(Store& store, double precision, std::FILE* out) {
  std::vector<std::string> header = {"configuration", "requested", "ok",
                                     "failed",        "missing",   "precision"};
  if (precision > 0) header.push_back("met");
  Table table(std::move(header));
  std::unordered_map<int64_t, ConfigurationPrecision> reached;
  std::vector<ConfigurationRuns> configurations;
  if (Status s = CollectRuns(store, &configurations); !s.ok()) return s;
  for (const ConfigurationRuns& c : configurations) {
    reached[c.configuration.id] = PrecisionOf(c, precision);
  }
  ConfigurationCounts all;
  int64_t met = 0;
  double worst = 0;  // the campaign's precision: its least precise configuration's
  std::vector<ConfigurationCounts> counts;
  if (Status s = store.Counts(&counts); !s.ok()) return s;
  std::unordered_map<int64_t, std::string> options;
  for (const ConfigurationCounts& c : counts) {
    const ConfigurationPrecision& p = reached.at(c.id);
    std::vector<std::string> row = {c.options,         Number(c.requested),
                                    Number(c.ok),      Number(c.failed),
                                    Number(c.missing), PrecisionText(p.reached)};
    if (precision > 0) row.push_back(p.met ? "yes" : "no");
    table.Add(std::move(row));
    all.requested += c.requested;
    all.ok += c.ok;
    all.failed += c.failed;
    all.missing += c.missing;
    met += p.met;
    worst = std::max(worst, p.reached);
    options[c.id] = c.options;
  }
  std::vector<std::string> total = {
      Format("total (%zu %s)", counts.size(),
             counts.size() == 1 ? "configuration" : "configurations"),
      Number(all.requested),
      Number(all.ok),
      Number(all.failed),
      Number(all.missing),
      PrecisionText(worst)};
  if (precision > 0) total.push_back(Number(met));
  table.Add(std::move(total));
  table.Write(out);
  std::vector<std::string> digests;
  if (Status s = store.Digests(&digests); !s.ok()) return s;
  for (const std::string& digest : digests) {
    std::fprintf(out, "simulator: SHA-256 %s\n", digest.c_str());
  }
  if (all.failed == 0) return Status();
  std::fputs("failed runs:\n", out);
  return store.ForEachRun([&](const StoredRun& run) {
    if (!run.ok) {
      std::fprintf(out, "  %s -s %ld: %s\n", options[run.configuration].c_str(),
                   static_cast<long>(run.seed), run.reason.c_str());
    }
    return Status();
  });
}

Status WriteExport(Store& store, bool rounds, std::FILE* out, int64_t* failed_runs) {
  std::unordered_map<int64_t, std::string> fields;
  std::vector<StoredConfiguration> configurations;
  if (Status s = store.Configurations(&configurations); !s.ok()) return s;
  for (const StoredConfiguration& c : configurations) {
    fields[c.id] = ConfigurationFields(c);
  }
  int64_t& failed = *failed_runs;
  failed = 0;
  if (rounds) {
    std::fprintf(out, "%s,seed,round,revoked,%s,cover,inserted,deleted\n",
                 kConfigurationColumns, SchemeColumns("").c_str());
    Status visited = store.ForEachRound([&](int64_t configuration, int32_t seed,
                                            int64_t round, const RoundRow& r) {
      std::string counts;
      for (const RunScheme& scheme : kRunSchemes) {
        counts += Optional(r.*scheme.count) + "," + Optional(r.*scheme.balanced) + ",";
      }
      std::fprintf(out, "%s,%ld,%lld,%lld,%s%s,%s,%s\n", fields[configuration].c_str(),
                   static_cast<long>(seed), static_cast<long long>(round),
                   static_cast<long long>(r.revoked), counts.c_str(),
                   Optional(r.cover).c_str(), Optional(r.inserted).c_str(),
                   Optional(r.deleted).c_str());
    });
    if (!visited.ok()) return visited;
    return store.ForEachRun([&](const StoredRun& run) {
      failed += !run.ok;
      return Status();
    });
  }
  std::fprintf(out, "%s,seed,status,exit_status,signal,wall_seconds,%s\n",
               kConfigurationColumns, SchemeColumns("_total").c_str());
  return store.ForEachRun([&](const StoredRun& run) {
    failed += !run.ok;
    std::string totals;
    for (const RunScheme& scheme : kRunSchemes) {
      totals += "," + Optional(run.totals.*scheme.total) + "," +
                Optional(run.totals.*scheme.balanced_total);
    }
    std::fprintf(out, "%s,%ld,%s,%s,%s,%.3f%s\n", fields[run.configuration].c_str(),
                 static_cast<long>(run.seed), run.ok ? "ok" : "failed",
                 OptionalSmall(run.exit_status).c_str(),
                 OptionalSmall(run.signal).c_str(), run.wall_seconds, totals.c_str());
    return Status();
  });
}

Status WriteExportFile(Store& store, bool rounds, const std::string& path,
                       int64_t* failed) {
  AtomicFile out(path);
  if (!out.is_open()) {
    return Status::Failure(
        Format("cannot write the file %s: %s", path.c_str(), std::strerror(errno)));
  }
  // A failure on the way leaves the file as it was: the temporary goes with
  // `out`.
  if (Status s = WriteExport(store, rounds, out.file(), failed); !s.ok()) return s;
  if (!out.Commit()) {
    return Status::Failure(
        Format("cannot write the file %s: %s", path.c_str(), std::strerror(errno)));
  }
  return Status();
}

namespace {

// The numeric setting of the x axis, by column name ("-n" as well as "n");
// "r" is rh, with *both_batches set.  Throws CampaignError (usage) for a
// name of none.
const NumericSetting& PlotAxis(const std::string& x_name, bool* both_batches) {
  std::string wanted = x_name;
  if (!wanted.empty() && wanted[0] == '-') wanted.erase(0, 1);
  *both_batches = wanted == "r";
  if (*both_batches) wanted = "rh";
  const NumericSetting* x = nullptr;
  for (const NumericSetting& s : NumericSettings()) {
    if (wanted == s.name) x = &s;
  }
  if (x == nullptr) {
    throw CampaignError(
        Format("--x vuole una delle impostazioni numeriche n, r, rh, rl, t, f, p, xmin, "
               "xmax, non \"%s\"",
               x_name.c_str()),
        kCampagnaExitUsage);
  }
  return *x;
}

// The lines in numeric order of the settings that draw them: by their
// values, then their label.
using PlotLines = std::map<std::pair<std::vector<int64_t>, std::string>,
                           std::vector<const ConfigurationSummary*>>;

// The lines: one per value of the settings that vary independently of x.
// A setting that x determines (the target that follows the users, the LKH
// batch that follows the HSD batch), or that x and the settings drawing
// lines determine, draws no lines of its own.  By label, the points of each.
PlotLines GroupIntoLines(const std::vector<const ConfigurationSummary*>& points,
                         const NumericSetting* x) {
  auto x_of = [x](const ConfigurationSummary& s) {
    return s.configuration.settings.*(x->field);
  };
  struct Setting {
    std::string name;
    std::function<std::string(const Configuration&)> value;
    std::function<int64_t(const Configuration&)> number;  // orders the lines
  };
  std::vector<Setting> others;
  for (const NumericSetting& s : NumericSettings()) {
    if (&s == x) continue;
    auto field = s.field;
    others.push_back(
        {s.name, [field](const Configuration& c) { return std::to_string(c.*field); },
         [field](const Configuration& c) { return int64_t{c.*field}; }});
  }
  others.push_back({"a",
                    [](const Configuration& c) { return std::string(SchemesWord(c.a)); },
                    [](const Configuration& c) { return static_cast<int64_t>(c.a); }});
  // In order, a setting draws lines when x and the settings taken so far do
  // not determine it.
  std::vector<const Setting*> lines_by;
  auto label_of = [&lines_by](const Configuration& c) {
    std::string label;
    for (const Setting* s : lines_by) {
      if (!label.empty()) label += ' ';
      label += s->name + "=" + s->value(c);
    }
    return label;
  };
  for (const Setting& s : others) {
    std::map<std::pair<int32_t, std::string>, std::string> seen;
    bool independent = false;
    for (const ConfigurationSummary* p : points) {
      const Configuration& c = p->configuration.settings;
      const std::string v = s.value(c);
      const auto [it, fresh] = seen.emplace(std::make_pair(x_of(*p), label_of(c)), v);
      if (!fresh && it->second != v) independent = true;
    }
    if (independent) lines_by.push_back(&s);
  }
  PlotLines lines;
  for (const ConfigurationSummary* p : points) {
    const Configuration& c = p->configuration.settings;
    std::vector<int64_t> key;
    for (const Setting* s : lines_by) key.push_back(s->number(c));
    lines[{key, label_of(c)}].push_back(p);
  }
  return lines;
}

// The settings that every point shares, as "n=4096 f=3 a=both" (joins only
// when on).
std::string FixedSettingsText(const std::vector<const ConfigurationSummary*>& points) {
  std::string text;
  if (points.empty()) return text;
  const Configuration& first = points.front()->configuration.settings;
  auto add = [&text](const std::string& name, const std::string& value) {
    if (!text.empty()) text += ' ';
    text += name + "=" + value;
  };
  for (const NumericSetting& s : NumericSettings()) {
    const bool same = std::all_of(points.begin(), points.end(), [&](const auto* p) {
      return p->configuration.settings.*(s.field) == first.*(s.field);
    });
    if (!same || ((s.name == std::string("xmin") || s.name == std::string("xmax")) &&
                  first.xmax == 0)) {
      continue;
    }
    add(s.name, std::to_string(first.*(s.field)));
  }
  const bool same_schemes = std::all_of(points.begin(), points.end(), [&](const auto* p) {
    return p->configuration.settings.a == first.a;
  });
  if (same_schemes) add("a", SchemesWord(first.a));
  return text;
}

}  // namespace

PlotData BuildPlot(const std::vector<ConfigurationSummary>& summaries,
                   const std::string& x_name) {
  bool both_batches = false;
  const NumericSetting* x = &PlotAxis(x_name, &both_batches);
  std::vector<const ConfigurationSummary*> points;
  for (const ConfigurationSummary& s : summaries) {
    if (s.ok > 0) points.push_back(&s);
  }
  auto x_of = [x](const ConfigurationSummary& s) {
    return s.configuration.settings.*(x->field);
  };
  if (both_batches) {
    for (const ConfigurationSummary* s : points) {
      if (s->configuration.settings.rh != s->configuration.settings.rl) {
        throw CampaignError(
            "--x r vuole configurazioni con lo stesso lotto per HSD e LKH: usare rh o "
            "rl");
      }
    }
  }
  std::vector<int32_t> xs;
  for (const ConfigurationSummary* s : points) xs.push_back(x_of(*s));
  std::sort(xs.begin(), xs.end());
  xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
  if (xs.size() < 2) {
    throw CampaignError(Format(
        "l'impostazione %s non varia fra le configurazioni con esecuzioni riuscite: non "
        "c'e' niente da disegnare contro di lei",
        x_name.c_str()));
  }

  PlotData plot;
  plot.x_label = both_batches ? "batch size (-r)" : x->label;
  plot.log2 = std::all_of(xs.begin(), xs.end(), PowerOfTwo);
  plot.ticks.assign(xs.begin(), xs.end());
  plot.fixed = FixedSettingsText(points);
  size_t line = 0;
  for (auto& [key, members] : GroupIntoLines(points, x)) {
    const std::string& label = key.second;
    std::stable_sort(members.begin(), members.end(),
                     [&](const ConfigurationSummary* a, const ConfigurationSummary* b) {
                       return x_of(*a) < x_of(*b);
                     });
    for (size_t total = 0; total < 2 * std::size(kRunSchemes); ++total) {
      PlotSeries series;
      series.line = line;
      series.total = total;
      const std::string scheme = kRunSchemes[total / 2].name;
      series.title = label.empty() ? scheme : scheme + " " + label;
      for (const ConfigurationSummary* m : members) {
        const TotalSums& t = m->totals[total];
        if (t.runs > 0)
          series.points.push_back({double(x_of(*m)), t.Mean(), t.HalfWidth()});
      }
      if (!series.points.empty()) plot.series.push_back(std::move(series));
    }
    ++line;
  }
  return plot;
}

void DrawPlot(const PlotData& plot, const std::string& name) {
  TemporaryFolder folder;
  const fs::path data = folder.path() / "dati";
  {
    // Block k of the data file (gnuplot's index k) holds series k: "x mean
    // half-width" per point.
    std::ofstream data_file(data);
    for (const PlotSeries& s : plot.series) {
      for (const auto& [x, mean, half_width] : s.points) {
        data_file << Format("%.0f %.6f %.6f\n", x, mean, half_width);
      }
      data_file << "\n\n";
    }
    if (!data_file) throw CampaignError("impossibile scrivere i dati del grafico");
  }

  // Bands for the intervals, which error bars of a few units on values of
  // thousands would hide; a logarithmic y axis when the means span decades.
  double low = 0;
  double high = 0;
  for (const PlotSeries& s : plot.series) {
    for (const auto& [x, mean, half_width] : s.points) {
      if (mean > 0 && (low == 0 || mean < low)) low = mean;
      high = std::max(high, mean);
    }
  }
  std::string body;
  body += "set grid\nset key outside right top vertical noenhanced\n";
  body += low > 0 && high / low > 100 ? "set logscale y\n" : "set yrange [0:*]\n";
  body += "set offsets graph 0.02, graph 0.02, graph 0.05, 0\n";
  if (plot.log2) body += "set logscale x 2\n";
  // Ticks at the values swept: integer options get no fractional ticks.
  std::string ticks;
  for (double x : plot.ticks) ticks += (ticks.empty() ? "" : ", ") + Format("%.0f", x);
  if (!ticks.empty()) body += "set xtics (" + ticks + ")\n";
  body += "set xlabel " + GnuplotQuote(plot.x_label) + " noenhanced\n";
  body += "set ylabel 're-keying messages per run (mean)'\n";
  std::string title =
      "HSD and LKH: re-keying messages per run, mean and 95% confidence interval";
  if (!plot.fixed.empty()) title += " (" + plot.fixed + ")";
  body += "set multiplot layout 2,1 title " + GnuplotQuote(title) + " noenhanced\n";
  for (size_t balanced = 0; balanced < 2; ++balanced) {
    body += balanced == 0 ? "set title 'without balancing'\n"
                          : "set title 'balanced count (the messages with balancing)'\n";
    std::string command;
    for (size_t k = 0; k < plot.series.size(); ++k) {
      const PlotSeries& s = plot.series[k];
      if (s.total % 2 != balanced) continue;
      const bool hsd = s.total < 2;
      if (!command.empty()) command += ", \\\n  ";
      // One colour per line, shared by its two schemes; HSD solid with
      // discs, LKH dashed with squares.
      const std::string file = GnuplotQuote(data.string());
      command += Format(
          "%s index %zu using 1:($2-$3):($2+$3) with filledcurves linecolor %zu "
          "fillstyle transparent solid 0.15 noborder notitle, \\\n  "
          "%s index %zu using 1:2 with linespoints linecolor %zu dashtype %d "
          "pointtype %d pointsize 0.7 title %s",
          file.c_str(), k, s.line + 1, file.c_str(), k, s.line + 1, hsd ? 1 : 2,
          hsd ? 7 : 5, GnuplotQuote(s.title).c_str());
    }
    body += "plot " + command + "\n";
  }
  body += "unset multiplot\n";

  const fs::path png = folder.path() / "grafico.png";
  const fs::path svg = folder.path() / "grafico.svg";
  const fs::path pdf = folder.path() / "grafico.pdf";
  const fs::path script = folder.path() / "grafico.gp";
  {
    std::ofstream gp(script);
    gp << "set terminal pngcairo size 1200,900 noenhanced font 'sans,10'\n"
       << "set output " << GnuplotQuote(png.string()) << "\n"
       << body << "unset output\n"
       << "set terminal svg size 1200,900 noenhanced font 'sans,10' background rgb "
          "'white'\n"
       << "set output " << GnuplotQuote(svg.string()) << "\n"
       << body << "unset output\n"
       << "set terminal pdfcairo size 8in,6in noenhanced font 'sans,8'\n"
       << "set output " << GnuplotQuote(pdf.string()) << "\n"
       << body << "unset output\n";
    if (!gp) throw CampaignError("impossibile scrivere lo script del grafico");
  }

  SubprocessCommand command;
  command.argv = {"gnuplot", script.string()};
  command.search_path = true;
  command.time_limit = kGnuplotTimeLimit;
  std::string error;
  constexpr char kMissing[] =
      "gnuplot non trovato: installare il pacchetto gnuplot-nox (scripts/deps lo fa)";
  SubprocessEnd end;
  if (!RunSubprocess(command, &end, &error)) throw CampaignError(kMissing);
  if (end.timed_out) throw CampaignError("gnuplot did not finish the plot in time");
  if (end.exit_status != 0 || !fs::exists(png) || !fs::exists(svg) || !fs::exists(pdf)) {
    throw CampaignError("gnuplot non e' riuscito a disegnare il grafico: " + end.output);
  }
  Place(png, name + ".png");
  Place(svg, name + ".svg");
  Place(pdf, name + ".pdf");
}

void Plot(Store& store, const std::string& x, const std::string& name) {
  DrawPlot(BuildPlot(Summarise(store), x), name);
}
