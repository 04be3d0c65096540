/*
 * Turns the words of a command line into configurations in three stages. ParseAxes checks them and
 * makes one axis per occurrence of an option, ExpandSweep steps through every combination of axis
 * values, and Resolve applies one combination to the defaults and normalises it. Configurations
 * are then told apart by the string of Options(), so Resolve and Arguments() must agree on what is
 * a default and on which settings play no part. Faults stop the parsing at the first one, with a
 * message in *error.
 */
#include "campagna/sweep.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/decimal.h"
#include "simulator/errore.h"

namespace {

// The most users a run accepts: the SD tree's leaves stay a 32-bit power of
// two.
constexpr int64_t kMaxUsers = int64_t{1} << 30;

enum class Kind { kN, kR, kRh, kRl, kT, kF, kP, kA, kX };

// What a numeric option accepts.
struct Rule {
  const char* option;
  Kind kind;
  int64_t min;
  int64_t max;
  const char* why;  // the rule, for the message
};

// No maximum exceeds INT32_MAX, which lets ParseNumbers narrow a checked value without loss. The
// limit on -n also keeps the doubling loops over the leaves inside int32_t: they stop at 2^30 at
// the latest.
constexpr Rule kRules[] = {
    {"-n", Kind::kN, 1, kMaxUsers, "the users are 1 to 1073741824"},
    {"-r", Kind::kR, 1, INT32_MAX, "a batch has at least 1 revocation"},
    {"-rh", Kind::kRh, 1, INT32_MAX, "a batch has at least 1 revocation"},
    {"-rl", Kind::kRl, 1, INT32_MAX, "a batch has at least 1 revocation"},
    {"-t", Kind::kT, 1, INT32_MAX, "the revocations are at least 1"},
    {"-f", Kind::kF, 2, INT32_MAX, "a node has at least 2 children"},
    {"-p", Kind::kP, 1, INT32_MAX, "the imbalance allowed is at least 1"},
    {"-x", Kind::kX, 0, INT32_MAX, "the joins of a round are at least 0"},
};

// One option of the command line with its values: every value of a list
// (for -x every pair of a minimum and a maximum; for -a a Schemes).
struct Axis {
  Kind kind;
  // The second slot is read only for -x, where it holds the maximum; the other kinds leave it 0.
  std::vector<std::array<int32_t, 2>> values;
};

// The elements of a comma-separated list; nullopt when one is empty.
std::optional<std::vector<std::string_view>> SplitList(std::string_view text) {
  // The items are views into `text`, so the caller's string must outlive them.
  std::vector<std::string_view> items;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    // After the last comma `comma` is npos, and the oversized count makes substr stop at the end
    // of the text. For "16," the second pass starts at the text's size, which substr accepts, and
    // yields the empty item refused below.
    const std::string_view item = text.substr(start, comma - start);
    if (item.empty()) return std::nullopt;
    items.push_back(item);
    if (comma == std::string_view::npos) return items;
    start = comma + 1;
  }
}

// The numbers of one list of a numeric option, each checked by `rule`.
std::optional<std::vector<int32_t>> ParseNumbers(const Rule& rule, std::string_view text,
                                                 std::string* error) {
  const auto items = SplitList(text);
  if (!items) {
    *error = Format("malformed list for %s: \"%.*s\" (an empty item)", rule.option,
                    static_cast<int>(text.size()), text.data());
    return std::nullopt;
  }
  std::vector<int32_t> numbers;
  for (std::string_view item : *items) {
    int64_t value = 0;
    switch (ParseDecimal(item, rule.min, rule.max, &value)) {
      case DecimalParse::kOk:
        break;
      case DecimalParse::kNotANumber:
        *error = Format("value not a number for %s: \"%.*s\"", rule.option,
                        static_cast<int>(item.size()), item.data());
        return std::nullopt;
      case DecimalParse::kOutOfRange:
        *error = Format("value not allowed for %s: %.*s (%s)", rule.option,
                        static_cast<int>(item.size()), item.data(), rule.why);
        return std::nullopt;
    }
    numbers.push_back(static_cast<int32_t>(value));
  }
  return numbers;
}

// Why `option`, an option of the simulator, cannot be part of a campaign;
// null when it can.
const char* RefusedOption(const std::string& option) {
  if (option == "-s") {
    return "the option -s cannot be given in a campaign: campagna chooses the seeds "
           "(--seed S: run k of every configuration uses the seed S+k)";
  }
  if (option == "-v") {
    return "the option -v cannot be given in a campaign: the trace of the steps is not "
           "a result";
  }
  if (option == "-h") {
    return "the option -h cannot be given in a campaign (man progetto describes the "
           "simulator's options)";
  }
  return nullptr;
}

