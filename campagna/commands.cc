#include "campagna/commands.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/decimal.h"
#include "campagna/campaign.h"
#include "campagna/compare.h"
#include "campagna/error.h"
#include "campagna/jobs.h"
#include "campagna/manage.h"
#include "campagna/plot.h"
#include "campagna/precision.h"
#include "campagna/reports.h"
#include "campagna/store.h"
#include "campagna/verify.h"
#include "simulator/errore.h"

namespace {

// A count or seed of campagna's own options, as given; read in decimal
// (base/decimal.h) once the command line is parsed: "010" is ten, "0x5" and
// "5k" are no numbers, a value past its range is refused, never wrapped.
struct NumberOption {
  const char* name;
  std::string text;
  int64_t min;
  int64_t max;
  int64_t* value;
};

// Everything the command line can set, whichever subcommand it names.
struct Options {
  std::string database;
  std::vector<std::string> simulator_options;  // after the first "--"
  std::deque<NumberOption> numbers;            // stable: CLI11 holds their texts
  CampaignSettings run;
  bool rounds = false;
  std::string output;
  PlotRequest plot;
  std::string name = "campagna";
  JobSettings jobs;
  SlurmSettings slurm;
  OneRunSettings one;
  std::vector<std::string> ingest_dirs;
  bool clean = false;  // ingest --clean
  std::vector<std::string> merge_sources;
  VerifySettings verify;
  bool quiet = false;          // no progress
  std::string format = "table";  // summary and compare
  std::string precision;       // --precision, read by ReadPrecision
  std::string by;              // compare --by
};

struct Io {
  std::FILE* out;
  std::FILE* err;
  bool terminal;  // err is a terminal: progress lines go there
};

// A subcommand: its name and help line, whether it takes the simulator's
// options after "--" (with what to add to the complaint when they are
// missing), its place in the list of the missing-command message, its own
// options and what it does.
struct Subcommand {
  const char* name;
  const char* help;
  bool simulator_options;
  const char* simulator_example;
  int mention;
  void (*declare)(CLI::App* command, Options* o);
  int (*run)(Options& o, const Io& io);
};

void FlushOut(std::FILE* out) {
  if (std::fflush(out) != 0 || std::ferror(out)) {
    throw CampaignError("impossibile scrivere sullo standard output");
  }
}

void AddDatabase(CLI::App* command, Options* o) {
  command->add_option("DB", o->database, "il database della campagna")
      ->required()
      ->type_name("");
}

// A number option `flags` (named `name` in complaints) from `min` to `max`,
// read into *value.
void AddNumber(CLI::App* command, Options* o, const char* flags, const char* name,
               int64_t min, int64_t max, int64_t* value, const char* help,
               const char* type) {
  o->numbers.push_back({name, "", min, max, value});
  command->add_option(flags, o->numbers.back().text, help)->type_name(type);
}

// Reads the numbers that were given.  Throws CampaignError (usage) naming
// the option when one is not a decimal number or out of its range.
void ReadNumbers(const std::deque<NumberOption>& options) {
  for (const NumberOption& o : options) {
    if (o.text.empty()) continue;
    switch (ParseDecimal(o.text, o.min, o.max, o.value)) {
      case DecimalParse::kOk:
        break;
      case DecimalParse::kNotANumber:
        throw CampaignError(Format("%s wants a decimal number, not \"%s\"", o.name,
                                   o.text.c_str()),
                            kCampagnaExitUsage);
      case DecimalParse::kOutOfRange:
        throw CampaignError(Format("%s %s is out of range: from %lld to %lld", o.name,
                                   o.text.c_str(), static_cast<long long>(o.min),
                                   static_cast<long long>(o.max)),
                            kCampagnaExitUsage);
    }
  }
}

// --precision P and --max-runs M, for run, jobs and slurm (into `settings`).
void AddPrecision(CLI::App* command, Options* o, CampaignSettings* settings) {
  command
      ->add_option("--precision", o->precision,
                   "adds runs, a batch at a time, until every total's 95% half-width and "
                   "the HSD/LKH ratio's are at most P times the mean")
      ->type_name("P");
  AddNumber(command, o, "--max-runs", "--max-runs", 1, INT32_MAX, &settings->max_runs,
            "with --precision, the most runs per configuration (100)", "M");
}

// Reads --precision into *precision (0 when not given).  Throws CampaignError
// (usage) when it is no fraction, or --max-runs comes without it.
void ReadPrecision(const Options& o, const CampaignSettings& settings, double* precision) {
  if (!o.precision.empty() && !ParsePrecision(o.precision, precision)) {
    throw CampaignError("--precision takes a fraction of the mean above 0 and at most 1, "
                        "such as 0.05, not \"" + o.precision + "\"",
                        kCampagnaExitUsage);
  }
  if (settings.max_runs != 0 && o.precision.empty()) {
    throw CampaignError("--max-runs goes with --precision", kCampagnaExitUsage);
  }
}

// The progress line on a terminal, log lines elsewhere, none when quiet.
ProgressMode ProgressModeOf(const Options& o, const Io& io) {
  if (o.quiet) return ProgressMode::kQuiet;
  return io.terminal ? ProgressMode::kTerminal : ProgressMode::kLog;
}

void DeclareRun(CLI::App* command, Options* o) {
  AddDatabase(command, o);
  AddNumber(command, o, "-j,--jobs", "-j", 1, kMaxJobs, &o->run.jobs,
            "esecuzioni alla volta (di norma una per processore)", "N");
  AddNumber(command, o, "--runs", "--runs", 1, INT32_MAX, &o->run.runs,
            "esecuzioni per configurazione (di norma 10)", "R");
  AddNumber(command, o, "--seed", "--seed", INT32_MIN, INT32_MAX, &o->run.seed,
            "seme dell'esecuzione 0; l'esecuzione k usa S+k (di norma 1)", "S");
  command
      ->add_option("--progetto", o->run.simulator,
                   "il simulatore (di norma il progetto accanto a campagna)")
      ->type_name("PATH");
  command->add_flag("--retry-failed", o->run.retry_failed, "rifa' le esecuzioni fallite");
  AddNumber(command, o, "--timeout", "--timeout", 1, kMaxTimeoutSeconds, &o->run.timeout,
            "kills a run that lasts longer and stores it as failed (seconds)", "SECONDS");
  AddPrecision(command, o, &o->run);
  command->add_flag("--quiet", o->quiet,
                    "no progress (the line on a terminal, the log lines elsewhere)");
}

int Run(Options& o, const Io& io) {
  o.run.database = o.database;
  o.run.options = o.simulator_options;
  ReadPrecision(o, o.run, &o.run.precision);
  return RunCampaign(o.run, io.out, io.err, ProgressModeOf(o, io));
}

void DeclareExport(CLI::App* command, Options* o) {
  AddDatabase(command, o);
  command->add_flag("--rounds", o->rounds, "una riga per round di ogni esecuzione");
  command->add_option("-o", o->output, "il file CSV (di norma lo standard output)")
      ->type_name("FILE");
}

void DeclarePlot(CLI::App* command, Options* o) {
  AddDatabase(command, o);
  command
      ->add_option("--x", o->plot.x,
                   "the setting on the x axis: n, r, rh, rl, t, f, p, xmin, xmax")
      ->type_name("OPTION");
  command
      ->add_option("--y", o->plot.y,
                   "what is drawn: total (default), balanced, ratio (HSD/LKH), difference "
                   "(HSD - LKH); with --rounds messages (default), ratio, cover")
      ->type_name("FIGURE");
  command
      ->add_option("--where", o->plot.where,
                   "keeps the configurations whose OPTION has VALUE (a list allowed: "
                   "n=1024,4096); repeatable, all must hold")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name("OPTION=VALUE");
  command
      ->add_option("--panel", o->plot.panel,
                   "one panel per value of OPTION: n, r, rh, rl, t, f, p, a, xmin, xmax")
      ->type_name("OPTION");
  command->add_flag("--rounds", o->plot.rounds,
                    "per round, against the users revoked so far (instead of --x)");
  command->add_option("-o", o->name, "the pictures' name, without .png (campagna)")
      ->type_name("NAME");
}

// The reports only read: they work on read-only media, and beside a
// campaign that writes.  `write` writes the report of a sound database.
template <typename Write>
int Report(const Options& o, const Io& io, Write write) {
  std::unique_ptr<Store> store = Store::Open(o.database, OpenMode::kReadOnly);
  RequireSound(*store);
  write(*store);
  FlushOut(io.out);
  return kCampagnaExitOk;
}

int Status(Options& o, const Io& io) {
  return Report(o, io, [&io](Store& store) { WriteStatus(store, io.out); });
}

// --format's word.  Throws CampaignError (usage) for another word.
TableFormat FormatOf(const Options& o) {
  const std::optional<TableFormat> format = TableFormatOfWord(o.format);
  if (!format) {
    throw CampaignError("--format takes one of " + std::string(TableFormatWords()) +
                            ", not \"" + o.format + "\"",
                        kCampagnaExitUsage);
  }
  return *format;
}

void AddFormat(CLI::App* command, Options* o) {
  command
      ->add_option("--format", o->format,
                   std::string("the table's form: ") + TableFormatWords() + " (table)")
      ->type_name("FORMAT");
}

void DeclareSummary(CLI::App* command, Options* o) {
  AddDatabase(command, o);
  AddFormat(command, o);
  command
      ->add_option("--precision", o->precision,
                   "says per configuration whether its runs met precision P (see run)")
      ->type_name("P");
}

int Summary(Options& o, const Io& io) {
  const TableFormat format = FormatOf(o);
  double precision = 0;
  ReadPrecision(o, o.run, &precision);
  return Report(o, io, [&io, format, precision](Store& store) {
    WriteSummary(store, format, precision, io.out);
  });
}

void DeclareCompare(CLI::App* command, Options* o) {
  AddDatabase(command, o);
  command
      ->add_option("--by", o->by, "the setting compared: n, r, rh, rl, t, f, p, a, xmin, xmax")
      ->required()
      ->type_name("OPTION");
  AddFormat(command, o);
}

int Compare(Options& o, const Io& io) {
  const TableFormat format = FormatOf(o);
  if (!IsComparable(o.by)) {
    throw CampaignError("--by takes one of n, r, rh, rl, t, f, p, a, xmin, xmax, not \"" +
                            o.by + "\"",
                        kCampagnaExitUsage);
  }
  return Report(o, io, [&o, &io, format](Store& store) {
    std::string error;
    if (!WriteCompare(store, o.by, format, io.out, &error)) throw CampaignError(error);
  });
}

int Export(Options& o, const Io& io) {
  return Report(o, io, [&o, &io](Store& store) {
    const int64_t failed = o.output.empty() ? WriteExport(store, o.rounds, io.out)
                                            : WriteExportFile(store, o.rounds, o.output);
    if (failed > 0) {
      std::fprintf(io.err, "campagna: %lld %s\n", static_cast<long long>(failed),
                   failed == 1 ? (o.rounds ? "esecuzione fallita non ha round"
                                           : "esecuzione fallita, senza totali")
                               : (o.rounds ? "esecuzioni fallite non hanno round"
                                           : "esecuzioni fallite, senza totali"));
    }
  });
}

int PlotCommand(Options& o, const Io& io) {
  return Report(o, io, [&o, &io](Store& store) {
    const PlotData plot = Plot(store, o.plot, o.name);
    if (!plot.advice.empty()) std::fprintf(io.err, "campagna: %s\n", plot.advice.c_str());
    std::fprintf(io.out, "campagna: wrote %s.png, %s.svg and %s.pdf\n", o.name.c_str(),
                 o.name.c_str(), o.name.c_str());
  });
}

int Check(Options& o, const Io& io) {
  std::unique_ptr<Store> store = Store::Open(o.database, OpenMode::kReadOnly);
  const bool sound = WriteCheck(*store, io.out);
  FlushOut(io.out);
  return sound ? kCampagnaExitOk : kCampagnaExitFailure;
}

// The options of the runs made elsewhere, `jobs` and `slurm`.
void DeclareJobOptions(CLI::App* command, Options* o) {
  AddDatabase(command, o);
  AddNumber(command, o, "--runs", "--runs", 1, INT32_MAX, &o->jobs.campaign.runs,
            "esecuzioni per configurazione (di norma 10)", "R");
  AddNumber(command, o, "--seed", "--seed", INT32_MIN, INT32_MAX, &o->jobs.campaign.seed,
            "seme dell'esecuzione 0; l'esecuzione k usa S+k (di norma 1)", "S");
  command
      ->add_option("--dir", o->jobs.results, "la cartella delle esecuzioni (di norma DB.runs)")
      ->type_name("RESULTS");
  command
      ->add_option("--progetto", o->jobs.campaign.simulator,
                   "il simulatore (di norma il progetto accanto a campagna)")
      ->type_name("PATH");
  command
      ->add_option("--campagna", o->jobs.campagna,
                   "il campagna che le righe avviano (di norma questo)")
      ->type_name("PATH");
  command->add_flag("--retry-failed", o->jobs.campaign.retry_failed,
                    "rifa' le esecuzioni fallite");
  AddPrecision(command, o, &o->jobs.campaign);
}

int Jobs(Options& o, const Io& io) {
  o.jobs.campaign.database = o.database;
  o.jobs.campaign.options = o.simulator_options;
  ReadPrecision(o, o.jobs.campaign, &o.jobs.campaign.precision);
  const int status = WriteJobs(o.jobs, io.out, io.err);
  FlushOut(io.out);
  return status;
}

void DeclareSlurm(CLI::App* command, Options* o) {
  DeclareJobOptions(command, o);
  AddNumber(command, o, "--limit", "--limit", 1, INT32_MAX, &o->slurm.limit,
            "task dell'array alla volta", "K");
  command
      ->add_option("--sbatch", o->slurm.extra,
                   "altre opzioni di sbatch, su una riga #SBATCH dello script")
      ->type_name("\"EXTRA\"");
  command->add_option("-o", o->slurm.script, "lo script (di norma DB.sbatch)")
      ->type_name("SCRIPT");
}

int Slurm(Options& o, const Io& io) {
  o.jobs.campaign.database = o.database;
  o.jobs.campaign.options = o.simulator_options;
  ReadPrecision(o, o.jobs.campaign, &o.jobs.campaign.precision);
  o.slurm.jobs = o.jobs;
  const int status = WriteSlurm(o.slurm, io.out, io.err);
  FlushOut(io.out);
  return status;
}

void DeclareOne(CLI::App* command, Options* o) {
  command->add_option("DIR", o->one.dir, "la cartella dell'esecuzione")
      ->required()
      ->type_name("");
  o->numbers.push_back({"--seed", "", INT32_MIN, INT32_MAX, &o->one.seed});
  command->add_option("--seed", o->numbers.back().text, "il seme")
      ->required()
      ->type_name("S");
  command
      ->add_option("--progetto", o->one.simulator,
                   "il simulatore (di norma il progetto accanto a campagna)")
      ->type_name("PATH");
}

int One(Options& o, const Io& io) {
  o.one.options = o.simulator_options;
  return RunOne(o.one, io.err);
}

void DeclareIngest(CLI::App* command, Options* o) {
  AddDatabase(command, o);
  command->add_option("DIR", o->ingest_dirs, "cartelle delle esecuzioni o che le contengono")
      ->required()
      ->type_name("");
  command->add_flag("--clean", o->clean,
                    "removes each run directory once it is stored");
}

int Ingest(Options& o, const Io& io) {
  const IngestCounts counts = Ingest(o.database, o.ingest_dirs, o.clean, io.out, io.err);
  FlushOut(io.out);
  return counts.refused > 0 ? kCampagnaExitFailure : kCampagnaExitOk;
}

int Log(Options& o, const Io& io) {
  return Report(o, io, [&io](Store& store) {
    for (const LoggedCommand& c : store.Commands()) {
      std::fprintf(io.out, "%lld  %s  %s  %s  %s\n", static_cast<long long>(c.id),
                   c.at.c_str(), c.host.c_str(), c.version.c_str(), c.arguments.c_str());
    }
  });
}

// Whether subcommand `name` writes to the database: its command line goes to
// the database's log once it has run.
bool ChangesTheDatabase(const std::string& name) {
  return name == "run" || name == "jobs" || name == "slurm" || name == "ingest" ||
         name == "forget" || name == "merge";
}

// Adds the command line `argv` to the log of `database`, which a command
// has just changed.  A database that is not there (the command refused
// before making it) has no log to add to.
void LogCommand(const std::string& database, int argc, char** argv) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(database, ec)) return;
  std::vector<std::string> arguments(argv + 1, argv + argc);
  Store::Open(database, OpenMode::kExisting)->LogCommand(arguments, REKEY_VERSION);
}

