#include "campagna/plot.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/atomicfile.h"
#include "base/decimal.h"
#include "base/safefile.h"
#include "base/subprocess.h"
#include "campagna/compare.h"
#include "campagna/intervals.h"
#include "campagna/rundir.h"
#include "campagna/schemes.h"
#include "simulator/errore.h"

namespace {

namespace fs = std::filesystem;

// The largest picture gnuplot may leave, and how long it may take.
constexpr uint64_t kMaxPictureBytes = uint64_t{256} << 20;
constexpr std::chrono::minutes kGnuplotTimeLimit{10};

// More lines than this in one panel are hard to tell apart.
constexpr size_t kMostLinesToRead = 12;

// ---------------------------------------------------------------------------
// The settings a plot selects, splits and draws along.

// A setting of a configuration: its column name, its meaning for axes and
// panel titles, a number that orders its values, and its text.
struct Setting {
  std::string name;
  std::string label;
  std::function<int64_t(const Configuration&)> key;
  std::function<std::string(const Configuration&)> text;
};

// The settings in the order that labels lines: the numeric ones, then -a.
const std::vector<Setting>& Settings() {
  static const std::vector<Setting> kSettings = [] {
    std::vector<Setting> settings;
    for (const NumericSetting& s : NumericSettings()) {
      auto field = s.field;
      settings.push_back(
          {s.name, s.label, [field](const Configuration& c) { return int64_t{c.*field}; },
           [field](const Configuration& c) { return std::to_string(c.*field); }});
    }
    settings.push_back(
        {"a", "schemes (-a)",
         [](const Configuration& c) { return static_cast<int64_t>(c.a); },
         [](const Configuration& c) { return std::string(SchemesWord(c.a)); }});
    return settings;
  }();
  return kSettings;
}

const Setting& SettingNamed(const std::string& name) {
  for (const Setting& s : Settings()) {
    if (s.name == name) return s;
  }
  throw std::logic_error("no setting " + name);
}

// An option as --x, --where and --panel name it: a setting, or r for both
// batches (which must then be equal).
struct Option {
  std::string name;
  std::string label;
  std::vector<const Setting*> fields;  // rh and rl for r
  int64_t Key(const Configuration& c) const { return fields.front()->key(c); }
  std::string Text(const Configuration& c) const { return fields.front()->text(c); }
  bool Matches(const Configuration& c, int64_t value) const {
    return std::all_of(fields.begin(), fields.end(),
                       [&](const Setting* s) { return s->key(c) == value; });
  }
};

constexpr char kOptionNames[] = "n, r, rh, rl, t, f, p, a, xmin, xmax";
constexpr char kAxisNames[] = "n, r, rh, rl, t, f, p, xmin, xmax";

// The option `given` names ("-f" as well as "f"), or nullopt.
std::optional<Option> OptionNamed(const std::string& given) {
  const std::string name = !given.empty() && given[0] == '-' ? given.substr(1) : given;
  if (name == "r") {
    return Option{"r", "batch size (-r)", {&SettingNamed("rh"), &SettingNamed("rl")}};
  }
  for (const Setting& s : Settings()) {
    if (s.name == name) return Option{s.name, s.label, {&s}};
  }
  return std::nullopt;
}

// Refuses (status 1) r over configurations whose batches differ.
Status RequireEqualBatches(const Option& option, const char* flag,
                           const std::vector<const ConfigurationRuns*>& drawn) {
  if (option.name != "r") return Status();
  for (const ConfigurationRuns* c : drawn) {
    if (c->configuration.settings.rh != c->configuration.settings.rl) {
      return Status::Failure(
          Format("%s r needs configurations whose HSD and LKH batches are "
                 "equal: use rh or rl",
                 flag));
    }
  }
  return Status();
}

// "2, 3 or 4": the values of `option` among `drawn`, in numeric order.
std::string ValuesText(const Option& option,
                       const std::vector<const ConfigurationRuns*>& drawn) {
  std::map<int64_t, std::string> values;
  for (const ConfigurationRuns* c : drawn) {
    values.emplace(option.Key(c->configuration.settings),
                   option.Text(c->configuration.settings));
  }
  std::string text;
  size_t i = 0;
  for (const auto& [key, value] : values) {
    if (i > 0) text += i + 1 == values.size() ? " or " : ", ";
    text += value;
    ++i;
  }
  return text;
}

// ---------------------------------------------------------------------------
// --where

struct Filter {
  std::string given;  // as on the command line
  Option option;
  std::vector<int64_t> values;
};

// The filter of --where `given`, or a usage failure naming what is wrong.
Status ParseWhere(const std::string& given, Filter* filter) {
  const size_t equals = given.find('=');
  if (equals == std::string::npos || equals == 0 || equals + 1 == given.size()) {
    return Status::Usage(
        Format("--where wants OPTION=VALUE, such as f=3 or n=1024,4096, not "
               "\"%s\"",
               given.c_str()));
  }
  const std::string name = given.substr(0, equals);
  const std::string list = given.substr(equals + 1);
  std::optional<Option> option = OptionNamed(name);
  if (!option) {
    return Status::Usage(
        Format("--where %s: \"%s\" is not a setting; the settings are %s", given.c_str(),
               name.c_str(), kOptionNames));
  }
  *filter = Filter{given, *option, {}};
  size_t start = 0;
  while (true) {
    const size_t comma = list.find(',', start);
    const std::string item = list.substr(start, comma - start);
    if (item.empty()) {
      return Status::Usage(
          Format("--where %s: the list has an empty element", given.c_str()));
    }
    int64_t value = 0;
    if (option->name == "a") {
      const std::optional<Schemes> schemes = SchemesOfWord(item);
      if (!schemes) {
        return Status::Usage(Format("--where %s: a takes hsd, lkh or both, not \"%s\"",
                                    given.c_str(), item.c_str()));
      }
      value = static_cast<int64_t>(*schemes);
    } else if (ParseDecimal(item, INT32_MIN, INT32_MAX, &value) != DecimalParse::kOk) {
      return Status::Usage(Format("--where %s: \"%s\" is not a decimal number of 32 bits",
                                  given.c_str(), item.c_str()));
    }
    filter->values.push_back(value);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return Status();
}

// Leaves in *drawn the configurations that every filter keeps.  Fails
// (usage) when a --where is malformed, a value of a filter matches none of
// *drawn, or all of them together keep nothing.
Status ApplyWhere(const std::vector<std::string>& where,
                  std::vector<const ConfigurationRuns*>* drawn) {
  std::vector<Filter> filters(where.size());
  for (size_t i = 0; i < where.size(); ++i) {
    if (Status s = ParseWhere(where[i], &filters[i]); !s.ok()) return s;
  }
  for (const Filter& f : filters) {
    for (int64_t value : f.values) {
      const bool any = std::any_of(drawn->begin(), drawn->end(), [&](const auto* c) {
        return f.option.Matches(c->configuration.settings, value);
      });
      if (!any) {
        return Status::Usage(
            Format("--where %s matches no configuration with successful "
                   "runs (%s is %s here)",
                   f.given.c_str(), f.option.name.c_str(),
                   ValuesText(f.option, *drawn).c_str()));
      }
    }
  }
  std::vector<const ConfigurationRuns*> kept;
  for (const ConfigurationRuns* c : *drawn) {
    const bool keep = std::all_of(filters.begin(), filters.end(), [&](const Filter& f) {
      return std::any_of(f.values.begin(), f.values.end(), [&](int64_t v) {
        return f.option.Matches(c->configuration.settings, v);
      });
    });
    if (keep) kept.push_back(c);
  }
  if (kept.empty()) {
    std::string all;
    for (const std::string& given : where) all += " --where " + given;
    return Status::Usage(
        Format("no configuration with successful runs matches%s together", all.c_str()));
  }
  *drawn = std::move(kept);
  return Status();
}

// ---------------------------------------------------------------------------
// Lines and their colours.

// Qualitative colours for lines of one setting (Tableau 10).
constexpr const char* kDistinct[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728",
                                     "#9467bd", "#8c564b", "#e377c2", "#7f7f7f",
                                     "#bcbd22", "#17becf"};
// Families of shades, dark to light, for lines of two or more settings: a
// hue per value of the first, a shade per value of the others (ColorBrewer's
// sequential blues, oranges, greens, purples, reds and greys, their four
// darker classes, light enough apart on white).
constexpr const char* kFamilies[][4] = {
    {"#08519c", "#3182bd", "#6baed6", "#9ecae1"},
    {"#a63603", "#e6550d", "#fd8d3c", "#fdae6b"},
    {"#006d2c", "#31a354", "#74c476", "#a1d99b"},
    {"#54278f", "#756bb1", "#9e9ac8", "#bcbddc"},
    {"#a50f15", "#de2d26", "#fb6a4a", "#fc9272"},
    {"#252525", "#636363", "#969696", "#bdbdbd"},
};
// The shades a family of 1 to 4 lines takes.
constexpr size_t kShades[4][4] = {{0}, {0, 2}, {0, 1, 2}, {0, 1, 2, 3}};
// Past ten lines of one setting, Tableau 10's light partners.
constexpr const char* kLight[] = {"#aec7e8", "#ffbb78", "#98df8a", "#ff9896", "#c5b0d5",
                                  "#c49c94", "#f7b6d2", "#c7c7c7", "#dbdb8d", "#9edae5"};

// The colour of hue h, saturation s and value v (each from 0 to 1).
std::string Hsv(double h, double s, double v) {
  const double c = v * s;
  const double hh = std::fmod(h * 6, 6);
  const double x = c * (1 - std::fabs(std::fmod(hh, 2) - 1));
  double r = 0, g = 0, b = 0;
  if (hh < 1)
    r = c, g = x;
  else if (hh < 2)
    r = x, g = c;
  else if (hh < 3)
    g = c, b = x;
  else if (hh < 4)
    g = x, b = c;
  else if (hh < 5)
    r = x, b = c;
  else
    r = c, b = x;
  const double m = v - c;
  auto byte = [m](double u) { return static_cast<int>(std::lround((u + m) * 255)); };
  return Format("#%02x%02x%02x", byte(r), byte(g), byte(b));
}

// The colour of each line of `keys` (the values of the settings that tell
// the lines apart, in order): a family of shades per value of the first
// setting when there are two settings or more, and few enough values;
// distinct colours otherwise, hues a golden angle apart past twenty lines.
std::vector<std::string> LineColours(const std::vector<std::vector<int64_t>>& keys) {
  std::map<int64_t, std::vector<size_t>> families;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].size() >= 2) families[keys[i][0]].push_back(i);
  }
  size_t widest = 0;
  for (const auto& [value, members] : families) widest = std::max(widest, members.size());
  std::vector<std::string> colours(keys.size());
  if (families.size() >= 2 && families.size() <= std::size(kFamilies) && widest >= 2 &&
      widest <= 4 && !keys.empty() && keys[0].size() >= 2) {
    size_t family = 0;
    for (const auto& [value, members] : families) {
      for (size_t j = 0; j < members.size(); ++j) {
        colours[members[j]] = kFamilies[family][kShades[members.size() - 1][j]];
      }
      ++family;
    }
    return colours;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys.size() <= 2 * std::size(kDistinct)) {
      colours[i] =
          i < std::size(kDistinct) ? kDistinct[i] : kLight[i - std::size(kDistinct)];
    } else {
      // Hues a golden angle apart: neighbours in the legend far apart.
      colours[i] = Hsv(std::fmod(static_cast<double>(i) * 0.6180339887, 1.0), 0.85,
                       i % 3 == 2 ? 0.55 : 0.8);
    }
  }
  return colours;
}

