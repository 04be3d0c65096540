#include "simulator/main.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/decimal.h"
#include "simulator/ambiente.h"
#include "simulator/classiclkh.h"
#include "simulator/errore.h"
#include "simulator/hsd.h"
#include "simulator/lkhutil.h"
#include "simulator/memoria.h"
#include "simulator/resultfile.h"
#include "simulator/riassunto.h"
#include "simulator/steiner.h"
#include "simulator/worker.h"

namespace {

// Users from which the work of a second scheme in a round is worth a second
// thread.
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


// What the step of a scheme run on the worker thread, beside another
// scheme's step, leaves for the driver to report in the designed order.
struct BesideWork {
  std::string update_printed;  // what the update printed
  bool updated = false;        // the update succeeded
  RekeyCounts counts;          // its counts, when it did
  std::string cause;           // its fatal message, when it did not
  chiave session{};            // the session key it left
  bool checked = false;        // the session key was checked
  bool verified = true;        // the check's result
  std::string check_printed;   // what the check printed
  std::exception_ptr failure;  // an exception of the update or the check
  bool failed_in_check = false;
};

// The state of one run, held for the whole run.
class Simulation {
 public:
  // Allocates nothing.
  Simulation(std::FILE* out, std::FILE* err, RandomSource* source, const RunOptions& options,
             const std::function<Schemes()>& make)
      : out_(out),
        err_(err),
        source_(source),
        threads_(options.threads),
        memory_allowed_(options.memory_allowed),
        make_(make) {
    run_.ambiente = &ambiente_;
    run_.alberosd = &alberosd_;
    run_.lista_revocati = &lista_revocati_;
    run_.out = out_;
  }

  int Run(int argc, char** argv);
  // Key copies delivered and withdrawn so far, every scheme together, as one
  // thread would have made them.
  int64_t deliveries() { return Figure(&UserArray::deliveries) - unreported_.deliveries; }
  int64_t withdrawals() {
    return Figure(&UserArray::withdrawals) - unreported_.withdrawals;
  }

 private:
  // One scheme of the run, with what the driver keeps for it.
  struct SchemeState {
    std::unique_ptr<Scheme> scheme;
    FilePtr counts;     // its count file, open through the run
    int64_t total = 0;  // its counts without balancing, summed
  };

  void StartUp(int argc, char** argv);
  void MakeSchemes();
  void ReadSettings(int argc, char** argv);
  // Throws FatalError (out of memory) when the run's settings need more
  // memory than the process may take.
  void CheckFits() const;
  void Allocate();
  void OpenFiles();
  void init();
  void Round();
  // One scheme's step.
  void Step(SchemeState& s);
  void NotDue(SchemeState& s);
  // The update's counts saved and reported.
  void Updated(SchemeState& s, const RekeyCounts& counts);
  chiave SessionKey(const Scheme& scheme);
  // The session-key check, shared with the other thread when schemes run
  // beside each other.
  bool KeyHeld(SchemeState& s, const chiave& key);
  // When every leaf is revoked nobody is to hold the key.
  bool Everyone() const {
    return lista_revocati_.tot_revocati == alberosd_.numerofoglie;
  }
  [[noreturn]] void CheckFailed(const Scheme& scheme) const;
  // The step's end once the key is checked.
  void EndStep(SchemeState& s, int64_t count);
  // The scheme whose step runs on the worker this round, or null.
  SchemeState* Beside();
  // The step of `front` on this thread, with the work of `beside`'s step on
  // the worker meanwhile; `beside`'s output, files and failures follow in
  // the order its own step would give them.
  void StepsBeside(SchemeState& front, SchemeState& beside);
  void WorkBeside(SchemeState& s, BesideWork& work);
  void ReportBeside(SchemeState& s, BesideWork& work);
  void JoinStep();
  void EndOfRun();
  // The sum of one figure over the distinct user arrays of the schemes.
  int64_t Figure(int64_t (UserArray::*figure)() const);
  bool verbose() const { return ambiente_.verbose != 0; }
  void Trace(const char* text) { run_.Trace(text); }

