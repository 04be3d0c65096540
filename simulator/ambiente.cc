#include "simulator/ambiente.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "simulator/errore.h"
#include "simulator/tipi.h"

const char kHelpText[] =
    "Simulatore HSD\\LKH\n"
    "Opzioni:\n"
    "-h\t\tStampa questo messaggio\n"
    "-r numero:\tIndica quanti utenti si devono revocare ogni round (default vale 1)\n"
    "-v\t\tAttiva la verbosit\xE0 per il debugging\n"
    "-n numero:\tIndica il numero di utenti utilizzati per la simulazione (default vale "
    "16)\n"
    "-p numero:\tIndica lo sbilanciamento massimo ammesso dall'albero lkh utilizzato in "
    "HSD (default 1)\n"
    "-t numero:\tIndica il massimo degli utenti da revocare (default vale -n)\n"
    "-f numero:\tIndica il numero di figli per nodo dell'albero lkh utilizzato in HSD "
    "(default 3)\n"
    "-a lkh|hsd|both:\tIndica quale algoritmo usare per la simulazione\n"
    "-func u|e:\tSceglie il tipo di funzione di revoca, u per uniforme (default), e per "
    "esponenziale (non implementata)\n";

void info() { throw FatalError(kHelpText, kExitOk); }

namespace {

// ---- Reading the command line ----------------------------------------------
//
// The usage message names no fault, so every usage error carries one line
// for standard error saying which argument was at fault and why; and since
// numbers are read as "%ld" reads them ("1e4" gives 1, "abc" leaves the
// setting as it was), every number argument that was not read whole yields a
// warning line naming the value the run goes on with.

[[noreturn]] void UsageError(const std::string& reason) {
  throw FatalError(std::string("Uso del programma errato!\n") + kHelpText, kExitUsage,
                   "progetto: " + reason + "\n");
}

// The option words, each an argument of its own.
bool IsOptionWord(const std::string& arg) {
  static const char* const kWords[] = {"-p", "-n", "-r", "-rh",   "-rl", "-f", "-v",
                                       "-h", "-t", "-a", "-func", "-x",  "-s"};
  for (const char* word : kWords) {
    if (arg == word) return true;
  }
  return false;
}

// An argument as it was given, between double quotes, with control
// characters escaped so that an explanation stays one line.
std::string Quoted(const char* text) {
  std::string quoted = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      quoted += Format("\\x%02X", c);
    } else {
      quoted += *p;
    }
  }
  return quoted + "\"";
}

// The values a number setting admits.
struct Range {
  int64_t lo;
  int64_t hi = INT32_MAX;
};

// How much of an argument "%ld" reads.
enum class Reading {
  kWhole,     // the number and nothing but blanks around it
  kTrailing,  // a number, then characters that are ignored
  kNone,      // no digits after the leading blanks and the sign: nothing read
  kOverflow,  // a number beyond 32 bits
};

// Reads a number the way "%ld" reads it: leading white space, an optional
// sign, digits; anything after the digits is ignored.  Sets *value unless
// the result is kNone or kOverflow.
Reading ScanNumber(const char* text, int32_t* value) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  const char* digits = p;
  if (*digits == '+' || *digits == '-') ++digits;
  if (!std::isdigit(static_cast<unsigned char>(*digits))) return Reading::kNone;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(p, &end, 10);
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return Reading::kOverflow;
  *value = static_cast<int32_t>(v);
  while (std::isspace(static_cast<unsigned char>(*end))) ++end;
  return *end == '\0' ? Reading::kWhole : Reading::kTrailing;
}

// "da LO a HI" for the explanation of a value out of range.
std::string Admitted(Range range) {
  return Format("(sono ammessi i valori da %lld a %lld)",
                static_cast<long long>(range.lo), static_cast<long long>(range.hi));
}

// The explanation of a number argument whose value lies outside `range`;
// `value` is what was read from it, if a 32-bit number could be read.
std::string OutOfRange(const std::string& label, const char* text,
                       std::optional<int32_t> value, Range range) {
  // A plain decimal number is shown as it is; anything else as given and,
  // when a number was read from it, with what it was read as.
  const char* digits = text[0] == '-' ? text + 1 : text;
  const bool plain =
      *digits != '\0' && std::strspn(digits, "0123456789") == std::strlen(digits);
  std::string shown = plain ? std::string(text) : Quoted(text);
  if (!plain && value) shown += Format(", letto come %ld", static_cast<long>(*value));
  return "valore fuori intervallo per " + label + ": " + shown + " " + Admitted(range);
}

