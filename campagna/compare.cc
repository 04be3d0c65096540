/*
 * Turns the stored runs of a campaign into the summary and compare tables. CollectRuns reads the
 * store into one ConfigurationRuns per configuration, and both table builders work on that list.
 * They describe a configuration by a list of Setting, choose from it the few that label the rows,
 * and put shared ones in the fixed part. While building, they hold pointers into the settings and
 * the configurations, so neither vector may change once labels or groups are taken. The Write
 * functions chain collecting, building and formatting, and write nothing when collecting or
 * building fails.
 */
#include "campagna/compare.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <set>
#include <utility>

#include "campagna/intervals.h"
#include "campagna/precision.h"

namespace {

// A setting as the tables show it: its name, a key that orders its values
// numerically, and its text.
struct Setting {
  std::string name;
  std::function<int64_t(const Configuration&)> key;
  std::function<std::string(const Configuration&)> text;
};

// The key of a run that revokes all it can, after every number.
constexpr int64_t kAllTarget = INT64_MAX;

// The target a run revokes, or kAllTarget when it revokes all it can (the
// canonical options leave -t out): a sweep of the group size without -t
// changes the target with it, and that is not a setting of its own.
int64_t CanonicalTarget(const Configuration& c) {
  // The spaces on both sides make this match -t as a word of its own followed by a value, not a
  // longer option that begins the same way.
  return c.Options().find(" -t ") == std::string::npos ? kAllTarget : c.t;
}

// The settings in the order they label rows; "r" stands for both batches
// when every configuration has them equal.
std::vector<Setting> SettingsOf(const std::vector<ConfigurationRuns>& configurations) {
  const bool equal_batches = std::all_of(
      configurations.begin(), configurations.end(), [](const ConfigurationRuns& c) {
        return c.configuration.settings.rh == c.configuration.settings.rl;
      });
  auto number = [](int32_t Configuration::*field) {
    return [field](const Configuration& c) { return static_cast<int64_t>(c.*field); };
  };
  auto text = [](int32_t Configuration::*field) {
    return [field](const Configuration& c) { return std::to_string(c.*field); };
  };
  std::vector<Setting> settings = {
      {"n", number(&Configuration::n), text(&Configuration::n)}};
  if (equal_batches) {
    settings.push_back({"r", number(&Configuration::rh), text(&Configuration::rh)});
  } else {
    settings.push_back({"rh", number(&Configuration::rh), text(&Configuration::rh)});
    settings.push_back({"rl", number(&Configuration::rl), text(&Configuration::rl)});
  }
  // Key and text both go through CanonicalTarget, so two runs without -t agree here even when
  // their c.t differs, and they sort after those with a target.
  settings.push_back({"t", CanonicalTarget, [](const Configuration& c) {
                        return CanonicalTarget(c) == kAllTarget ? std::string("all")
                                                                : std::to_string(c.t);
                      }});
  settings.push_back({"f", number(&Configuration::f), text(&Configuration::f)});
  settings.push_back({"p", number(&Configuration::p), text(&Configuration::p)});
  settings.push_back(
      {"a", [](const Configuration& c) { return static_cast<int64_t>(c.a); },
       [](const Configuration& c) { return std::string(SchemesWord(c.a)); }});
  settings.push_back({"xmin", number(&Configuration::xmin), text(&Configuration::xmin)});
  settings.push_back({"xmax", number(&Configuration::xmax), text(&Configuration::xmax)});
  return settings;
}

const Configuration& SettingsOf(const ConfigurationRuns& c) {
  return c.configuration.settings;
}

// Keys compare lexicographically, so the first setting in the list weighs most. An empty list
// gives the empty key, which is equal for every configuration.
std::vector<int64_t> KeyOf(const Configuration& c,
                           const std::vector<const Setting*>& settings) {
  std::vector<int64_t> key;
  for (const Setting* s : settings) key.push_back(s->key(c));
  return key;
}

// The settings that label the rows: in order, a setting that varies among
// configurations that the settings taken so far do not tell apart.  A
// setting that others determine (the target that follows the group size)
// labels nothing.
std::vector<const Setting*> LabelSettings(
    const std::vector<ConfigurationRuns>& configurations,
    const std::vector<Setting>& settings, const std::set<std::string>& excluded) {
  std::vector<const Setting*> taken;
  for (const Setting& s : settings) {
    if (excluded.count(s.name) != 0) continue;
    // Maps the values of the settings taken so far to the first value of s met with them. A
    // different value under the same key shows that s is needed to tell configurations apart.
    std::map<std::vector<int64_t>, int64_t> seen;
    bool varies = false;
    for (const ConfigurationRuns& c : configurations) {
      // emplace keeps the first value when the key exists. For (n, t) of (1024, 10), (1024, 20)
      // and (2048, 10), n is taken first; then the key {1024} holds 10 and meets 20, so t is taken
      // too. With (1024, 512) and (2048, 1024) both keys are fresh, and t is not taken.
      const auto [at, fresh] =
          seen.emplace(KeyOf(SettingsOf(c), taken), s.key(SettingsOf(c)));
      varies = varies || (!fresh && at->second != s.key(SettingsOf(c)));
    }
    if (varies) taken.push_back(&s);
  }
  return taken;
}

// The settings that every configuration shares, as name and value; joins
// left out when no configuration has them.
std::vector<std::pair<std::string, std::string>> FixedSettings(
    const std::vector<ConfigurationRuns>& configurations,
    const std::vector<Setting>& settings) {
  std::vector<std::pair<std::string, std::string>> fixed;
  if (configurations.empty()) return fixed;
  const Configuration& first = SettingsOf(configurations.front());
  for (const Setting& s : settings) {
    // Compared by key with the first configuration. A setting that varies but follows from the
    // labels is neither here nor among the labels.
    const bool same = std::all_of(
        configurations.begin(), configurations.end(),
        [&](const ConfigurationRuns& c) { return s.key(SettingsOf(c)) == s.key(first); });
    if (!same) continue;
    if ((s.name == "xmin" || s.name == "xmax") && first.xmax == 0) continue;
    fixed.emplace_back(s.name, s.text(first));
  }
  return fixed;
}

// `configurations` in the numeric order of the settings that label them.
std::vector<const ConfigurationRuns*> Ordered(
    const std::vector<ConfigurationRuns>& configurations,
    const std::vector<const Setting*>& labels) {
  std::vector<const ConfigurationRuns*> ordered;
  for (const ConfigurationRuns& c : configurations) ordered.push_back(&c);
  std::stable_sort(ordered.begin(), ordered.end(), [&](auto* a, auto* b) {
    return KeyOf(SettingsOf(*a), labels) < KeyOf(SettingsOf(*b), labels);
  });
  return ordered;
}

// Total `k` of every run that has it.
std::vector<double> Values(const ConfigurationRuns& c, size_t k) {
  std::vector<double> values;
  for (const auto& [seed, totals] : c.runs) {
    if (totals[k]) values.push_back(static_cast<double>(*totals[k]));
  }
  return values;
}

// Per run, `combine` of totals `a` and `b` of the run, where both exist (and
// `b` is not 0, for a ratio).
std::vector<double> PerRun(const ConfigurationRuns& c, size_t a, size_t b, bool ratio) {
  std::vector<double> values;
  for (const auto& [seed, totals] : c.runs) {
    // A zero divisor drops the run from the ratio but not from the difference, so the two
    // intervals of one configuration can rest on different numbers of runs.
    if (!totals[a] || !totals[b] || (ratio && *totals[b] == 0)) continue;
    const double x = static_cast<double>(*totals[a]);
    const double y = static_cast<double>(*totals[b]);
    values.push_back(ratio ? x / y : x - y);
  }
  return values;
}

std::string OptionName(const std::string& option) {
  return !option.empty() && option[0] == '-' ? option.substr(1) : option;
}

// The names of the settings that `option` sets.
std::set<std::string> FieldsOf(const std::string& option) {
  // By "r" the two batches move together, so grouping and labels must ignore both of them as well
  // as the merged setting.
  if (option == "r") return {"r", "rh", "rl"};
  return {option};
}

// Values for the seeds two configurations share: entry i of baseline, other and difference belongs
// to one seed. ratio leaves out seeds whose baseline is 0, so it can be shorter.
struct Comparison {
  std::vector<double> baseline, other, difference, ratio;
};

Comparison Paired(const ConfigurationRuns& baseline, const ConfigurationRuns& other,
                  size_t k) {
  Comparison c;
  for (const auto& [seed, totals] : other.runs) {
    const auto at = baseline.runs.find(seed);
    if (at == baseline.runs.end() || !totals[k] || !at->second[k]) continue;
    const double x = static_cast<double>(*totals[k]);
    const double y = static_cast<double>(*at->second[k]);
    c.other.push_back(x);
    c.baseline.push_back(y);
    // Other less baseline: 120 against 100 for a seed gives a difference of 20 and a ratio of 1.2.
    c.difference.push_back(x - y);
    if (y != 0) c.ratio.push_back(x / y);
  }
  return c;
}

// The rows of compare: in each group, for each total, each configuration
// but the group's first set against the first (`by` the setting they differ
// in), seed by seed.
void AddComparisons(
    const std::vector<const std::vector<const ConfigurationRuns*>*>& groups,
    const std::vector<const Setting*>& labels, const Setting& by, ReportTable* table) {
  for (const auto* group : groups) {
    const ConfigurationRuns& baseline = *group->front();  // the value swept first
    // The baseline stays the configuration collected first, whatever its value, and the others are
    // sorted by the option. Values collected as 8, 2, 4 give rows for 2 and 4, each against 8.
    std::vector<const ConfigurationRuns*> others(group->begin() + 1, group->end());
    std::stable_sort(others.begin(), others.end(), [&](auto* a, auto* b) {
      return by.key(SettingsOf(*a)) < by.key(SettingsOf(*b));
    });
    for (size_t k = 0; k < kTotalCount; ++k) {
      for (const ConfigurationRuns* other : others) {
        const Comparison c = Paired(baseline, *other, k);
        if (c.other.empty()) continue;  // a scheme not run, or no common seed
        // The cells must follow the columns that CompareTable sets: labels, option, against,
        // total, pairs, then the paired and unpaired difference and the paired and unpaired ratio.
        std::vector<Cell> row;
        for (const Setting* s : labels)
          row.push_back(Cell::Text(s->text(SettingsOf(*other))));
        row.push_back(Cell::Text(by.text(SettingsOf(*other))));
        row.push_back(Cell::Text(by.text(SettingsOf(baseline))));
        row.push_back(Cell::Text(ComparedTotals()[k]));
        row.push_back(Cell::Integer(static_cast<int64_t>(c.other.size())));
        // The paired interval is taken over per-seed differences, where variation common to both
        // runs of a seed cancels; the Welch interval treats the two samples as unrelated.
        row.push_back(Cell::Of(MeanInterval(c.difference)));
        row.push_back(Cell::Of(WelchDifference(c.other, c.baseline)));
        row.push_back(Cell::Of(MeanInterval(c.ratio)));
        row.push_back(Cell::Of(RatioOfMeans(c.other, c.baseline)));
        table->rows.push_back(std::move(row));
      }
    }
  }
}

}  // namespace