void DeclareMerge(CLI::App* command, Options* o) {
  command->add_option("DEST", o->database, "the database that receives (made when missing)")
      ->required()
      ->type_name("");
  command->add_option("SRC", o->merge_sources, "the databases merged into it")
      ->required()
      ->type_name("");
}

int Merge(Options& o, const Io& io) {
  const int status = MergeDatabases(o.database, o.merge_sources, io.out);
  FlushOut(io.out);
  return status;
}

int Forget(Options& o, const Io& io) {
  const int status = ForgetConfigurations(o.database, o.simulator_options, io.out, io.err);
  FlushOut(io.out);
  return status;
}

void DeclareVerify(CLI::App* command, Options* o) {
  AddDatabase(command, o);
  AddNumber(command, o, "--sample", "--sample", 1, INT64_MAX, &o->verify.sample,
            "runs to make again, chosen at random (all)", "K");
  AddNumber(command, o, "-j,--jobs", "-j", 1, kMaxJobs, &o->verify.jobs,
            "runs at a time (one per processor)", "N");
  command
      ->add_option("--progetto", o->verify.simulator,
                   "the simulator (the progetto next to campagna)")
      ->type_name("PATH");
  AddNumber(command, o, "--timeout", "--timeout", 1, kMaxTimeoutSeconds,
            &o->verify.timeout, "kills a run that lasts longer (seconds)", "SECONDS");
  command->add_flag("--quiet", o->quiet, "no progress");
}