// The configurations drawn, each with its line, panel and x.
struct Placed {
  const ConfigurationRuns* runs;
  size_t line = 0;
  size_t panel = 0;
  int64_t x = 0;
};

struct Layout {
  std::vector<Placed> placed;
  std::vector<PlotLine> lines;
  std::vector<std::string> panel_titles;  // one empty title without --panel
};

// Places `drawn` into lines and panels.  A setting tells lines apart when
// it is not x, nor the panel's option, and x, the panel's value and the
// settings taken before it do not determine it (the target that follows the
// users draws no lines of its own).
Layout PlaceConfigurations(const std::vector<const ConfigurationRuns*>& drawn,
                           const Option* x, const Option* panel) {
  auto excluded = [&](const Setting& s) {
    for (const Option* o : {x, panel}) {
      if (o != nullptr &&
          std::find(o->fields.begin(), o->fields.end(), &s) != o->fields.end())
        return true;
    }
    return false;
  };
  auto context = [&](const Configuration& c, const std::vector<const Setting*>& taken) {
    std::vector<int64_t> key = {x ? x->Key(c) : 0, panel ? panel->Key(c) : 0};
    for (const Setting* s : taken) key.push_back(s->key(c));
    return key;
  };
  std::vector<const Setting*> lines_by;
  for (const Setting& s : Settings()) {
    if (excluded(s)) continue;
    std::map<std::vector<int64_t>, int64_t> seen;
    bool independent = false;
    for (const ConfigurationRuns* r : drawn) {
      const Configuration& c = r->configuration.settings;
      const auto [at, fresh] = seen.emplace(context(c, lines_by), s.key(c));
      if (!fresh && at->second != s.key(c)) independent = true;
    }
    if (independent) lines_by.push_back(&s);
  }

  // Batches that are equal in every configuration are named as -r names
  // them.
  const bool equal_batches = std::all_of(drawn.begin(), drawn.end(), [](const auto* r) {
    return r->configuration.settings.rh == r->configuration.settings.rl;
  });
  Layout layout;
  std::map<std::vector<int64_t>, std::string> lines;
  std::map<int64_t, std::string> panels;
  for (const ConfigurationRuns* r : drawn) {
    const Configuration& c = r->configuration.settings;
    std::vector<int64_t> key;
    std::string label;
    for (const Setting* s : lines_by) {
      key.push_back(s->key(c));
      const std::string name = equal_batches && s->name == "rh" ? "r" : s->name;
      label += (label.empty() ? "" : " ") + name + "=" + s->text(c);
    }
    lines.emplace(key, label);
    if (panel) panels.emplace(panel->Key(c), panel->label + " = " + panel->Text(c));
  }
  std::vector<std::vector<int64_t>> keys;
  for (const auto& [key, label] : lines) keys.push_back(key);
  const std::vector<std::string> colours = LineColours(keys);
  for (size_t i = 0; i < keys.size(); ++i)
    layout.lines.push_back({lines[keys[i]], colours[i]});
  if (panel) {
    for (const auto& [key, title] : panels) layout.panel_titles.push_back(title);
  } else {
    layout.panel_titles.push_back("");
  }
  for (const ConfigurationRuns* r : drawn) {
    const Configuration& c = r->configuration.settings;
    Placed p{r};
    std::vector<int64_t> key;
    for (const Setting* s : lines_by) key.push_back(s->key(c));
    p.line = static_cast<size_t>(
        std::distance(keys.begin(), std::find(keys.begin(), keys.end(), key)));
    p.panel = panel ? static_cast<size_t>(
                          std::distance(panels.begin(), panels.find(panel->Key(c))))
                    : 0;
    p.x = x ? x->Key(c) : 0;
    layout.placed.push_back(p);
  }
  std::stable_sort(layout.placed.begin(), layout.placed.end(),
                   [](const Placed& a, const Placed& b) { return a.x < b.x; });
  return layout;
}