const std::array<std::string, kTotalCount>& ComparedTotals() {
  static const std::array<std::string, kTotalCount> kNames = [] {
    const std::vector<std::string> columns = SchemeColumns();
    std::array<std::string, kTotalCount> names;
    for (size_t k = 0; k < kSchemeCount; ++k) {
      // Relies on SchemeColumns listing each scheme's plain column just before its balanced one,
      // the layout TotalIndex also uses: scheme 1 has places 2 and 3 in both.
      names[TotalIndex(k, false)] = columns[2 * k];
      names[TotalIndex(k, true)] = columns[2 * k + 1];
    }
    return names;
  }();
  return kNames;
}

// A balanced total needs both stored figures, because the stored balanced one includes the plain
// count: 100 plain and 130 stored give 30. Entries not assigned stay nullopt.
Totals TotalsOf(const RunTotals& stored) {
  Totals totals;
  for (size_t k = 0; k < kSchemeCount; ++k) {
    const SchemeCounts& scheme = stored.schemes[k];
    totals[TotalIndex(k, false)] = scheme.count;
    if (scheme.count && scheme.balanced) {
      totals[TotalIndex(k, true)] = *scheme.balanced - *scheme.count;
    }
  }
  return totals;
}

Status CollectRuns(Store& store, std::vector<ConfigurationRuns>* runs) {
  std::vector<ConfigurationRuns>& configurations = *runs;
  configurations.clear();
  // From a configuration's id to its position in *runs. Positions stay right while the vector
  // grows, which pointers to its elements would not.
  std::map<int64_t, size_t> index;
  std::vector<StoredConfiguration> stored;
  if (Status s = store.Configurations(&stored); !s.ok()) return s;
  for (StoredConfiguration& c : stored) {
    index[c.id] = configurations.size();
    configurations.push_back({std::move(c), 0, {}});
  }
  return store.ForEachRun([&](const StoredRun& run) {
    const auto at = index.find(run.configuration);
    if (at == index.end()) return Status();  // RequireSound has refused such a database
    ConfigurationRuns& c = configurations[at->second];
    if (run.ok) {
      c.runs[run.seed] = TotalsOf(run.totals);
    } else {
      ++c.failed;
    }
    return Status();
  });
}