int VerifyCommand(Options& o, const Io& io) {
  o.verify.database = o.database;
  const int code = Verify(o.verify, io.out, io.err, ProgressModeOf(o, io));
  FlushOut(io.out);
  return code;
}

// Every subcommand, in the order of the help.
const Subcommand kSubcommands[] = {
    {"run",
     "fa le esecuzioni mancanti: campagna run DB [opzioni] -- OPZIONI DEL SIMULATORE", true,
     ", per esempio campagna run DB -- -n 1024,4096 -r 8 (solo -- per le opzioni di norma)",
     0, DeclareRun, Run},
    {"status", "per configurazione: esecuzioni richieste, riuscite, fallite, mancanti", false,
     "", 1, AddDatabase, Status},
    {"summary",
     "per configuration: each total, the HSD/LKH ratio and difference per run, with 95% "
     "intervals",
     false, "", 2, DeclareSummary, Summary},
    {"compare",
     "configurations that differ only in OPTION against its first value, paired on "
     "common seeds: campagna compare DB --by OPTION",
     false, "", 3, DeclareCompare, Compare},
    {"export", "le esecuzioni in CSV (con --rounds i loro round)", false, "", 4,
     DeclareExport, Export},
    {"plot",
     "draws a figure into NAME.png, NAME.svg and NAME.pdf: the mean totals, ratio or "
     "difference against a swept setting (--x), or per round (--rounds)",
     false, "", 5, DeclarePlot, PlotCommand},
    {"jobs",
     "una riga di comando per esecuzione mancante: campagna jobs DB [opzioni] -- "
     "OPZIONI DEL SIMULATORE",
     true, "", 8, DeclareJobOptions, Jobs},
    {"slurm",
     "scrive uno script di sbatch con un job array delle esecuzioni mancanti: "
     "campagna slurm DB [opzioni] -- OPZIONI DEL SIMULATORE",
     true, "", 11, DeclareSlurm, Slurm},
    {"one",
     "fa una esecuzione in una cartella (quello che fa ogni riga di jobs): campagna "
     "one DIR --seed S -- OPZIONI DEL SIMULATORE",
     true, "", 9, DeclareOne, One},
    {"ingest", "memorizza le cartelle delle esecuzioni finite (o le cartelle RESULTS)", false,
     "", 10, DeclareIngest, Ingest},
    {"forget",
     "drops the configurations that the options name, with their runs: campagna forget "
     "DB -- OPTIONS",
     true, "", 12, AddDatabase, Forget},
    {"merge",
     "adds other campaigns' databases, configuration by configuration: campagna merge DEST "
     "SRC...",
     false, "", 14, DeclareMerge, Merge},
    {"log", "the commands that changed the database: when, where, which campagna, what",
     false, "", 13, AddDatabase, Log},
    {"check",
     "tells whether the database is sound: SQLite's integrity check, foreign keys, "
     "totals equal to the sums of their rounds, every run's configuration present",
     false, "", 6, AddDatabase, Check},
    {"verify",
     "makes stored runs again with the simulator that made them and compares every "
     "number: campagna verify DB [--sample K] [-j N]",
     false, "", 7, DeclareVerify, VerifyCommand},
};

