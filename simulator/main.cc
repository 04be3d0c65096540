#include "simulator/main.h"

#include <cassert>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "base/atomicfile.h"
#include "simulator/classiclkh.h"
#include "simulator/creasij.h"
#include "simulator/errore.h"
#include "simulator/lkh.h"
#include "simulator/resultfile.h"
#include "simulator/steiner.h"
#include "simulator/worker.h"

const char* const nomefile[kNumeroFile] = {
    "nrevocati.dat", "lkh.dat",      "hsd.dat",    "nsubset.dat", "ins.dat",
    "canc.dat",      "revocati.dat", "subset.dat", "bil_lkh.dat", "bil_hsd.dat"};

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

// Files the run summary writes; removed with the result files at start-up so
// that a summary of an earlier run never stands beside a failed run's files.
const char* const kSummaryFiles[] = {"riassunto.dat", "totale.dat"};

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

// Users from which the Classic LKH work of a round is worth a second thread.
constexpr int32_t kBesideFrom = 8192;

// A FILE* that writes into memory, for what work on another thread prints.
class OutputBuffer {
 public:
  // Throws std::bad_alloc.
  OutputBuffer() : file_(open_memstream(&data_, &size_)) {
    if (file_ == nullptr) throw std::bad_alloc();
  }
  ~OutputBuffer() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(data_);
  }
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  std::FILE* file() const { return file_; }
  // Everything written so far.  Throws std::bad_alloc.
  std::string Take() {
    if (std::fflush(file_) != 0) throw std::bad_alloc();
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

// What the Classic LKH work of a round, made on the worker thread while the
// HSD step runs, leaves for the driver to report in the designed order.
struct LkhWork {
  std::string update_printed;         // what updating the tree printed
  std::optional<RekeyCounts> counts;  // none: the update failed
  chiave session{};                   // the tree's new root key
  bool checked = false;               // the session key was checked
  int verified = 1;                   // VerificaClassicLkh's result
  std::string check_printed;          // what the check printed
  std::exception_ptr failure;         // an exception of the update or the check
  bool failed_in_check = false;
};

// The state of one run, held for the whole run.
class Simulation {
 public:
  Simulation(std::FILE* out, std::FILE* err, RandomSource* source, int threads)
      : out_(out), err_(err), source_(source), threads_(threads) {}

  int Run(int argc, char** argv);
  // Key copies delivered and withdrawn so far, both schemes together, as one
  // thread would have made them.
  int64_t deliveries() const {
    return alberosd_.albero.deliveries() + utenticlkh_.deliveries() -
           unreported_lkh_.deliveries;
  }
  int64_t withdrawals() const {
    return alberosd_.albero.withdrawals() + utenticlkh_.withdrawals() -
           unreported_lkh_.withdrawals;
  }

 private:
  void StartUp(int argc, char** argv);
  void init();
  void Round();
  void HsdStep();
  // verifica of the HSD session key, shared with the other thread when the
  // schemes run beside each other.
  bool HsdKeyHeld();
  bool LkhDue() const;
  void LkhStep();
  // The HSD step, with the Classic LKH work of the round on the worker
  // thread meanwhile; the LKH step's output, files and failures follow in
  // the order LkhStep would give them.
  void SchemesBeside();
  void UpdateLkhBeside(LkhWork& work);
  // Parts of the LKH step after the tree's update.
  [[noreturn]] void LkhUpdateFailed() const;
  void ReportLkhCount();
  [[noreturn]] void LkhCheckFailed() const;
  void EndLkhStep();
  void JoinStep();
  void EndOfRun();
  [[noreturn]] void CoverDump();
  bool verbose() const { return ambiente_.verbose != 0; }
  void Trace(const char* text) {
    if (verbose()) std::fputs(text, out_);
  }

  std::FILE* out_;
  std::FILE* err_;  // may be null: the warnings are then dropped
  RandomSource* source_;
  std::unique_ptr<RandomSource> own_source_;
  int threads_;
  Worker worker_;
  // While the schemes run beside each other: where each offers the other
  // thread its session-key check.  Null otherwise.
  ScanBoard board_;
  ScanBoard* beside_ = nullptr;
  // The Classic LKH work made on the worker in a round whose HSD step ended
  // the run: one thread would never have begun it.
  struct {
    int64_t deliveries = 0;
    int64_t withdrawals = 0;
  } unreported_lkh_;

  enviroment ambiente_;
  sdtree alberosd_;
  l_revocati lista_revocati_;
  lkh cstree_;
  lkh classiclkh_;
  UserArray utenticlkh_;
  copertura cover_;
  chiave sessione_{};
  // Revocations drawn when the last HSD batch was processed: the users a
  // cover can have gained since.
  int32_t drawn_at_last_hsd_ = 0;
  int64_t niterazioni_ = 0;
  int64_t numeromessaggi_ = 0;
  int64_t totalehsd_ = 0;
  int64_t totalelkh_ = 0;
  FilePtr hsd_, lkh_, nrevocati_;
};

int Simulation::Run(int argc, char** argv) {
  StartUp(argc, argv);
  {
    // The per-round files stay open from round to round.
    AppendSession appending;
    while (alberosd_.tot_revocati < ambiente_.finale) Round();
  }
  EndOfRun();
  return kExitOk;
}

void Simulation::StartUp(int argc, char** argv) {
  for (const char* name : nomefile) std::remove(name);
  for (const char* name : kSummaryFiles) std::remove(name);
  // The half-written summaries of a run killed at its end (their names take
  // memory: after the summaries themselves, which must go whatever happens).
  for (const char* name : kSummaryFiles) {
    std::remove(AtomicFile::TemporaryName(name).c_str());
  }
  ambiente_.alberosd = &alberosd_;
  std::vector<std::string> warnings;
  crea_ambiente(argc, argv, &ambiente_, &warnings);
  if (err_ != nullptr && !warnings.empty()) {
    for (const std::string& line : warnings) std::fputs(line.c_str(), err_);
    std::fflush(err_);
  }
  if (source_ == nullptr) {
    if (ambiente_.seme) {
      own_source_ = std::make_unique<SeededRandom>(*ambiente_.seme);
    } else {
      own_source_ = std::make_unique<OpenSslRandom>();
    }
    source_ = own_source_.get();
  }
  try {
    lista_revocati_.revocati.assign(static_cast<size_t>(alberosd_.numerofoglie), 0);
    utenticlkh_.Reset(static_cast<size_t>(alberosd_.numerofoglie));
  } catch (const std::bad_alloc&) {
    throw FatalError("Errore nell'allocazione della memoria, fatale\n");
  }
  hsd_.reset(std::fopen(nomefile[2], "w"));
  if (hsd_) lkh_.reset(std::fopen(nomefile[1], "w"));
  if (lkh_) nrevocati_.reset(std::fopen(nomefile[0], "w"));
  if (!nrevocati_)
    throw FatalError("Impossibile salvare il numero di messaggi su file\n");
  Trace("Entro in init\n");
  init();
  Trace("Passato init\n");
}

void Simulation::init() {
  const char kInitError[] = "Errore nell'inizializzazione delle strutture datim fatale\n";
  try {
    initsd(alberosd_, lista_revocati_);
  } catch (const std::bad_alloc&) {
    throw FatalError(kInitError);
  }
  if (initlkh(&cstree_, ambiente_.numerofigli, ambiente_.sbilanciamento) != 1) {
    throw FatalError(kInitError);
  }
  if (InitClassicLkh(&classiclkh_, alberosd_.numerofoglie - 1, ambiente_.numero_utenti,
                     ambiente_.numerofigli, ambiente_.sbilanciamento, utenticlkh_,
                     out_) != 1) {
    throw FatalError(kInitError);
  }
}

void Simulation::Round() {
  if (verbose()) {
    std::fprintf(out_, "Entro in revoca con num_revocati pari a %ld\n",
                 static_cast<long>(lista_revocati_.tot_revocati));
  }
  revoca(ambiente_, lista_revocati_, *source_);
  std::fprintf(nrevocati_.get(), "%ld\n",
               static_cast<long>(lista_revocati_.tot_revocati));
  if (verbose()) {
    std::fprintf(out_, "Esco da revoca con num_revocati pari a %ld\n",
                 static_cast<long>(lista_revocati_.tot_revocati));
  }
  if (ambiente_.algoritmi == 3 && threads_ > 1 && alberosd_.numerofoglie >= kBesideFrom &&
      LkhDue()) {
    SchemesBeside();
  } else {
    if (ambiente_.algoritmi != 2) HsdStep();
    if (ambiente_.algoritmi != 1) LkhStep();
  }
  std::fputs("\r", out_);
  if (ambiente_.max != 0 && alberosd_.esclusi > 0) JoinStep();
  if (verbose()) {
    std::fprintf(out_, "alberosd.tot_revocati=%ld  (<) ambiente.finale=%ld\n",
                 static_cast<long>(alberosd_.tot_revocati),
                 static_cast<long>(ambiente_.finale));
  }
}

void Simulation::HsdStep() {
  const long revoked = lista_revocati_.tot_revocati;
  if (!verbose()) std::fprintf(out_, "%ld\t", revoked - alberosd_.esclusi);
  const bool due =
      lista_revocati_.tot_revocati - lista_revocati_.primo_hsd >= ambiente_.lotto_hsd ||
      alberosd_.tot_revocati == ambiente_.finale;
  if (!due) {
    std::fputs("-\t", out_);
    std::fputs("-\n", hsd_.get());
    AppendOrFail(nomefile[9], "-\n");
    return;
  }
  lista_revocati_.primo_hsd += ambiente_.lotto_hsd;
  Trace("Entro in calcolasij\n");
  calcolasij(alberosd_, cover_, lista_revocati_);
  Trace("Esco da calcolasij\n");
  Trace("Entro in controlla_copertura\n");
  if (controlla_copertura(cover_, lista_revocati_, alberosd_, out_) != 0) CoverDump();
  Trace("Esco da controlla_copertura\n");
  Trace("Entro in Lkh\n");
  // The cover grows by at most two subsets per user revoked since the last
  // batch.  A batch can follow more new revocations than lotto_hsd when the
  // round quota does not divide it.
  const int32_t drawn = alberosd_.tot_revocati - drawn_at_last_hsd_;
  drawn_at_last_hsd_ = alberosd_.tot_revocati;
  if (niterazioni_ != 0 && ambiente_.max == 0 &&
      NumeroSubset(cstree_.nsubsets, cover_.dimensione(),
                   std::max(ambiente_.lotto_hsd, drawn)) == 0) {
    throw FatalError("Errore nel numero dei subset!\n");
  }
  numeromessaggi_ =
      Lkh(&cstree_, cover_.elementi, alberosd_.albero, alberosd_.numerofoglie, out_);
  if (numeromessaggi_ < 0) {
    throw FatalError(Format("Errore nell'aggiornamento dell'albero HSD al passo %lld\n",
                            static_cast<long long>(niterazioni_)));
  }
  Trace("Esco da Lkh\n");
  std::fprintf(hsd_.get(), "%lld\n", static_cast<long long>(numeromessaggi_));
  Trace("Entro in sessionkey\n");
  Sessionkey(cstree_, &sessione_);
  Trace("Esco da sessionkey\n");
  Trace("Entro in verifica di HSD\n");
  // When every leaf is revoked nobody is to hold the key.
  if (lista_revocati_.tot_revocati != alberosd_.numerofoglie && !HsdKeyHeld()) {
    throw FatalError(
        Format("L'algoritmo HSD non ha funzionato al passo %lld!\n e con %ld "
               "revocati\n",
               static_cast<long long>(niterazioni_), revoked));
  }
  Trace("Esco da verifica di HSD\n");
  if (!verbose()) std::fprintf(out_, "%lld\t", static_cast<long long>(numeromessaggi_));
  if (verbose()) std::fprintf(out_, "Sono stati revocati %ld utenti\n", revoked);
  ++niterazioni_;
  if (verbose()) {
    std::fprintf(out_, "il numero utenti \xE8:%ld,i messaggi sono:%lld\n",
                 static_cast<long>(alberosd_.numerofoglie) - revoked,
                 static_cast<long long>(numeromessaggi_));
  }
  Trace("Entro in PulisciRevocati\n");
  PulisciRevocati(alberosd_.albero, alberosd_.numerofoglie, ambiente_.lotto_hsd,
                  lista_revocati_);
  Trace("Esco da PulisciRevocati\n");
  totalehsd_ += numeromessaggi_;
}

bool Simulation::HsdKeyHeld() {
  if (beside_ == nullptr) return verifica(sessione_, alberosd_, out_) != 0;
  const UserArray& users = alberosd_.albero;
  SharedScan scan(users, users.Holds(sessione_), alberosd_.numerofoglie);
  const int32_t fault = beside_->Run(ScanBoard::kHsd, scan);
  return fault < 0 || ReportHsdFault(alberosd_, fault, out_) != 0;
}

void Simulation::CoverDump() {
  std::fprintf(out_,
               "ERRORE NEL CALCOLO DELLA COPERTURA!!!\nHo %ld insiemi di copertura.\n",
               static_cast<long>(cover_.dimensione()));
  for (const sij& s : cover_.elementi) {
    std::fprintf(out_, "%ld;%ld\t", static_cast<long>(s.i), static_cast<long>(s.j));
  }
  std::fputs("\nl_revocati:\n", out_);
  for (int32_t k = 0; k < lista_revocati_.tot_revocati; ++k) {
    std::fprintf(out_, "%ld ", static_cast<long>(lista_revocati_.revocati[k]));
  }
  std::fputs("\nI revocati sono:\n", out_);
  for (int32_t u = 0; u < alberosd_.numerofoglie; ++u) {
    if (alberosd_.albero[u].revocato == 1) {
      std::fprintf(out_, "%ld ", static_cast<long>(u) + alberosd_.numerofoglie - 1);
    }
  }
  std::fputs("\n", out_);
  std::fprintf(out_, "Ho %ld revocati.\n",
               static_cast<long>(lista_revocati_.tot_revocati));
  std::fputs("Albero sd:\n", out_);
  std::fprintf(out_, "\tNumero foglie: %ld\n", static_cast<long>(alberosd_.numerofoglie));
  std::fprintf(out_, "\tProssimo: %ld\n", static_cast<long>(alberosd_.prossimo));
  std::fprintf(out_, "\tEsclusi: %ld\n", static_cast<long>(alberosd_.esclusi));
  throw FatalError(
      Format("\tTot Revocato: %ld\n", static_cast<long>(alberosd_.tot_revocati)));
}

bool Simulation::LkhDue() const {
  return lista_revocati_.tot_revocati - lista_revocati_.primo_lkh >=
             ambiente_.lotto_lkh ||
         alberosd_.tot_revocati == ambiente_.finale;
}

void Simulation::LkhStep() {
  const int32_t numerofoglie = alberosd_.numerofoglie;
  if (ambiente_.algoritmi == 2) {
    // The point the batch in progress reaches.
    std::fprintf(out_, "%ld\t",
                 static_cast<long>(std::min<int64_t>(int64_t{lista_revocati_.primo_lkh} +
                                                         ambiente_.lotto_lkh,
                                                     numerofoglie) -
                                   alberosd_.esclusi));
  }
  if (!LkhDue()) {
    std::fputs("-\t", out_);
    std::fputs("-\n", lkh_.get());
    AppendOrFail(nomefile[8], "-\n");
    return;
  }
  Trace("Entro in RevocaClassicLkh\n");
  Trace("Esco da RevocaClassicLkh\n");
  Trace("Entro in ClassicLkh\n");
  numeromessaggi_ = ClassicLkh(classiclkh_, &lista_revocati_, ambiente_, utenticlkh_,
                               numerofoglie, out_);
  if (numeromessaggi_ < 0) LkhUpdateFailed();
  ReportLkhCount();
  Sessionkey(classiclkh_, &sessione_);
  Trace("Entro in VerificaClassicLkh\n");
  if (lista_revocati_.tot_revocati != numerofoglie &&
      VerificaClassicLkh(sessione_, utenticlkh_, numerofoglie, out_) == 0) {
    LkhCheckFailed();
  }
  EndLkhStep();
}

void Simulation::LkhUpdateFailed() const {
  throw FatalError(Format("Errore nell'aggiornamento dell'albero LKH con %ld revocati\n",
                          static_cast<long>(lista_revocati_.tot_revocati)));
}

void Simulation::ReportLkhCount() {
  Trace("Messaggi totali LKH: ");
  std::fprintf(out_, "%lld", static_cast<long long>(numeromessaggi_));
  std::fprintf(lkh_.get(), "%lld\n", static_cast<long long>(numeromessaggi_));
  Trace("Esco da ClassicLkh\n");
}

void Simulation::LkhCheckFailed() const {
  throw FatalError(
      Format("L'algoritmo LKH non ha funzionato al passo %lld!\n e con %ld "
             "revocati\n",
             static_cast<long long>(niterazioni_),
             static_cast<long>(lista_revocati_.tot_revocati)));
}

void Simulation::EndLkhStep() {
  Trace("Esco da VerificaClassicLkh\n");
  Trace("Entro in PulisciRevocati\n");
  PulisciRevocati(utenticlkh_, alberosd_.numerofoglie, ambiente_.lotto_lkh,
                  lista_revocati_);
  Trace("Esco da PulisciRevocati\n");
  totalelkh_ += numeromessaggi_;
}

void Simulation::SchemesBeside() {
  // The worker touches only the Classic LKH tree, its users and primo_lkh,
  // and reads the settings, the SD tree's size and the revoked entries, which
  // the HSD step only reads (of the revoked list it moves primo_hsd alone);
  // it prints into buffers and writes no file.  The session key it takes is
  // its own until the HSD step is over.
  LkhWork work;
  const int64_t delivered = utenticlkh_.deliveries();
  const int64_t withdrawn = utenticlkh_.withdrawals();
  board_.Reset();
  beside_ = &board_;
  worker_.Start([this, &work] {
    UpdateLkhBeside(work);
    // Done first: the HSD check, if under way, goes faster with two.
    board_.Over(ScanBoard::kLkh);
    board_.Join(ScanBoard::kHsd, /*wait=*/false);
  });
  try {
    HsdStep();
    beside_ = nullptr;
    // Done first: the Classic LKH check, once offered, goes faster with two.
    board_.Join(ScanBoard::kLkh, /*wait=*/true);
  } catch (...) {
    beside_ = nullptr;
    // A failed HSD step ends the run before the LKH step would begin.
    worker_.Wait();
    unreported_lkh_.deliveries = utenticlkh_.deliveries() - delivered;
    unreported_lkh_.withdrawals = utenticlkh_.withdrawals() - withdrawn;
    throw;
  }
  worker_.Wait();

  Trace("Entro in RevocaClassicLkh\n");
  Trace("Esco da RevocaClassicLkh\n");
  Trace("Entro in ClassicLkh\n");
  std::fwrite(work.update_printed.data(), 1, work.update_printed.size(), out_);
  if (work.failure && !work.failed_in_check) std::rethrow_exception(work.failure);
  if (!work.counts ||
      !SaveBalancedCount(nomefile[8], work.counts->with_balancing, out_)) {
    LkhUpdateFailed();
  }
  numeromessaggi_ = work.counts->without_balancing;
  ReportLkhCount();
  sessione_ = work.session;
  Trace("Entro in VerificaClassicLkh\n");
  if (work.failure) std::rethrow_exception(work.failure);
  if (work.checked && work.verified == 0) {
    std::fwrite(work.check_printed.data(), 1, work.check_printed.size(), out_);
    LkhCheckFailed();
  }
  EndLkhStep();
}

void Simulation::UpdateLkhBeside(LkhWork& work) {
  const int32_t numerofoglie = alberosd_.numerofoglie;
  try {
    OutputBuffer printed;
    work.counts = UpdateClassicLkh(classiclkh_, &lista_revocati_, ambiente_, utenticlkh_,
                                   numerofoglie, printed.file());
    work.update_printed = printed.Take();
  } catch (...) {
    work.failure = std::current_exception();
    return;
  }
  if (!work.counts) return;
  try {
    Sessionkey(classiclkh_, &work.session);
    if (lista_revocati_.tot_revocati != numerofoglie) {
      OutputBuffer printed;
      work.checked = true;
      SharedScan scan(utenticlkh_, utenticlkh_.Holds(work.session), numerofoglie);
      const int32_t fault = board_.Run(ScanBoard::kLkh, scan);
      work.verified =
          fault < 0 ? 1 : ReportClassicLkhFault(utenticlkh_, fault, printed.file());
      work.check_printed = printed.Take();
    }
  } catch (...) {
    work.failure = std::current_exception();
    work.failed_in_check = true;
  }
}

void Simulation::JoinStep() {
  const int32_t n = inserisci(alberosd_.albero, ambiente_.min, ambiente_.max,
                              alberosd_.prossimo, alberosd_.numerofoglie, *source_);
  for (int32_t u = alberosd_.prossimo; u < alberosd_.prossimo + n; ++u) {
    alberosd_.enabled_users.Set(u, true);
  }
  if (verbose()) std::fprintf(out_, "Abilito %ld utenti!\n", static_cast<long>(n));
  if (AbilitaClassicLkh(classiclkh_, utenticlkh_, alberosd_.numerofoglie,
                        alberosd_.prossimo, n, out_) == -1) {
    throw FatalError("Errore nell'inserimento di utenti nell'alg. LKH\n");
  }
  lista_revocati_.tot_revocati -= n;
  alberosd_.esclusi -= n;
  lista_revocati_.primo_hsd -= n;
  lista_revocati_.primo_lkh -= n;
  alberosd_.prossimo += n;
  // The admitted users are the first n entries of the list (the excluded
  // leaves, in ascending order): the others move down in their order.
  auto& ids = lista_revocati_.revocati;
  std::copy(ids.begin() + n, ids.begin() + n + lista_revocati_.tot_revocati, ids.begin());
}

void Simulation::EndOfRun() {
  bool saved = std::fclose(lkh_.release()) == 0;
  saved = std::fclose(hsd_.release()) == 0 && saved;
  saved = std::fclose(nrevocati_.release()) == 0 && saved;
  if (!saved) throw FatalError("Impossibile salvare il numero di messaggi su file\n");
  Riassunto(ambiente_.algoritmi);
  Totale(totalelkh_, totalehsd_);
  Trace("L'algoritmo e' stato eseguito con successo\n");
  std::fputs("\n", out_);
}

// a + b, held at the nearest int64_t limit instead of wrapping: the bil files
// are read back from the working directory, where any content can stand.
int64_t AddClamped(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

// Which result files are columns of the summary, by `nomefile` index, for
// HSD only, LKH only and both schemes.
constexpr int kSelezione[3][kNumeroFile] = {
    {1, 0, 1, 1, 1, 1, 1, 1, 0, 1},
    {1, 1, 0, 0, 0, 0, 1, 0, 1, 0},
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
};

}  // namespace

int verifica(const chiave& sess, const sdtree& albero, std::FILE* out) {
  const int32_t fault =
      albero.albero.FirstAtFault(albero.albero.Holds(sess), 0, albero.numerofoglie);
  return fault < 0 ? 1 : ReportHsdFault(albero, fault, out);
}

int ReportHsdFault(const sdtree& albero, int32_t u, std::FILE* out) {
  if (albero.albero[u].revocato == 1) {
    std::fprintf(out, "\nL'utente %d ha la chiave ma e' revocato\n", u);
    return 0;
  }
  std::fprintf(out, "\nL'utente %d non ha la chiave ma e' legittimo (revocato vale %d)\n",
               u, 0);
  if (u + 1 < albero.numerofoglie) {
    std::fprintf(out, "\nPer l'utente successivo %d revocato vale %d\n", u + 1,
                 albero.albero[u + 1].revocato);
  }
  return 0;
}

void PulisciRevocati(UserArray& utenti, int32_t nutenti, int32_t maxrevocati,
                     const l_revocati& lista_revocati) {
  const int32_t stop =
      std::max(0, lista_revocati.tot_revocati - std::max(0, maxrevocati));
  for (int32_t k = lista_revocati.tot_revocati - 1; k >= stop; --k) {
    const int64_t user = int64_t{lista_revocati.revocati[k]} - nutenti + 1;
    if (user >= 0 && user < nutenti) utenti.Clear(static_cast<int32_t>(user));
  }
}

void Riassunto(int algoritmi) {
  const char kErrore[] =
      "Errore nella creazione del file riassuntivo della simulazione\n";
  // Written beside its name and renamed over it once complete: a run killed
  // or stopped by a full disk here leaves no riassunto.dat at all, never a
  // cut one that a batch would keep as a run's summary.
  AtomicFile riassunto("riassunto.dat");
  if (!riassunto.is_open()) throw FatalError(kErrore);
  if (algoritmi < 1 || algoritmi > 3) throw FatalError("Errore interno\n");
  const int* selected = kSelezione[algoritmi - 1];
  FilePtr files[kNumeroFile];
  for (int k = 0; k < kNumeroFile; ++k) {
    if (!selected[k]) continue;
    files[k].reset(std::fopen(nomefile[k], "r"));
    if (!files[k]) throw FatalError(std::string("1") + kErrore);
  }
  // Lines are taken at most 9,999 bytes at a time; a longer line goes on in
  // the same column of the next row.
  char line[10000];
  while (!std::feof(files[0].get())) {
    for (int k = 0; k < kNumeroFile; ++k) {
      if (!selected[k]) continue;
      if (std::fgets(line, sizeof(line), files[k].get()) == nullptr) {
        if (std::feof(files[k].get())) break;
        throw FatalError(
            Format("4Errore nella creazione del file riassuntivo della simulazione nella "
                   "lettura "
                   "del file %s\n",
                   nomefile[k]));
      }
      if (char* newline = std::strchr(line, '\n')) *newline = '\t';
      if (std::fputs(line, riassunto.file()) == EOF) {
        throw FatalError(std::string("5") + kErrore);
      }
    }
    if (std::fputc('\n', riassunto.file()) == EOF) {
      throw FatalError(std::string("6") + kErrore);
    }
  }
  if (!riassunto.Close()) throw FatalError(std::string("5") + kErrore);
  if (!riassunto.Commit()) throw FatalError(kErrore);
}

int64_t Somma(const char* file) {
  FilePtr in(std::fopen(file, "r"));
  if (!in) return 0;
  int64_t sum = 0;
  char line[100];
  while (std::fgets(line, sizeof(line), in.get()) != nullptr) {
    sum = AddClamped(sum, std::strtoll(line, nullptr, 10));  // "-" gives 0
  }
  return sum;
}

void Totale(int64_t totlkh, int64_t tothsd) {
  const char kErrore[] =
      "Errore: impossibile salvare su file il numero totale di messaggi\n";
  AtomicFile totale("totale.dat");
  if (!totale.is_open()) throw FatalError(kErrore);
  std::fprintf(totale.file(), "HSD\tTotale messaggi senza bilanciamento: %lld\n",
               static_cast<long long>(tothsd));
  std::fprintf(totale.file(), "HSD\tTotale messaggi con bilanciamento: %lld\n",
               static_cast<long long>(AddClamped(tothsd, Somma(nomefile[9]))));
  std::fprintf(totale.file(), "LKH\tTotale messaggi senza bilanciamento: %lld\n",
               static_cast<long long>(totlkh));
  std::fprintf(totale.file(), "LKH\tTotale messaggi con bilanciamento: %lld\n",
               static_cast<long long>(AddClamped(totlkh, Somma(nomefile[8]))));
  if (!totale.Commit()) throw FatalError(kErrore);
}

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

int RunSimulator(int argc, char** argv, std::FILE* out, RandomSource* source,
                 std::FILE* err, const RunOptions& options) {
  int status;
  // Made empty, without allocating: a run out of memory from its first
  // allocation still clears the results of the run before.
  Simulation simulation(out, err, source, options.threads);
  try {
    status = simulation.Run(argc, argv);
  } catch (const FatalError& e) {
    std::fwrite(e.message().data(), 1, e.message().size(), out);
    status = e.status();
    if (err != nullptr && !e.reason().empty()) {
      std::fflush(out);  // the reason comes after the usage message
      std::fwrite(e.reason().data(), 1, e.reason().size(), err);
      std::fflush(err);
    }
  } catch (const std::bad_alloc&) {
    std::fputs("Errore nell'allocazione della memoria, fatale\n", out);
    status = kExitFatal;
  }
  std::fflush(out);
  if (options.counts != nullptr) {
    std::fprintf(options.counts, "deliveries %lld withdrawals %lld\n",
                 static_cast<long long>(simulation.deliveries()),
                 static_cast<long long>(simulation.withdrawals()));
    std::fflush(options.counts);
  }
  return status;
}