Interval TotalInterval(const ConfigurationRuns& configuration, size_t k) {
  return MeanInterval(Values(configuration, k));
}

// The ratio or difference is formed inside each run before averaging, so with `ratio` this is the
// mean of the ratios, not the ratio of the means.
Interval PerRunInterval(const ConfigurationRuns& configuration, size_t a, size_t b,
                        bool ratio) {
  return MeanInterval(PerRun(configuration, a, b, ratio));
}

ReportTable SummaryTable(const std::vector<ConfigurationRuns>& configurations,
                         double precision) {
  const std::vector<Setting> settings = SettingsOf(configurations);
  const std::vector<const Setting*> labels = LabelSettings(configurations, settings, {});
  ReportTable table;
  table.fixed = FixedSettings(configurations, settings);
  for (const Setting* s : labels) table.columns.push_back(s->name);
  for (const char* name : {"runs", "failed"}) table.columns.push_back(name);
  for (const std::string& name : ComparedTotals()) table.columns.push_back(name);
  // Gives ratio, balanced ratio, difference and balanced difference; the nested loops over ratio
  // and balanced below must fill the cells in that order.
  for (const std::string& name : {RatioName(true), DifferenceName(true)}) {
    table.columns.push_back(name);
    table.columns.push_back(name + "_balanced");
  }
  table.columns.push_back("precision");
  if (precision > 0) table.columns.push_back("met");
  for (const ConfigurationRuns* c : Ordered(configurations, labels)) {
    std::vector<Cell> row;
    for (const Setting* s : labels) row.push_back(Cell::Text(s->text(SettingsOf(*c))));
    row.push_back(Cell::Integer(static_cast<int64_t>(c->runs.size())));
    row.push_back(Cell::Integer(c->failed));
    for (size_t k = 0; k < kTotalCount; ++k)
      row.push_back(Cell::Of(TotalInterval(*c, k)));
    for (bool ratio : {true, false}) {
      for (bool balanced : {false, true}) {
        row.push_back(Cell::Of(
            PerRunInterval(*c, TotalIndex(kComparedSchemes.first, balanced),
                           TotalIndex(kComparedSchemes.second, balanced), ratio)));
      }
    }
    const ConfigurationPrecision reached = PrecisionOf(*c, precision);
    row.push_back(std::isfinite(reached.reached) ? Cell::Number(reached.reached)
                                                 : Cell());
    if (precision > 0) row.push_back(Cell::Text(reached.met ? "yes" : "no"));
    table.rows.push_back(std::move(row));
  }
  return table;
}