// "a, b `last` c": the names of the subcommands that `pick` keeps, in the
// order of `rank` (the table's when it gives all the same).
template <typename Pick, typename Rank>
std::string ListOfNames(Pick pick, Rank rank, const char* last) {
  std::vector<const Subcommand*> chosen;
  for (const Subcommand& s : kSubcommands) {
    if (pick(s)) chosen.push_back(&s);
  }
  std::stable_sort(chosen.begin(), chosen.end(),
                   [&rank](const Subcommand* a, const Subcommand* b) {
                     return rank(*a) < rank(*b);
                   });
  std::string text;
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (i > 0) text += i + 1 == chosen.size() ? last : ", ";
    text += chosen[i]->name;
  }
  return text;
}

// CLI11's complaints, told in the program's language.
std::string Explain(const CLI::ParseError& e) {
  const std::string what = e.what();
  const size_t colon = what.find(": ");
  const std::string detail = colon == std::string::npos ? what : what.substr(colon + 2);
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    return "argomenti non previsti: " + detail;
  }
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
    if (what.find("subcommand") != std::string::npos) {
      return "manca il comando: " +
             ListOfNames([](const Subcommand&) { return true; },
                         [](const Subcommand& s) { return s.mention; }, " o ");
    }
    const size_t is = what.find(" is required");
    return "manca " + (is == std::string::npos ? what : what.substr(0, is));
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    return "l'opzione " + what.substr(0, what.find(':')) + " vuole un valore";
  }
  if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr ||
      dynamic_cast<const CLI::ValidationError*>(&e) != nullptr) {
    return "valore non valido: " + detail;
  }
  return what;
}