// The axis of the list `text` of -a: the schemes of each item.
std::optional<Axis> SchemesAxis(const std::string& text, std::string* error) {
  const auto items = SplitList(text);
  if (!items) {
    *error = Format("malformed list for -a: \"%s\" (an empty item)", text.c_str());
    return std::nullopt;
  }
  Axis axis{Kind::kA, {}};
  for (std::string_view item : *items) {
    const std::optional<Schemes> schemes = SchemesOfWord(item);
    if (!schemes) {
      *error = Format("value not allowed for -a: \"%.*s\" (hsd, lkh or both)",
                      static_cast<int>(item.size()), item.data());
      return std::nullopt;
    }
    axis.values.push_back({static_cast<int32_t>(*schemes), 0});
  }
  return axis;
}

// Parses the command line into axes; nullopt with *error on a fault.
std::optional<std::vector<Axis>> ParseAxes(const std::vector<std::string>& args,
                                           std::string* error) {
  std::vector<Axis> axes;
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& option = args[k];
    // Reads `k` by reference, so it must be called while `k` is still at the option. For "-x 1"
    // alone, k = 0 and count = 2 give 2 < 2, which is false, and the message asks for 2 values.
    auto values_left = [&](size_t count) {
      if (k + count < args.size()) return true;
      *error = count == 1 ? Format("%s wants a value", option.c_str())
                          : Format("%s wants %zu values", option.c_str(), count);
      return false;
    };
    // Comes before the lookup in kRules, which would otherwise report these options as unknown.
    if (const char* refused = RefusedOption(option)) {
      *error = refused;
      return std::nullopt;
    }
    if (option == "-a") {
      if (!values_left(1)) return std::nullopt;
      std::optional<Axis> axis = SchemesAxis(args[++k], error);
      if (!axis) return std::nullopt;
      axes.push_back(std::move(*axis));
      continue;
    }
    if (option == "-func") {
      // Uniform revocation is the only function there is: -func u changes
      // nothing and is not part of a configuration.
      if (!values_left(1)) return std::nullopt;
      if (args[++k] != "u") {
        *error =
            Format("value not allowed for -func: \"%s\" (only u, uniform revocation)",
                   args[k].c_str());
        return std::nullopt;
      }
      continue;
    }
    const Rule* rule = nullptr;
    for (const Rule& r : kRules) {
      if (option == r.option) rule = &r;
    }
    if (rule == nullptr) {
      *error = Format("unknown option of the simulator: \"%s\"", option.c_str());
      return std::nullopt;
    }
    if (rule->kind == Kind::kX) {
      if (!values_left(2)) return std::nullopt;
      // Both lists are read relative to the option, so `k` moves only after both have been parsed.
      const auto lows = ParseNumbers(*rule, args[k + 1], error);
      if (!lows) return std::nullopt;
      const auto highs = ParseNumbers(*rule, args[k + 2], error);
      if (!highs) return std::nullopt;
      k += 2;
      Axis axis{Kind::kX, {}};
      // The two lists become one axis of pairs, the minimum outermost: "-x 1,2 3,4" gives (1,3),
      // (1,4), (2,3), (2,4).
      for (int32_t low : *lows) {
        for (int32_t high : *highs) axis.values.push_back({low, high});
      }
      axes.push_back(std::move(axis));
      continue;
    }
    if (!values_left(1)) return std::nullopt;
    const auto numbers = ParseNumbers(*rule, args[++k], error);
    if (!numbers) return std::nullopt;
    Axis axis{rule->kind, {}};
    for (int32_t v : *numbers) axis.values.push_back({v, 0});
    // An option given twice gets two axes. Resolve lets the later one win, and the combinations
    // that thereby coincide are dropped in ExpandSweep.
    axes.push_back(std::move(axis));
  }
  return axes;
}

// The settings of one combination of values, resolved.
Configuration Resolve(const std::vector<Axis>& axes, const std::vector<size_t>& at) {
  Configuration c;
  int32_t t = 1;  // as given; 1 is the simulator's "no -t"
  // The axes are in command-line order, which makes a later option override an earlier one: "-r 2
  // -rh 5" ends with rh 5 and rl 2, while "-rh 5 -r 2" ends with 2 and 2.
  for (size_t i = 0; i < axes.size(); ++i) {
    const auto& v = axes[i].values[at[i]];
    switch (axes[i].kind) {
      case Kind::kN:
        c.n = v[0];
        break;
      case Kind::kR:
        c.rh = c.rl = v[0];
        break;
      case Kind::kRh:
        c.rh = v[0];
        break;
      case Kind::kRl:
        c.rl = v[0];
        break;
      case Kind::kT:
        t = v[0];
        break;
      case Kind::kF:
        c.f = v[0];
        break;
      case Kind::kP:
        c.p = v[0];
        break;
      case Kind::kA:
        c.a = static_cast<Schemes>(v[0]);
        break;
      case Kind::kX:
        c.xmin = v[0];
        c.xmax = v[1];
        break;
    }
  }
  // The batch of the scheme that does not run copies the other, so it cannot split one
  // configuration in two. This waits for the end of the loop because -a may precede the batch
  // options.
  if (c.a == Schemes::kLkh) c.rh = c.rl;
  if (c.a == Schemes::kHsd) c.rl = c.rh;
  int32_t leaves = 1;
  while (leaves < c.n) leaves *= 2;
  const int32_t revocable = c.xmax == 0 ? c.n : leaves;
  // Needs the final n and xmax, hence the separate `t` until here. With 64 users and no joins, 1,
  // 64 and 100 all become 64 and 8 stays 8. With 20 users and joins on there are 32 leaves, so 25
  // stays and 40 becomes 32.
  c.t = t == 1 ? revocable : std::min(t, revocable);
  if (c.xmax == 0) c.xmin = 0;
  return c;
}

}  // namespace