// Reads the simulator's options into the settings, keeping what the
// explanations need: which argument last set each number setting, and
// whether the option before an argument took an option word as its value
// (the sign of a forgotten value).
class OptionReader {
 public:
  OptionReader(int argc, char** argv, enviroment* env)
      : argc_(argc), argv_(argv), env_(env) {}

  // Reads every argument into the settings.  Throws the usage error at the
  // first argument at fault.
  void ReadAll();
  // Throws the usage error, naming the argument it came from, for the first
  // setting out of range.
  void CheckRanges() const;
  std::vector<std::string>& warnings() { return warnings_; }

 private:
  // The argument that gave a number setting its value.
  struct Origin {
    std::string label;           // the option, as in "-n" or "il minimo di -x"
    const char* text = nullptr;  // the argument as given; null: the default
  };

  // The argument after argv_[*k], as the value of an option; steps *k onto
  // it.  When there is none, the usage error says `missing`.
  const char* Value(int* k, const std::string& missing);
  // Reads `text` into *field for the option `label`, as "%ld" reads it, and
  // records in *origin, when given, that `text` set the field.
  void Number(const char* text, const std::string& label, Range range, int32_t* field,
              Origin* origin);

  const int argc_;
  char** const argv_;
  enviroment* const env_;
  std::vector<std::string> warnings_;
  Origin numero_utenti_, sbilanciamento_, lotto_hsd_, lotto_lkh_, numerofigli_, finale_,
      min_, max_;
  // Set while reading the values of an option: the first value that is an
  // option word, with the option it went to.
  std::string swallowed_;
};

constexpr Range kUtenti{1, kMaxUtenti};
constexpr Range kAlmenoUno{1};
constexpr Range kFigli{2};
constexpr Range kNonNegativo{0};
constexpr Range kSeme{INT32_MIN, INT32_MAX};

const char* OptionReader::Value(int* k, const std::string& missing) {
  if (*k + 1 >= argc_) UsageError(missing);
  return argv_[++*k];
}

void OptionReader::Number(const char* text, const std::string& label, Range range,
                          int32_t* field, Origin* origin) {
  if (swallowed_.empty() && IsOptionWord(text)) {
    swallowed_ = " (" + label + " ha preso " + Quoted(text) + " come valore)";
  }
  int32_t value = 0;
  switch (ScanNumber(text, &value)) {
    case Reading::kOverflow:
      UsageError(OutOfRange(label, text, std::nullopt, range));
    case Reading::kNone: {
      std::string kept = Format("%ld", static_cast<long>(*field));
      // A target of 1 stands for every user that can be revoked.
      if (field == &env_->finale && *field == 1) kept += " (cio\xE8 tutti)";
      warnings_.push_back("progetto: " + Quoted(text) +
                          " non contiene un numero: " + label + " resta " + kept + "\n");
      return;
    }
    case Reading::kTrailing:
      warnings_.push_back(
          Format("progetto: %s letto come %ld per %s (i caratteri dopo le "
                 "cifre sono ignorati)\n",
                 Quoted(text).c_str(), static_cast<long>(value), label.c_str()));
      break;
    case Reading::kWhole:
      break;
  }
  *field = value;
  if (origin != nullptr) *origin = {label, text};
}

