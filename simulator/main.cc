#include "simulator/main.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "simulator/ambiente.h"
#include "simulator/classiclkh.h"
#include "simulator/creasij.h"
#include "simulator/errore.h"
#include "simulator/lkh.h"
#include "simulator/resultfile.h"
#include "simulator/riassunto.h"
#include "simulator/steiner.h"
#include "simulator/worker.h"

namespace {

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
  RemoveResults();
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