const char* SchemesWord(Schemes schemes) {
  switch (schemes) {
    case Schemes::kHsd:
      return "hsd";
    case Schemes::kLkh:
      return "lkh";
    case Schemes::kBoth:
      break;
  }
  return "both";
}

std::optional<Schemes> SchemesOfWord(std::string_view word) {
  if (word == "hsd") return Schemes::kHsd;
  if (word == "lkh") return Schemes::kLkh;
  if (word == "both") return Schemes::kBoth;
  return std::nullopt;
}

std::vector<std::string> Configuration::Arguments() const {
  std::vector<std::string> args = {"-n", std::to_string(n)};
  auto add = [&args](const char* option, int32_t value) {
    args.push_back(option);
    args.push_back(std::to_string(value));
  };
  // Equal batches are always written as -r, however they were given, so that they have one
  // spelling.
  if (rh == rl) {
    add("-r", rh);
  } else {
    add("-rh", rh);
    add("-rl", rl);
  }
  int32_t leaves = 1;
  while (leaves < n) leaves *= 2;
  // Uses the same bound as Resolve, and leaves -t out when everything is revoked. A resolved
  // target of 1 means that only 1 can be revoked, so "-t 1", which would read back as no limit, is
  // not written.
  if (t < (xmax == 0 ? n : leaves)) add("-t", t);
  // The 3 here and the 1 below must equal the initial values in Configuration, or an omitted
  // option would read back as a different setting.
  if (f != 3) add("-f", f);
  if (p != 1) add("-p", p);
  if (a != Schemes::kBoth) {
    args.push_back("-a");
    args.push_back(SchemesWord(a));
  }
  if (xmax != 0) {
    add("-x", xmin);
    args.push_back(std::to_string(xmax));
  }
  // At most 15 arguments for a resolved configuration: -a appears only with a single scheme, whose
  // batches are equal and take -r alone, so -a and the longer -rh -rl form never meet.
  return args;
}

std::string Configuration::Options() const {
  std::string text;
  for (const std::string& arg : Arguments()) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

std::optional<std::vector<Configuration>> ExpandSweep(
    const std::vector<std::string>& args, std::string* error) {
  const std::optional<std::vector<Axis>> axes = ParseAxes(args, error);
  if (!axes) return std::nullopt;
  int64_t combinations = 1;
  for (const Axis& axis : *axes) {
    combinations *= static_cast<int64_t>(axis.values.size());
    // Checked after each factor, so the product stays small enough for int64_t. The count is taken
    // before duplicates are removed: repeated values in the lists count towards the limit.
    if (combinations > kMaxConfigurations) {
      *error = Format("the lists give more than %lld configurations",
                      static_cast<long long>(kMaxConfigurations));
      return std::nullopt;
    }
  }
  std::vector<Configuration> configurations;
  std::set<std::string> seen;
  // One position per axis, all starting at 0, which is valid because SplitList never returns an
  // empty list. With no axes the loop below runs once and gives the default configuration.
  std::vector<size_t> at(axes->size(), 0);
  while (true) {
    Configuration c = Resolve(*axes, at);
    // The comparison is on the resolved form, and the first occurrence keeps its place in the
    // order.
    if (seen.insert(c.Options()).second) configurations.push_back(c);
    // The next combination: the last option's list turns fastest.
    size_t i = at.size();
    while (i > 0 && ++at[i - 1] == (*axes)[i - 1].values.size()) at[--i] = 0;
    // Reached with 0 when every position has wrapped round. Two axes of 2 values go (0,0), (0,1),
    // (1,0), (1,1) and then stop.
    if (i == 0) break;
  }
  return configurations;
}

const std::vector<NumericSetting>& NumericSettings() {
  // Built on the first call and kept for the whole program, so the returned reference stays valid.
  // The schemes are absent because `field` can point only to int32_t members.
  static const std::vector<NumericSetting> kSettings = {
      {"n", "group size (-n)", &Configuration::n},
      {"rh", "HSD batch size (-rh)", &Configuration::rh},
      {"rl", "LKH batch size (-rl)", &Configuration::rl},
      {"t", "revocations (-t)", &Configuration::t},
      {"f", "fan-out (-f)", &Configuration::f},
      {"p", "imbalance allowed (-p)", &Configuration::p},
      {"xmin", "least users a join admits (-x)", &Configuration::xmin},
      {"xmax", "most users a join admits (-x)", &Configuration::xmax},
  };
  return kSettings;
}