  std::FILE* out_;
  std::FILE* err_;  // may be null: the warnings are then dropped
  RandomSource* source_;
  std::unique_ptr<RandomSource> own_source_;
  int threads_;
  std::optional<uint64_t> memory_allowed_;  // given, or read at start-up
  const std::function<Schemes()>& make_;
  Worker worker_;
  // While schemes run beside each other: where each offers the other thread
  // its session-key check.  Null otherwise.
  ScanBoard board_;
  ScanBoard* beside_ = nullptr;
  // The work made on the worker in a round whose other step ended the run:
  // one thread would never have begun it.
  struct {
    int64_t deliveries = 0;
    int64_t withdrawals = 0;
  } unreported_;

  enviroment ambiente_;
  sdtree alberosd_;
  l_revocati lista_revocati_;
  RunContext run_;
  std::vector<SchemeState> schemes_;   // in the order of their steps
  std::vector<SchemeState*> running_;  // those that re-key in this run
  FilePtr nrevocati_;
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
  RemoveResults();
  MakeSchemes();
  ReadSettings(argc, argv);
  for (SchemeState& s : schemes_) {
    if (s.scheme->Runs(ambiente_)) running_.push_back(&s);
  }
  // A run that cannot fit ends before it takes anything.
  CheckFits();
  Allocate();
  OpenFiles();
  Trace("Entro in init\n");
  init();
  Trace("Passato init\n");
}

void Simulation::MakeSchemes() {
  for (std::unique_ptr<Scheme>& scheme : make_()) {
    schemes_.push_back(SchemeState{std::move(scheme), nullptr, 0});
  }
  // RemoveResults knows the files of the built-in schemes only.
  for (const SchemeState& s : schemes_) {
    for (const std::string& name : s.scheme->files()) std::remove(name.c_str());
  }
}

void Simulation::ReadSettings(int argc, char** argv) {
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
}

void Simulation::CheckFits() const {
  std::optional<uint64_t> allowed = memory_allowed_;
  if (!allowed) {
    // Where the limits are read from, a named object: its strings are
    // allocated, and an allocation that fails must unwind a whole object.
    const MemorySources sources;
    allowed = MemoryAllowed(sources);
  }
  if (allowed && EstimatedPeakBytes(ambiente_, alberosd_.numerofoglie) > *allowed) {
    throw FatalError("Errore nell'allocazione della memoria, fatale\n");
  }
}

void Simulation::Allocate() {
  try {
    // Fresh zero pages: the entries never written take no memory.
    decltype(lista_revocati_.revocati)(static_cast<size_t>(alberosd_.numerofoglie))
        .swap(lista_revocati_.revocati);
    for (SchemeState& s : schemes_) s.scheme->Allocate(run_);
  } catch (const std::bad_alloc&) {
    throw FatalError("Errore nell'allocazione della memoria, fatale\n");
  }
}

void Simulation::OpenFiles() {
  const char kError[] = "Impossibile salvare il numero di messaggi su file\n";
  for (SchemeState& s : schemes_) {
    s.counts.reset(std::fopen(s.scheme->count_file(), "w"));
    if (!s.counts) throw FatalError(kError);
  }
  nrevocati_.reset(std::fopen(nomefile[0], "w"));
  if (!nrevocati_) throw FatalError(kError);
}

void Simulation::init() {
  const char kInitError[] = "Errore nell'inizializzazione delle strutture datim fatale\n";
  try {
    // The record of the SD tree's users, sized for the run (see memoria.h).
    alberosd_.albero.Reset(0, SubsetTreeInlineKeys(ambiente_));
    initsd(alberosd_, lista_revocati_);
  } catch (const std::bad_alloc&) {
    throw FatalError(kInitError);
  }
  for (SchemeState& s : schemes_) {
    if (!s.scheme->Init(run_)) throw FatalError(kInitError);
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
  if (SchemeState* beside = Beside()) {
    StepsBeside(*running_[0], *beside);
  } else {
    for (SchemeState* s : running_) Step(*s);
  }
  std::fputs("\r", out_);
  if (ambiente_.max != 0 && alberosd_.esclusi > 0) JoinStep();
  if (verbose()) {
    std::fprintf(out_, "alberosd.tot_revocati=%ld  (<) ambiente.finale=%ld\n",
                 static_cast<long>(alberosd_.tot_revocati),
                 static_cast<long>(ambiente_.finale));
  }
}

void Simulation::Step(SchemeState& s) {
  Scheme& scheme = *s.scheme;
  scheme.BeginStep(run_);
  if (!scheme.Due(run_)) {
    NotDue(s);
    return;
  }
  scheme.BeginUpdate(run_);
  RekeyCounts counts;
  std::string cause;
  if (!scheme.Update(run_, out_, &counts, &cause)) throw FatalError(cause);
  Updated(s, counts);
  const chiave key = SessionKey(scheme);
  run_.TraceIn(scheme.check_step());
  if (!Everyone() && !KeyHeld(s, key)) CheckFailed(scheme);
  EndStep(s, counts.without_balancing);
}

void Simulation::NotDue(SchemeState& s) {
  std::fputs("-\t", out_);
  std::fputs("-\n", s.counts.get());
  AppendOrFail(s.scheme->bil_file(), "-\n");
}

void Simulation::Updated(SchemeState& s, const RekeyCounts& counts) {
  Scheme& scheme = *s.scheme;
  if (!SaveBalancedCount(scheme.bil_file(), counts.with_balancing, out_)) {
    throw FatalError(scheme.UpdateFailed(run_));
  }
  std::string cause;
  if (!scheme.FinishUpdate(run_, &cause)) throw FatalError(cause);
  scheme.ReportCount(run_, counts.without_balancing);
  std::fprintf(s.counts.get(), "%lld\n",
               static_cast<long long>(counts.without_balancing));
}

chiave Simulation::SessionKey(const Scheme& scheme) {
  if (scheme.key_step() != nullptr) run_.TraceIn(scheme.key_step());
  const chiave key = scheme.SessionKey();
  if (scheme.key_step() != nullptr) run_.TraceOut(scheme.key_step());
  return key;
}

bool Simulation::KeyHeld(SchemeState& s, const chiave& key) {
  Scheme& scheme = *s.scheme;
  if (beside_ == nullptr) return scheme.KeyHeld(run_, key, out_);
  const UserArray& users = scheme.users(run_);
  SharedScan scan(users, users.Holds(key), alberosd_.numerofoglie);
  const int32_t fault = beside_->Run(ScanBoard::kFront, scan);
  if (fault < 0) return true;
  scheme.ReportFault(run_, fault, out_);
  return false;
}

void Simulation::CheckFailed(const Scheme& scheme) const {
  throw FatalError(
      Format("L'algoritmo %s non ha funzionato al passo %lld!\n e con %ld "
             "revocati\n",
             scheme.name(), static_cast<long long>(run_.niterazioni),
             static_cast<long>(lista_revocati_.tot_revocati)));
}

void Simulation::EndStep(SchemeState& s, int64_t count) {
  Scheme& scheme = *s.scheme;
  run_.TraceOut(scheme.check_step());
  scheme.EndCheck(run_, count);
  Trace("Entro in PulisciRevocati\n");
  PulisciRevocati(scheme.users(run_), alberosd_.numerofoglie, scheme.batch(ambiente_),
                  lista_revocati_);
  Trace("Esco da PulisciRevocati\n");
  s.total += count;
}

Simulation::SchemeState* Simulation::Beside() {
  // In a run of two schemes, the second when its batch is due, its update
  // can run beside, and the round is large enough to gain from it.
  if (threads_ < 2 || running_.size() != 2 || alberosd_.numerofoglie < kBesideFrom) {
    return nullptr;
  }
  SchemeState& second = *running_[1];
  if (!second.scheme->UpdatesBeside() || !second.scheme->Due(run_)) return nullptr;
  return &second;
}

void Simulation::StepsBeside(SchemeState& front, SchemeState& beside) {
  // The worker touches only the scheme's own state and its batch mark, and
  // reads the settings, the SD tree's size and the revoked entries, which
  // the other step only reads (of the revoked list it moves its own batch
  // mark alone); it prints into buffers and writes no file.  The session key
  // it takes is its own until the other step is over.
  BesideWork work;
  UserArray& users = beside.scheme->users(run_);
  const int64_t delivered = users.deliveries();
  const int64_t withdrawn = users.withdrawals();
  board_.Reset();
  beside_ = &board_;
  worker_.Start([this, &beside, &work] {
    WorkBeside(beside, work);
    // Done first: the other check, if under way, goes faster with two.
    board_.Over(ScanBoard::kBeside);
    board_.Join(ScanBoard::kFront, /*wait=*/false);
  });
  try {
    Step(front);
    beside_ = nullptr;
    // Done first: the worker's check, once offered, goes faster with two.
    board_.Join(ScanBoard::kBeside, /*wait=*/true);
  } catch (...) {
    beside_ = nullptr;
    // A failed step ends the run before the next step would begin.
    worker_.Wait();
    unreported_.deliveries = users.deliveries() - delivered;
    unreported_.withdrawals = users.withdrawals() - withdrawn;
    throw;
  }
  worker_.Wait();
  ReportBeside(beside, work);
}

void Simulation::WorkBeside(SchemeState& s, BesideWork& work) {
  Scheme& scheme = *s.scheme;
  try {
    OutputBuffer printed;
    work.updated = scheme.Update(run_, printed.file(), &work.counts, &work.cause);
    work.update_printed = printed.Take();
  } catch (...) {
    work.failure = std::current_exception();
    return;
  }
  if (!work.updated) return;
  try {
    work.session = scheme.SessionKey();
    if (!Everyone()) {
      OutputBuffer printed;
      work.checked = true;
      const UserArray& users = scheme.users(run_);
      SharedScan scan(users, users.Holds(work.session), alberosd_.numerofoglie);
      const int32_t fault = board_.Run(ScanBoard::kBeside, scan);
      if (fault >= 0) {
        work.verified = false;
        scheme.ReportFault(run_, fault, printed.file());
      }
      work.check_printed = printed.Take();
    }
  } catch (...) {
    work.failure = std::current_exception();
    work.failed_in_check = true;
  }
}

void Simulation::ReportBeside(SchemeState& s, BesideWork& work) {
  Scheme& scheme = *s.scheme;
  scheme.BeginStep(run_);
  scheme.BeginUpdate(run_);
  std::fwrite(work.update_printed.data(), 1, work.update_printed.size(), out_);
  if (work.failure && !work.failed_in_check) std::rethrow_exception(work.failure);
  if (!work.updated) throw FatalError(work.cause);
  Updated(s, work.counts);
  if (scheme.key_step() != nullptr) {
    run_.TraceIn(scheme.key_step());
    run_.TraceOut(scheme.key_step());
  }
  run_.TraceIn(scheme.check_step());
  if (work.failure) std::rethrow_exception(work.failure);
  if (work.checked && !work.verified) {
    std::fwrite(work.check_printed.data(), 1, work.check_printed.size(), out_);
    CheckFailed(scheme);
  }
  EndStep(s, work.counts.without_balancing);
}

void Simulation::JoinStep() {
  const int32_t n = inserisci(alberosd_.albero, ambiente_.min, ambiente_.max,
                              alberosd_.prossimo, alberosd_.numerofoglie, *source_);
  for (int32_t u = alberosd_.prossimo; u < alberosd_.prossimo + n; ++u) {
    alberosd_.enabled_users.Set(u, true);
  }
  if (verbose()) std::fprintf(out_, "Abilito %ld utenti!\n", static_cast<long>(n));
  for (SchemeState& s : schemes_) {
    std::string cause;
    if (!s.scheme->Join(run_, alberosd_.prossimo, n, &cause)) throw FatalError(cause);
  }
  lista_revocati_.tot_revocati -= n;
  alberosd_.esclusi -= n;
  alberosd_.prossimo += n;
  // The admitted users are the first n entries of the list (the excluded
  // leaves, in ascending order): the others move down in their order.
  auto& ids = lista_revocati_.revocati;
  std::copy(ids.begin() + n, ids.begin() + n + lista_revocati_.tot_revocati, ids.begin());
}

void Simulation::EndOfRun() {
  bool saved = true;
  for (SchemeState& s : schemes_) saved = std::fclose(s.counts.release()) == 0 && saved;
  saved = std::fclose(nrevocati_.release()) == 0 && saved;
  if (!saved) throw FatalError("Impossibile salvare il numero di messaggi su file\n");
  // The summary's columns: the driver's own files, the round's size and the
  // users drawn, and those of every scheme that ran.  The totals: those of
  // every scheme.
  std::vector<std::string> columns = {nomefile[0], nomefile[6]};
  for (const SchemeState* s : running_) {
    const std::vector<std::string> files = s->scheme->files();
    columns.insert(columns.end(), files.begin(), files.end());
  }
  Riassunto(columns);
  std::vector<SchemeTotal> totals;
  for (const SchemeState& s : schemes_) {
    totals.push_back({s.scheme->name(), s.total, s.scheme->bil_file()});
  }
  Totale(totals);
  Trace("L'algoritmo e' stato eseguito con successo\n");
  std::fputs("\n", out_);
}

int64_t Simulation::Figure(int64_t (UserArray::*figure)() const) {
  std::vector<const UserArray*> counted;
  int64_t sum = 0;
  for (SchemeState& s : schemes_) {
    const UserArray* users = &s.scheme->users(run_);
    if (std::find(counted.begin(), counted.end(), users) != counted.end()) continue;
    counted.push_back(users);
    sum += (users->*figure)();
  }
  return sum;
}

}  // namespace

Schemes BuiltInSchemes() {
  Schemes schemes;
  schemes.push_back(std::make_unique<HsdScheme>());
  schemes.push_back(std::make_unique<ClassicLkhScheme>());
  return schemes;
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

int ThreadsSetting(const char* text, int processors) {
  const int fallback = processors >= 2 ? 2 : 1;
  if (text == nullptr) return fallback;
  std::string_view number(text);
  while (!number.empty() && std::isspace(static_cast<unsigned char>(number.front()))) {
    number.remove_prefix(1);
  }
  int64_t n = 0;
  switch (ParseDecimal(number, INT64_MIN, INT64_MAX, &n)) {
    case DecimalParse::kOk:
      return n >= 2 ? 2 : n == 1 ? 1 : fallback;
    case DecimalParse::kOutOfRange:  // past 64 bits
      return number.front() == '-' ? fallback : 2;
    case DecimalParse::kNotANumber:
      break;
  }
  return fallback;
}

int RunSimulator(int argc, char** argv, std::FILE* out, RandomSource* source,
                 std::FILE* err, const RunOptions& options) {
  return RunSimulator(argc, argv, out, source, err, options, BuiltInSchemes);
}

int RunSimulator(int argc, char** argv, std::FILE* out, RandomSource* source,
                 std::FILE* err, const RunOptions& options,
                 const std::function<Schemes()>& make) {
  int status;
  // Made empty, without allocating: a run out of memory from its first
  // allocation still clears the results of the run before.
  Simulation simulation(out, err, source, options, make);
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