// The settings that every configuration drawn shares, as "n=4096 r=16 p=1
// a=both" (the batches as r when equal, joins only when on), then how many
// runs each has.
std::string FixedText(const std::vector<const ConfigurationRuns*>& drawn) {
  std::string text;
  const Configuration& first = drawn.front()->configuration.settings;
  auto same = [&](const Setting& s) {
    return std::all_of(drawn.begin(), drawn.end(), [&](const ConfigurationRuns* c) {
      return s.key(c->configuration.settings) == s.key(first);
    });
  };
  const bool batches =
      same(SettingNamed("rh")) && same(SettingNamed("rl")) && first.rh == first.rl;
  for (const Setting& s : Settings()) {
    if (!same(s)) continue;
    if ((s.name == "xmin" || s.name == "xmax") && first.xmax == 0) continue;
    std::string name = s.name;
    if (batches && s.name == "rl") continue;
    if (batches && s.name == "rh") name = "r";
    text += (text.empty() ? "" : " ") + name + "=" + s.text(first);
  }
  size_t least = SIZE_MAX;
  size_t most = 0;
  for (const ConfigurationRuns* c : drawn) {
    least = std::min(least, c->runs.size());
    most = std::max(most, c->runs.size());
  }
  const std::string runs =
      least == most ? Format("%zu run%s per configuration", least, least == 1 ? "" : "s")
                    : Format("%zu to %zu runs per configuration", least, most);
  return text.empty() ? runs : text + ", " + runs;
}

// ---------------------------------------------------------------------------
// The figures.

enum class Figure {
  kTotal,
  kBalanced,
  kRatio,
  kDifference,
  kMessages,
  kRoundRatio,
  kCover
};

// What a figure is called on the command line and what it says: its --y
// word (`per_round`: with --rounds), title, y axis, the legend's name of a
// figure of one series per line, and the reference line (1 for a ratio, 0
// for a difference).  The first row of each kind is the one with no --y.
// The legend says that a band is the 95% confidence interval of the mean.
// The ratio and the difference are those of kComparedSchemes ("HSD/LKH"),
// the cover that of CoverScheme() ("HSD").
struct FigureRow {
  Figure figure;
  bool per_round;
  const char* word;
  std::string title;
  std::string y_label;
  std::string single;
  std::optional<double> reference;
};
const std::vector<FigureRow>& Figures() {
  static const std::vector<FigureRow> kFigures = [] {
    const std::string ratio = RatioName();
    const std::string difference = DifferenceName();
    const std::string cover = kRunSchemes[CoverScheme()].name;
    return std::vector<FigureRow>{
        {Figure::kTotal, false, "total", "Re-keying messages per run, without balancing",
         "messages per run (mean)", "", std::nullopt},
        {Figure::kBalanced, false, "balanced",
         "Balanced count per run (the messages with balancing)",
         "balanced count per run (mean)", "", std::nullopt},
        {Figure::kRatio, false, "ratio",
         ratio + ": the per-run ratio of the messages without balancing",
         ratio + " per run (mean)", ratio, 1},
        {Figure::kDifference, false, "difference",
         difference + ": the per-run difference of the messages without balancing",
         difference + " per run (mean)", difference, 0},
        {Figure::kMessages, true, "messages",
         "Re-keying messages per round, without balancing: mean over the runs",
         "messages in the round (mean)", "", std::nullopt},
        {Figure::kRoundRatio, true, "ratio",
         ratio + " per round, the ratio of the round's messages: mean over the runs",
         ratio + " in the round (mean)", ratio, 1},
        {Figure::kCover, true, "cover",
         cover + "'s cover per round, the subsets of the new cover: mean over the runs",
         "subsets in the cover (mean)", cover + " cover", std::nullopt},
    };
  }();
  return kFigures;
}