// The application with every subcommand of the table declared on `o`; the
// subcommands in the order of the table, in *commands.
std::unique_ptr<CLI::App> MakeApp(Options* o, std::vector<CLI::App*>* commands) {
  auto app = std::make_unique<CLI::App>(
      "Campagne di esecuzioni del simulatore progetto in un database SQLite "
      "(man campagna).",
      "campagna");
  app->option_defaults()->group("Opzioni");
  app->set_help_flag("-h,--help", "mostra questo aiuto ed esce");
  app->require_subcommand(1);
  auto formatter = app->get_formatter();
  formatter->label("Usage", "Uso");
  formatter->label("OPTIONS", "OPZIONI");
  formatter->label("Positionals", "Argomenti");
  formatter->label("SUBCOMMAND", "COMANDO");
  formatter->label("REQUIRED", "(obbligatorio)");
  for (const Subcommand& s : kSubcommands) {
    CLI::App* command = app->add_subcommand(s.name, s.help);
    s.declare(command, o);
    commands->push_back(command);
  }
  for (CLI::App* command : *commands) {
    command->group("Comandi");
    command->get_help_ptr()->group("Opzioni");
  }
  return app;
}

// The parsed command `s` of the command line, the simulator's options (when
// `dashes`, there was a "--") in `o`.  Throws CampaignError.
int Dispatch(const Subcommand& s, bool dashes, Options& o, const Io& io) {
  ReadNumbers(o.numbers);
  if (s.simulator_options && !dashes) {
    throw CampaignError(std::string(s.name) + " vuole -- seguito dalle opzioni del simulatore" +
                            s.simulator_example,
                        kCampagnaExitUsage);
  }
  if (!s.simulator_options && dashes) {
    throw CampaignError(
        "-- e le opzioni del simulatore vanno solo con " +
            ListOfNames([](const Subcommand& c) { return c.simulator_options; },
                        [](const Subcommand&) { return 0; }, " e "),
        kCampagnaExitUsage);
  }
  return s.run(o, io);
}

}  // namespace