void OptionReader::ReadAll() {
  if (argc_ > 18) {
    UsageError(Format("troppi argomenti (%d): se ne accettano al massimo 17", argc_ - 1));
  }
  for (int k = 1; k < argc_; ++k) {
    const std::string arg = argv_[k];
    // The previous option's value that was an option word, if any.
    const std::string swallowed = std::move(swallowed_);
    swallowed_.clear();
    const std::string missing = "manca il valore di " + arg;
    if (arg == "-p") {
      Number(Value(&k, missing), arg, kAlmenoUno, &env_->sbilanciamento,
             &sbilanciamento_);
    } else if (arg == "-n") {
      Number(Value(&k, missing), arg, kUtenti, &env_->numero_utenti, &numero_utenti_);
    } else if (arg == "-r") {
      Number(Value(&k, missing), arg, kAlmenoUno, &env_->lotto_hsd, &lotto_hsd_);
      env_->lotto_lkh = env_->lotto_hsd;
      lotto_lkh_ = lotto_hsd_;
    } else if (arg == "-rh") {
      Number(Value(&k, missing), arg, kAlmenoUno, &env_->lotto_hsd, &lotto_hsd_);
    } else if (arg == "-rl") {
      Number(Value(&k, missing), arg, kAlmenoUno, &env_->lotto_lkh, &lotto_lkh_);
    } else if (arg == "-f") {
      Number(Value(&k, missing), arg, kFigli, &env_->numerofigli, &numerofigli_);
    } else if (arg == "-v") {
      env_->verbose = 1;
    } else if (arg == "-h") {
      info();
    } else if (arg == "-t") {
      Number(Value(&k, missing), arg, kAlmenoUno, &env_->finale, &finale_);
    } else if (arg == "-a") {
      const char* word = Value(&k, missing);
      if (std::strcmp(word, "lkh") == 0) {
        env_->algoritmi = 2;
      } else if (std::strcmp(word, "hsd") == 0) {
        env_->algoritmi = 1;
      } else if (std::strcmp(word, "both") == 0) {
        env_->algoritmi = 3;
      } else {
        UsageError("valore non valido per -a: " + Quoted(word) +
                   " (sono ammessi lkh, hsd e both)");
      }
    } else if (arg == "-func") {
      const char* word = Value(&k, missing);
      if (std::strcmp(word, "u") != 0) {
        UsageError("valore non valido per -func: " + Quoted(word) +
                   " (\xE8 ammesso solo u, la revoca uniforme)");
      }
      env_->funzione = 1;
    } else if (arg == "-x") {
      const char* lo = Value(&k, "mancano i valori di -x (il minimo e il massimo)");
      const char* hi = Value(&k, "manca il massimo di -x");
      Number(lo, "il minimo di -x", kNonNegativo, &env_->min, &min_);
      Number(hi, "il massimo di -x", kNonNegativo, &env_->max, &max_);
    } else if (arg == "-s") {
      // A seed that cannot be read would silently make the run
      // irreproducible: refuse it.
      const char* text = Value(&k, missing);
      int32_t seed = 0;
      if (ScanNumber(text, &seed) == Reading::kNone) {
        UsageError("seme non valido per -s: " + Quoted(text) +
                   " (serve un numero intero)");
      }
      Number(text, arg, kSeme, &seed, nullptr);
      env_->seme = seed;
    } else {
      UsageError("argomento non riconosciuto: " + Quoted(argv_[k]) + swallowed);
    }
  }
}

void OptionReader::CheckRanges() const {
  const struct {
    int32_t value;
    Range range;
    const Origin& origin;
  } checks[] = {
      {env_->numero_utenti, kUtenti, numero_utenti_},
      {env_->sbilanciamento, kAlmenoUno, sbilanciamento_},
      {env_->max, kNonNegativo, max_},
      {env_->min, kNonNegativo, min_},
      {env_->lotto_lkh, kAlmenoUno, lotto_lkh_},
      {env_->lotto_hsd, kAlmenoUno, lotto_hsd_},
      {env_->numerofigli, kFigli, numerofigli_},
      {env_->finale, kAlmenoUno, finale_},
  };
  for (const auto& check : checks) {
    if (check.value >= check.range.lo && check.value <= check.range.hi) continue;
    assert(check.origin.text != nullptr);  // the defaults are all in range
    UsageError(
        OutOfRange(check.origin.label, check.origin.text, check.value, check.range));
  }
}

}  // namespace

int crea_ambiente(int argc, char** argv, enviroment* env,
                  std::vector<std::string>* warnings) {
  sdtree* const alberosd = env->alberosd;
  *env = enviroment{};
  env->alberosd = alberosd;
  OptionReader reader(argc, argv, env);
  reader.ReadAll();
  reader.CheckRanges();
  if (warnings != nullptr) {
    warnings->insert(warnings->end(), reader.warnings().begin(), reader.warnings().end());
  }
  // With one scheme, both batch fields hold that scheme's batch.
  if (env->algoritmi == 2) env->lotto_hsd = env->lotto_lkh;
  if (env->algoritmi == 1) env->lotto_lkh = env->lotto_hsd;
  int32_t numerofoglie = 1;
  while (numerofoglie < env->numero_utenti) numerofoglie *= 2;
  sdtree& tree = *env->alberosd;
  tree.numerofoglie = numerofoglie;
  tree.esclusi = numerofoglie - env->numero_utenti;
  tree.tot_revocati = 0;
  tree.prossimo = env->numero_utenti;
  // The target never exceeds what can be revoked: the real users, or every
  // leaf when joins admit the excluded ones.
  const int32_t revocable = env->max == 0 ? env->numero_utenti : numerofoglie;
  if (env->finale == 1) env->finale = revocable;
  env->finale = std::min(env->finale, revocable);
  return 1;
}