// The figure --y names, or a usage failure.
Status FigureOf(const PlotRequest& request, const FigureRow** figure) {
  for (const FigureRow& row : Figures()) {
    if (row.per_round == request.rounds && (request.y.empty() || request.y == row.word)) {
      *figure = &row;
      return Status();
    }
  }
  if (request.rounds) {
    return Status::Usage("--y with --rounds takes messages, ratio or cover, not \"" +
                         request.y + "\"");
  }
  return Status::Usage(
      "--y takes total, balanced, ratio or difference (with --rounds: "
      "messages, ratio or cover), not \"" +
      request.y + "\"");
}

// The title, the axes' names, the single series' name and the reference line
// of `figure`.
void DescribeFigure(const FigureRow& figure, PlotData* plot) {
  plot->title = figure.title;
  plot->y_label = figure.y_label;
  plot->single = figure.single;
  plot->reference = figure.reference;
  if (figure.per_round) plot->x_label = "users revoked so far";
}

void AddPoint(PlotSeries* series, double x, const Interval& interval) {
  if (interval.n > 0) series->points.push_back({x, interval.mean, interval.half_width});
}

// The series of each line against x, into the panels of `layout`.
void AddAgainstX(Figure figure, const Layout& layout, std::vector<PlotPanel>* panels) {
  // A line's series in a panel, by (panel, line, style).
  std::map<std::tuple<size_t, size_t, int>, PlotSeries> series;
  for (const Placed& p : layout.placed) {
    const double x = static_cast<double>(p.x);
    auto at = [&](SeriesStyle style) -> PlotSeries& {
      PlotSeries& s = series[{p.panel, p.line, static_cast<int>(style)}];
      s.line = p.line;
      s.style = style;
      return s;
    };
    switch (figure) {
      case Figure::kTotal:
      case Figure::kBalanced: {
        const bool balanced = figure == Figure::kBalanced;
        for (size_t k = 0; k < kSchemeCount; ++k) {
          AddPoint(&at(SchemeStyle(k)), x,
                   TotalInterval(*p.runs, TotalIndex(k, balanced)));
        }
        break;
      }
      case Figure::kRatio:
      case Figure::kDifference:
        AddPoint(&at(SeriesStyle::kSingle), x,
                 PerRunInterval(*p.runs, TotalIndex(kComparedSchemes.first, false),
                                TotalIndex(kComparedSchemes.second, false),
                                figure == Figure::kRatio));
        break;
      default:
        break;
    }
  }
  for (auto& [key, s] : series) {
    if (!s.points.empty()) (*panels)[std::get<0>(key)].series.push_back(std::move(s));
  }
}

// What round `r` gives each series of a figure of rounds, into *values: per
// scheme its messages where its batch was due; the ratio of the compared
// schemes' messages where both were and the second's are not 0; the cover
// where its scheme (HSD) re-keyed.
void AddRoundValues(Figure figure, const RoundRow& r,
                    std::vector<std::vector<double>>* values) {
  if (figure == Figure::kMessages) {
    for (size_t k = 0; k < kSchemeCount; ++k) {
      const std::optional<int64_t>& count = r.schemes[k].count;
      if (count) (*values)[k].push_back(static_cast<double>(*count));
    }
  } else if (figure == Figure::kRoundRatio) {
    const std::optional<int64_t>& a = r.schemes[kComparedSchemes.first].count;
    const std::optional<int64_t>& b = r.schemes[kComparedSchemes.second].count;
    if (a && b && *b != 0) {
      (*values)[0].push_back(static_cast<double>(*a) / static_cast<double>(*b));
    }
  } else if (r.cover) {
    (*values)[0].push_back(static_cast<double>(*r.cover));
  }
}

// The series of each configuration's rounds, into its panel: at round k, the
// mean over the runs that have the figure in round k (AddRoundValues), at the
// mean revoked count of round k.
// Fails when the store cannot read the rounds.
Status AddRounds(Figure figure, Store& store, const Layout& layout,
                 std::vector<PlotPanel>* panels) {
  for (const Placed& p : layout.placed) {
    std::vector<std::vector<RoundRow>> runs;
    size_t most = 0;
    for (const auto& [seed, totals] : p.runs->runs) {
      Status read = store.Rounds(p.runs->configuration.id, seed, &runs.emplace_back());
      if (!read.ok()) return read;
      most = std::max(most, runs.back().size());
    }
    std::vector<PlotSeries> series;
    if (figure == Figure::kMessages) {
      for (size_t k = 0; k < kSchemeCount; ++k) {
        series.push_back({p.line, SchemeStyle(k), {}});
      }
    } else {
      series = {{p.line, SeriesStyle::kSingle, {}}};
    }
    for (size_t k = 0; k < most; ++k) {
      std::vector<double> revoked;
      std::vector<std::vector<double>> values(series.size());
      for (const std::vector<RoundRow>& run : runs) {
        if (k >= run.size()) continue;
        revoked.push_back(static_cast<double>(run[k].revoked));
        AddRoundValues(figure, run[k], &values);
      }
      const double x = MeanInterval(revoked).mean;
      for (size_t i = 0; i < series.size(); ++i) {
        AddPoint(&series[i], x, MeanInterval(values[i]));
      }
    }
    for (PlotSeries& s : series) {
      if (!s.points.empty()) (*panels)[p.panel].series.push_back(std::move(s));
    }
  }
  return Status();
}