int RunCampagna(int argc, char** argv, std::FILE* out, std::FILE* err) {
  // The simulator's options follow the first "--"; campagna's own come
  // before it.
  int own = argc;
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      own = i;
      o.simulator_options.assign(argv + i + 1, argv + argc);
      break;
    }
  }
  std::vector<CLI::App*> commands;
  std::unique_ptr<CLI::App> app;
  try {
    app = MakeApp(&o, &commands);
    app->parse(own, argv);
  } catch (const CLI::CallForHelp& e) {
    std::ostringstream help, complaint;
    const int status = app->exit(e, help, complaint);
    std::fputs(help.str().c_str(), out);
    std::fflush(out);
    return status;
  } catch (const CLI::ParseError& e) {
    std::fprintf(err, "campagna: %s\n(campagna --help spiega l'uso)\n", Explain(e).c_str());
    return kCampagnaExitUsage;
  } catch (const std::bad_alloc&) {
    std::fprintf(err, "campagna: memoria esaurita\n");
    return kCampagnaExitFailure;
  }

  const Io io = {out, err, isatty(fileno(err)) != 0};
  try {
    for (size_t i = 0; i < commands.size(); ++i) {
      if (commands[i]->parsed()) {
        const int status = Dispatch(kSubcommands[i], own != argc, o, io);
        // Run and ingest may have stored runs even when some failed; the
        // others changed the database only when they succeeded.
        const std::string name = kSubcommands[i].name;
        if (ChangesTheDatabase(name) && (status == kCampagnaExitOk || name == "run" ||
                                         name == "ingest")) {
          LogCommand(o.database, argc, argv);
        }
        return status;
      }
    }
    return kCampagnaExitUsage;  // require_subcommand(1) leaves none unparsed
  } catch (const CampaignError& e) {
    std::fflush(out);
    std::fprintf(err, "campagna: %s\n", e.what());
    return e.status();
  } catch (const std::bad_alloc&) {
    std::fprintf(err, "campagna: memoria esaurita\n");
    return kCampagnaExitFailure;
  } catch (const std::exception& e) {
    std::fprintf(err, "campagna: %s\n", e.what());
    return kCampagnaExitFailure;
  }
}