bool IsComparable(const std::string& option) {
  static const std::set<std::string> kNames = {"n", "r", "rh", "rl",   "t",
                                               "f", "p", "a",  "xmin", "xmax"};
  return kNames.count(OptionName(option)) != 0;
}

// Checks the option, splits the batches if needed, groups the configurations and lets
// AddComparisons fill the rows. On false, *table may be untouched or hold columns without rows, so
// a caller should use *error alone.
bool CompareTable(const std::vector<ConfigurationRuns>& configurations,
                  const std::string& option, ReportTable* table, std::string* error) {
  const std::string name = OptionName(option);
  if (!IsComparable(name)) {
    *error =
        "--by takes one of n, r, rh, rl, t, f, p, a, xmin, xmax, not \"" + option + "\"";
    return false;
  }
  // Compared by a batch, the settings are those of the batches apart.
  std::vector<Setting> settings = SettingsOf(configurations);
  const bool by_batch = name == "r" || name == "rh" || name == "rl";
  // Relies on SettingsOf putting the batch entry second, after n. The entry "r" already reads rh,
  // so renaming it is enough, and rl is added behind it. This must come before pointers into
  // settings are taken, because insert can move the elements.
  if (by_batch && settings[1].name == "r") {
    settings[1].name = "rh";
    settings.insert(
        settings.begin() + 2,
        Setting{"rl", [](const Configuration& c) { return static_cast<int64_t>(c.rl); },
                [](const Configuration& c) { return std::to_string(c.rl); }});
  }
  const std::set<std::string> fields = FieldsOf(name);
  const Setting* by = nullptr;
  std::vector<const Setting*> rest;
  for (const Setting& s : settings) {
    // For "r" the setting rh stands for both batches, which the check below requires to be equal.
    // IsComparable and the split above ensure that an entry matches, so `by` is not null when it
    // is used.
    if (s.name == (name == "r" ? "rh" : name)) by = &s;
    if (fields.count(s.name) == 0) rest.push_back(&s);
  }
  if (name == "r") {
    for (const ConfigurationRuns& c : configurations) {
      // Without this check a group by r could hold configurations that differ in each batch
      // independently, and the one value shown could not tell them apart.
      if (SettingsOf(c).rh != SettingsOf(c).rl) {
        *error =
            "--by r needs configurations whose HSD and LKH batches are equal: use rh or "
            "rl";
        return false;
      }
    }
  }

  // The groups, in order of their first configuration: those that agree on
  // every setting but `option`.
  std::map<std::vector<int64_t>, std::vector<const ConfigurationRuns*>> groups;
  std::vector<std::vector<int64_t>> order;
  for (const ConfigurationRuns& c : configurations) {
    // A new key gets an empty group, and that emptiness marks the first visit, when the key is
    // noted in `order`. By f, (n 1024, f 2), (1024, 4) and (2048, 2), equal otherwise, give a
    // group of two and a group of one.
    auto& group = groups[KeyOf(SettingsOf(c), rest)];
    if (group.empty()) order.push_back(KeyOf(SettingsOf(c), rest));
    group.push_back(&c);
  }
  std::set<std::string> excluded = fields;
  const std::vector<const Setting*> labels =
      LabelSettings(configurations, settings, excluded);
  table->fixed = FixedSettings(configurations, settings);
  table->columns.clear();
  for (const Setting* s : labels) table->columns.push_back(s->name);
  for (const char* column : {"against", "total", "pairs", "difference",
                             "difference_unpaired", "ratio", "ratio_unpaired"}) {
    table->columns.push_back(column);
  }
  table->columns.insert(table->columns.begin() + static_cast<long>(labels.size()), name);
  table->rows.clear();

  std::vector<const std::vector<const ConfigurationRuns*>*> ordered_groups;
  for (const auto& key : order) {
    // A group of one has nothing to be set against. The groups are map nodes and do not move, so
    // the pointers stay valid.
    if (groups[key].size() >= 2) ordered_groups.push_back(&groups[key]);
  }
  if (ordered_groups.empty()) {
    *error = "no two configurations differ only in " + name;
    return false;
  }
  // The labels are among the settings on which a group agrees, so its first member can speak for
  // the whole group.
  std::stable_sort(ordered_groups.begin(), ordered_groups.end(), [&](auto* a, auto* b) {
    return KeyOf(SettingsOf(*a->front()), labels) <
           KeyOf(SettingsOf(*b->front()), labels);
  });
  AddComparisons(ordered_groups, labels, *by, table);
  return true;
}

Status WriteSummary(Store& store, TableFormat format, double precision, std::FILE* out) {
  std::vector<ConfigurationRuns> configurations;
  if (Status s = CollectRuns(store, &configurations); !s.ok()) return s;
  const std::string text = FormatTable(SummaryTable(configurations, precision), format);
  std::fwrite(text.data(), 1, text.size(), out);
  return Status();
}

Status WriteCompare(Store& store, const std::string& option, TableFormat format,
                    std::FILE* out) {
  std::vector<ConfigurationRuns> configurations;
  if (Status s = CollectRuns(store, &configurations); !s.ok()) return s;
  ReportTable table;
  std::string error;
  if (!CompareTable(configurations, option, &table, &error))
    return Status::Failure(error);
  const std::string text = FormatTable(table, format);
  std::fwrite(text.data(), 1, text.size(), out);
  return Status();
}