// Drops the lines that no series draws (a ratio of a configuration of one
// scheme) and the panels left empty.
void DropEmpty(PlotData* plot) {
  std::vector<size_t> renumbered(plot->lines.size(), SIZE_MAX);
  std::vector<PlotLine> lines;
  for (PlotPanel& panel : plot->panels) {
    for (PlotSeries& s : panel.series) {
      if (renumbered[s.line] == SIZE_MAX) renumbered[s.line] = 0;
    }
  }
  for (size_t i = 0; i < plot->lines.size(); ++i) {
    if (renumbered[i] == SIZE_MAX) continue;
    renumbered[i] = lines.size();
    lines.push_back(plot->lines[i]);
  }
  for (PlotPanel& panel : plot->panels) {
    for (PlotSeries& s : panel.series) s.line = renumbered[s.line];
    std::stable_sort(panel.series.begin(), panel.series.end(),
                     [](const PlotSeries& a, const PlotSeries& b) {
                       return std::make_pair(a.line, a.style) <
                              std::make_pair(b.line, b.style);
                     });
  }
  plot->lines = std::move(lines);
  plot->panels.erase(std::remove_if(plot->panels.begin(), plot->panels.end(),
                                    [](const PlotPanel& p) { return p.series.empty(); }),
                     plot->panels.end());
}

bool PowerOfTwo(int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

// The options --x and --panel name, checked against each other and
// --rounds; a usage failure when one names nothing or they clash.
Status AxesOf(const PlotRequest& request, std::optional<Option>* x,
              std::optional<Option>* panel) {
  if (request.rounds && !request.x.empty()) {
    return Status::Usage(
        "--rounds draws against the users revoked so far: --x does not go "
        "with it");
  }
  if (!request.rounds) {
    if (request.x.empty()) {
      return Status::Usage("plot wants --x SETTING (" + std::string(kAxisNames) +
                           "), or --rounds");
    }
    *x = OptionNamed(request.x);
    if (!*x || (*x)->name == "a") {
      return Status::Usage("--x takes one of the numeric settings " +
                           std::string(kAxisNames) + ", not \"" + request.x + "\"");
    }
  }
  if (request.panel.empty()) return Status();
  *panel = OptionNamed(request.panel);
  if (!*panel) {
    return Status::Usage("--panel takes one of the settings " +
                         std::string(kOptionNames) + ", not \"" + request.panel + "\"");
  }
  if (*x) {
    for (const Setting* s : (*panel)->fields) {
      if (std::find((*x)->fields.begin(), (*x)->fields.end(), s) != (*x)->fields.end()) {
        return Status::Usage("--panel " + request.panel + " is the x axis already");
      }
    }
  }
  return Status();
}

// The values of `option` among `drawn`.
std::set<int64_t> Distinct(const Option& option,
                           const std::vector<const ConfigurationRuns*>& drawn) {
  std::set<int64_t> values;
  for (const ConfigurationRuns* c : drawn)
    values.insert(option.Key(c->configuration.settings));
  return values;
}

// The configurations of `all` drawn: those with successful runs that
// --where keeps.  Fails when none has successful runs, --where refuses
// (usage), or x or the panel's option does not vary among them.
Status DrawnOf(const std::vector<ConfigurationRuns>& all, const PlotRequest& request,
               const Option* x, const Option* panel,
               std::vector<const ConfigurationRuns*>* drawn) {
  for (const ConfigurationRuns& c : all) {
    if (!c.runs.empty()) drawn->push_back(&c);
  }
  if (drawn->empty())
    return Status::Failure("no configuration has successful runs: nothing to draw");
  if (Status s = ApplyWhere(request.where, drawn); !s.ok()) return s;
  if (x) {
    if (Status s = RequireEqualBatches(*x, "--x", *drawn); !s.ok()) return s;
    if (Distinct(*x, *drawn).size() < 2) {
      return Status::Failure(
          Format("%s does not vary among the configurations drawn (it is %s): "
                 "there is nothing to draw against it",
                 x->name.c_str(), ValuesText(*x, *drawn).c_str()));
    }
  }
  if (panel) {
    if (Status s = RequireEqualBatches(*panel, "--panel", *drawn); !s.ok()) return s;
    if (Distinct(*panel, *drawn).size() < 2) {
      return Status::Failure(
          Format("--panel %s: %s does not vary among the configurations drawn "
                 "(it is %s): one panel would hold them all",
                 request.panel.c_str(), panel->name.c_str(),
                 ValuesText(*panel, *drawn).c_str()));
    }
  }
  return Status();
}

// A word for the user when a panel holds too many lines to read; or "".
std::string AdviceOf(const PlotData& plot) {
  size_t crowded = 0;
  for (const PlotPanel& p : plot.panels) {
    std::set<size_t> lines;
    for (const PlotSeries& s : p.series) lines.insert(s.line);
    crowded = std::max(crowded, lines.size());
  }
  if (crowded <= kMostLinesToRead) return "";
  return Format(
      "%zu lines in one panel are hard to tell apart: --where or --panel "
      "draw fewer",
      crowded);
}

}  // namespace

Status BuildPlot(Store& store, const PlotRequest& request, PlotData* built) {
  const FigureRow* row = nullptr;
  if (Status s = FigureOf(request, &row); !s.ok()) return s;
  const Figure figure = row->figure;
  std::optional<Option> x;
  std::optional<Option> panel;
  if (Status s = AxesOf(request, &x, &panel); !s.ok()) return s;
  std::vector<ConfigurationRuns> all;
  if (Status s = CollectRuns(store, &all); !s.ok()) return s;
  std::vector<const ConfigurationRuns*> drawn;
  const Option* x_option = x ? &*x : nullptr;
  const Option* panel_option = panel ? &*panel : nullptr;
  if (Status s = DrawnOf(all, request, x_option, panel_option, &drawn); !s.ok()) return s;

  const Layout layout = PlaceConfigurations(drawn, x_option, panel_option);
  PlotData plot;
  DescribeFigure(*row, &plot);
  plot.fixed = FixedText(drawn);
  plot.lines = layout.lines;
  for (const std::string& title : layout.panel_titles) plot.panels.push_back({title, {}});
  if (x) {
    plot.x_label = x->label;
    const std::set<int64_t> xs = Distinct(*x, drawn);
    plot.ticks.assign(xs.begin(), xs.end());
    plot.log2 = std::all_of(xs.begin(), xs.end(), PowerOfTwo);
    AddAgainstX(figure, layout, &plot.panels);
  } else if (Status s = AddRounds(figure, store, layout, &plot.panels); !s.ok()) {
    return s;
  }
  DropEmpty(&plot);
  if (plot.panels.empty()) {
    return Status::Failure(
        std::string("no configuration drawn has that figure (a ratio or difference "
                    "needs both schemes, the cover ") +
        kRunSchemes[CoverScheme()].name + ")");
  }
  plot.advice = AdviceOf(plot);
  *built = std::move(plot);
  return Status();
}

// ---------------------------------------------------------------------------
// Drawing.

namespace {

// A folder under $TMPDIR (or /tmp), removed with its content.
class TemporaryFolder {
 public:
  TemporaryFolder() = default;
  // Makes the folder; until then it is nowhere.
  Status Make() {
    std::string error;
    path_ = MakeTemporaryDirectory("campagna", &error);
    if (path_.empty()) return Status::Failure("cannot make a temporary folder: " + error);
    return Status();
  }
  ~TemporaryFolder() {
    if (path_.empty()) return;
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
std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  return quoted + "'";
}

// Puts a finished picture in its place through the atomic writer: a full
// disk or a kill leaves the picture that was there, never a cut one.
Status Place(const fs::path& from, const std::string& to) {
  SafeFile in;
  std::string picture;
  std::string error;
  if (!in.Open(from.string(), kMaxPictureBytes, &error) || !in.ReadAll(&picture)) {
    return Status::Failure(Format("gnuplot wrote no readable picture: %s",
                                  error.empty() ? "read error" : error.c_str()));
  }
  if (!WriteFileAtomically(to, picture, &error)) {
    return Status::Failure(
        Format("cannot write the file %s: %s", to.c_str(), error.c_str()));
  }
  return Status();
}

// A figure's geometry, in pixels or points: panels in a grid, all of one
// size, the legend to their right, the title above; margins in units of the
// font.
struct Geometry {
  double font = 14;
  size_t columns = 1;
  size_t rows = 1;
  double left = 0;    // of each panel: tick labels and the y label
  double bottom = 0;  // tick labels and the x label
  double top = 0;     // the panel's title
  double gap = 0;     // right of each panel
  double width = 0;   // of a panel's plot area
  double height = 0;
  double title = 0;   // the figure's title, above everything
  double legend = 0;  // its width
  double Width() const {
    return static_cast<double>(columns) * (left + width + gap) + legend;
  }
  double Height() const {
    return title + static_cast<double>(rows) * (top + height + bottom) + font;
  }
};

// The font and panel sizes of a figure for screens (pixels) and for pages
// (points).
struct Sizes {
  double font;
  double width, height;              // of a figure's only panel
  double panel_width, panel_height;  // of a panel of several
};
constexpr Sizes kScreen = {14, 680, 440, 430, 330};
constexpr Sizes kPage = {9, 330, 220, 220, 165};

Geometry GeometryOf(const PlotData& plot, size_t legend_chars, size_t legend_entries,
                    const Sizes& sizes) {
  Geometry g;
  g.font = sizes.font;
  const size_t panels = plot.panels.size();
  g.columns = panels <= 3   ? panels
              : panels == 4 ? 2
              : panels <= 6 ? 3
                            : static_cast<size_t>(std::ceil(std::sqrt(panels)));
  g.rows = (panels + g.columns - 1) / g.columns;
  const bool one = panels == 1;
  g.width = one ? sizes.width : sizes.panel_width;
  g.height = one ? sizes.height : sizes.panel_height;
  g.left = 8.2 * g.font;
  g.bottom = 5 * g.font;  // gnuplot leaves out an x label that does not fit
  g.top = one ? 0.8 * g.font : 2.2 * g.font;
  g.gap = 2 * g.font;
  g.title = one ? 4 * g.font : 4.6 * g.font;
  g.legend = (static_cast<double>(legend_chars) * 0.62 + 9) * g.font;
  // The legend stands beside the panels, within the height of the first
  // (gnuplot wraps a longer one into columns).
  g.height = std::max(g.height, (static_cast<double>(legend_entries) * 1.9 + 1) * g.font);
  // The title's lines fit across.
  const double title = std::max(static_cast<double>(plot.title.size()) * 1.15,
                                static_cast<double>(plot.fixed.size())) *
                           0.6 * g.font +
                       2 * g.font;
  if (g.Width() < title) g.legend += title - g.Width();
  return g;
}

// How a series is drawn besides its colour: gnuplot's dash type, point type
// and point size.  The schemes' in the order of kRunSchemes (HSD solid with
// discs, LKH dashed with squares, then more for more schemes); a single
// series is drawn as the first scheme.
struct Look {
  int dash;
  int point;
  double size;
};
constexpr Look kSchemeLooks[] = {{1, 7, 0.9}, {2, 5, 0.8}, {4, 9, 0.9}, {5, 13, 0.9}};
static_assert(std::size(kSchemeLooks) >= kSchemeCount,
              "every scheme needs a look of its own");

const Look& LookOf(SeriesStyle style) {
  return style == SeriesStyle::kSingle ? kSchemeLooks[0]
                                       : kSchemeLooks[static_cast<size_t>(style)];
}

// One entry of the legend: a sample drawn with `style`, then the text.
struct LegendEntry {
  std::string style;
  std::string text;
};

std::vector<LegendEntry> LegendOf(const PlotData& plot, bool pairs, bool bands) {
  std::vector<LegendEntry> entries;
  const bool one_line = plot.lines.size() == 1;
  if (pairs) {
    // The colour names the line, the style the scheme; with one line the
    // schemes alone, in its colour.
    const std::string colour = one_line ? plot.lines[0].colour : "black";
    for (size_t k = 0; k < kSchemeCount; ++k) {
      const Look& look = LookOf(SchemeStyle(k));
      entries.push_back(
          {"linespoints lc rgb '" + colour + "'" +
               Format(" dt %d pt %d ps %.1f lw 1.5", look.dash, look.point, look.size),
           kRunSchemes[k].name});
    }
  }
  if (!one_line || !pairs) {
    for (const PlotLine& line : plot.lines) {
      entries.push_back({"lines lc rgb '" + line.colour + "' lw 3",
                         line.label.empty() ? plot.single : line.label});
    }
  }
  if (plot.reference) {
    entries.push_back({"lines lc rgb 'black' dt 3 lw 1.2",
                       std::string(kRunSchemes[kComparedSchemes.first].name) + " = " +
                           kRunSchemes[kComparedSchemes.second].name});
  }
  if (bands) {
    entries.push_back({"boxes fs transparent solid 0.25 noborder lc rgb 'gray40'",
                       "95% confidence interval"});
  }
  return entries;
}

std::string Number(double v) { return Format("%.10g", v); }

// The title, the panels and the legend drawn with geometry `g`; the series
// are the blocks of the data file `file` (quoted) in order.
std::string Panels(const PlotData& plot, const std::vector<LegendEntry>& legend,
                   const Geometry& g, const std::string& file) {
  const double width = g.Width();
  const double height = g.Height();
  auto sx = [&](double x) { return Number(x / width); };
  auto sy = [&](double y) { return Number(1 - y / height); };  // from the top
  // The title: what is drawn, then the settings every point shares.
  std::string body = "set label 1 " + Quote(plot.title) + " at screen 0.5, " +
                     sy(1.2 * g.font) + " center font '," + Number(g.font * 1.15) + "'\n";
  if (!plot.fixed.empty()) {
    body += "set label 2 " + Quote(plot.fixed) + " at screen 0.5, " + sy(2.7 * g.font) +
            " center\n";
  }
  body += "set multiplot\n";
  size_t block = 0;
  for (size_t i = 0; i < plot.panels.size(); ++i) {
    const PlotPanel& panel = plot.panels[i];
    const size_t column = i % g.columns;
    const size_t row = i / g.columns;
    const double left = static_cast<double>(column) * (g.left + g.width + g.gap) + g.left;
    const double top =
        g.title + static_cast<double>(row) * (g.top + g.height + g.bottom) + g.top;
    body += "set lmargin at screen " + sx(left) + "\nset rmargin at screen " +
            sx(left + g.width) + "\nset tmargin at screen " + sy(top) +
            "\nset bmargin at screen " + sy(top + g.height) + "\n";
    body += "set title " + Quote(panel.title) + " offset 0,-0.4\n";
    // The axis labels once: x under the lowest panel of each column, y left
    // of the first column.
    const bool lowest = i + g.columns >= plot.panels.size();
    body += lowest ? "set xlabel " + Quote(plot.x_label) + "\n" : "unset xlabel\n";
    body += column == 0 ? "set ylabel " + Quote(plot.y_label) + "\n" : "unset ylabel\n";
    std::vector<std::string> elements;
    for (const PlotSeries& s : panel.series) {
      const std::string colour = "lc rgb '" + plot.lines[s.line].colour + "'";
      const std::string index = Format(" index %zu", block++);
      elements.push_back(file + index + " using 1:3:4 with filledcurves " + colour +
                         " fs transparent solid 0.18 noborder notitle");
      // A series of many points (rounds) has markers on a few of them.
      const size_t every = s.points.size() > 16 ? s.points.size() / 8 : 1;
      const Look& look = LookOf(s.style);
      elements.push_back(file + index + " using 1:2 with linespoints " + colour +
                         Format(" dt %d pt %d ps %.1f lw 1.5 pi %zu notitle", look.dash,
                                look.point, look.size, every));
    }
    if (plot.reference) {
      elements.push_back(Number(*plot.reference) +
                         " with lines lc rgb 'black' dt 3 lw 1.2 notitle");
    }
    if (i == 0) {
      // One legend for every panel, right of them all, in one column.
      const double x =
          static_cast<double>(g.columns) * (g.left + g.width + g.gap) + 0.3 * g.font;
      body += "set key at screen " + sx(x) + ", " + sy(g.title + g.top) +
              Format(" left top Left reverse samplen 3 spacing 1.15 maxrows %zu\n",
                     legend.size());
      for (const LegendEntry& e : legend) {
        elements.push_back("keyentry with " + e.style + " title " + Quote(e.text));
      }
    } else {
      body += "set key off\n";
    }
    std::string command;
    for (const std::string& e : elements)
      command += (command.empty() ? "" : ", \\\n  ") + e;
    body += "plot " + command + "\n";
    if (i == 0) body += "unset label 1\nunset label 2\n";
  }
  return body + "unset multiplot\n";
}

// What the data of a figure holds: whether it draws pairs of schemes and
// bands, and the ranges of its x values, of its bands and of its means.
struct DataRange {
  bool pairs = false;
  bool bands = false;
  double x_low = INFINITY, x_high = -INFINITY;
  double y_low = INFINITY, y_high = -INFINITY, mean_low = INFINITY;
};

// Writes the series of `plot` into the file `data`: block k (gnuplot's
// index k) holds the k-th series of the panels in order, "x mean low high"
// per point.  Returns false when the file cannot be written.
bool WriteData(const PlotData& plot, const fs::path& data, DataRange* range) {
  DataRange& r = *range;
  std::ofstream out(data);
  for (const PlotPanel& panel : plot.panels) {
    for (const PlotSeries& s : panel.series) {
      r.pairs = r.pairs || s.style != SeriesStyle::kSingle;
      for (const PlotPoint& p : s.points) {
        const double low = p.mean - p.half_width;
        const double high = p.mean + p.half_width;
        r.bands = r.bands || p.half_width > 0;
        r.x_low = std::min(r.x_low, p.x);
        r.x_high = std::max(r.x_high, p.x);
        r.y_low = std::min(r.y_low, low);
        r.y_high = std::max(r.y_high, high);
        r.mean_low = std::min(r.mean_low, p.mean);
        out << Number(p.x) << ' ' << Number(p.mean) << ' ' << Number(low) << ' '
            << Number(high) << '\n';
      }
      out << "\n\n";
    }
  }
  out.close();
  return !out.fail();
}

// The axes every panel shares, over `range` (and the reference line).  A
// logarithmic y axis when the counts span more than two decades (and every
// band stays above 0).
std::string AxesScript(const PlotData& plot, const DataRange& range) {
  double y_low = range.y_low;
  double y_high = range.y_high;
  const double x_low = range.x_low;
  const double x_high = range.x_high;
  if (plot.reference) {
    y_low = std::min(y_low, *plot.reference);
    y_high = std::max(y_high, *plot.reference);
  }
  const bool log_y =
      !plot.reference && y_low > 0 && range.mean_low > 0 && y_high / range.mean_low > 100;
  std::string axes =
      "set grid lc rgb '#d0d0d0' lw 0.6\nset border 3\nset tics nomirror out\n";
  axes += "set format y '%g'\nset format x '%g'\n";
  if (log_y) {
    axes += "set logscale y\nset yrange [" + Number(y_low / 1.25) + ":" +
            Number(y_high * 1.25) + "]\n";
  } else {
    double low = plot.reference || y_low < 0 ? y_low : 0;
    double high = y_high;
    if (low >= 0 && plot.reference && *plot.reference == 1) low = 0;
    const double span = high > low ? high - low : std::max(1.0, std::fabs(high));
    if (low < 0) low -= 0.05 * span;
    high += 0.06 * span;
    axes += "set yrange [" + Number(low) + ":" + Number(high) + "]\n";
  }
  if (plot.log2) {
    axes += "set logscale x 2\nset xrange [" + Number(x_low / std::pow(2, 0.25)) + ":" +
            Number(x_high * std::pow(2, 0.25)) + "]\n";
  } else {
    const double span = x_high > x_low ? x_high - x_low : std::max(1.0, x_high);
    axes += "set xrange [" + Number(x_low - 0.04 * span) + ":" +
            Number(x_high + 0.04 * span) + "]\n";
  }
  if (!plot.ticks.empty()) {
    std::string ticks;
    for (double t : plot.ticks) ticks += (ticks.empty() ? "" : ", ") + Number(t);
    axes += "set xtics (" + ticks + ")\n";
  }
  return axes;
}

// The pictures gnuplot draws in the temporary folder, and its script.
struct Pictures {
  fs::path png, svg, pdf, script;
};

// Writes the gnuplot script that draws `plot` from the file `data` into
// the three pictures: the PNG and the SVG for screens, in pixels; the PDF
// for a page, in points, its panels smaller beside its text.  Returns false
// when the script cannot be written.
bool WriteScript(const PlotData& plot, const DataRange& range, const fs::path& data,
                 const Pictures& pictures) {
  const std::vector<LegendEntry> legend = LegendOf(plot, range.pairs, range.bands);
  size_t legend_chars = 0;
  for (const LegendEntry& e : legend)
    legend_chars = std::max(legend_chars, e.text.size());
  const std::string axes = AxesScript(plot, range);
  const Geometry screen = GeometryOf(plot, legend_chars, legend.size(), kScreen);
  const Geometry page = GeometryOf(plot, legend_chars, legend.size(), kPage);
  const std::string pixels = Format("%.0f,%.0f", screen.Width(), screen.Height());
  const std::string font = Number(screen.font);
  const std::string file = Quote(data.string());
  std::ofstream gp(pictures.script);
  gp << "set terminal pngcairo size " << pixels << " noenhanced font 'sans," << font
     << "'\nset output " << Quote(pictures.png.string()) << "\n"
     << axes << Panels(plot, legend, screen, file) << "unset output\n"
     << "set terminal svg size " << pixels << " noenhanced font 'sans," << font
     << "' background rgb 'white'\nset output " << Quote(pictures.svg.string()) << "\n"
     << axes << Panels(plot, legend, screen, file) << "unset output\n"
     << "set terminal pdfcairo size " << Number(page.Width() / 72) << "in,"
     << Number(page.Height() / 72)
     << "in noenhanced fontscale 1 linewidth 0.7 font 'sans," << Number(page.font)
     << "'\nset output " << Quote(pictures.pdf.string()) << "\n"
     << axes << Panels(plot, legend, page, file) << "unset output\n";
  gp.close();
  return !gp.fail();
}

// Runs gnuplot over the script; fails unless it drew the three pictures.
Status RunGnuplot(const Pictures& pictures) {
  SubprocessCommand command;
  command.argv = {"gnuplot", pictures.script.string()};
  command.search_path = true;
  command.time_limit = kGnuplotTimeLimit;
  std::string error;
  SubprocessEnd end;
  if (!RunSubprocess(command, &end, &error)) {
    return Status::Failure(
        "gnuplot not found: install the package gnuplot-nox (scripts/deps does)");
  }
  if (end.timed_out) return Status::Failure("gnuplot did not finish the plot in time");
  if (end.exit_status != 0 || !fs::exists(pictures.png) || !fs::exists(pictures.svg) ||
      !fs::exists(pictures.pdf)) {
    return Status::Failure("gnuplot could not draw the plot: " + end.output);
  }
  return Status();
}

}  // namespace

Status DrawPlot(const PlotData& plot, const std::string& name) {
  TemporaryFolder folder;
  if (Status s = folder.Make(); !s.ok()) return s;
  const fs::path data = folder.path() / "data";
  DataRange range;
  if (!WriteData(plot, data, &range)) {
    return Status::Failure("cannot write the plot's data");
  }
  const Pictures pictures = {folder.path() / "figure.png", folder.path() / "figure.svg",
                             folder.path() / "figure.pdf", folder.path() / "figure.gp"};
  if (!WriteScript(plot, range, data, pictures)) {
    return Status::Failure("cannot write the plot's gnuplot script");
  }
  if (Status s = RunGnuplot(pictures); !s.ok()) return s;
  if (Status s = Place(pictures.png, name + ".png"); !s.ok()) return s;
  if (Status s = Place(pictures.svg, name + ".svg"); !s.ok()) return s;
  return Place(pictures.pdf, name + ".pdf");
}

Status Plot(Store& store, const PlotRequest& request, const std::string& name,
            PlotData* plot) {
  if (Status s = BuildPlot(store, request, plot); !s.ok()) return s;
  return DrawPlot(*plot, name);
}
