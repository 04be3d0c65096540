// campagna: experiment campaigns of the simulator, kept in an SQLite
// database.  This file reads campagna's own command line (CLI11) and hands
// the work to the library; messages go to standard error, reports to
// standard output.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/decimal.h"
#include "campagna/campaign.h"
#include "campagna/compare.h"
#include "campagna/error.h"
#include "campagna/jobs.h"
#include "campagna/precision.h"
#include "campagna/reports.h"
#include "campagna/store.h"
#include "campagna/verify.h"
#include "simulator/errore.h"

namespace {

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
      return "manca il comando: run, status, summary, compare, export, plot, check, verify, jobs, "
             "one, ingest o slurm";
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

// The progress line on a terminal, log lines elsewhere, none when quiet.
ProgressMode ProgressModeOf(bool quiet) {
  if (quiet) return ProgressMode::kQuiet;
  return isatty(fileno(stderr)) != 0 ? ProgressMode::kTerminal : ProgressMode::kLog;
}

// A count or seed of campagna's own options, as given; read in decimal
// (base/decimal.h) once the command line is parsed.
struct NumberOption {
  const char* name;
  std::string text;
  int64_t min;
  int64_t max;
  int64_t* value;
};

// Reads the numbers that were given.  Throws CampaignError (usage) naming
// the option when one is not a decimal number or out of its range.
void ReadNumbers(const std::vector<NumberOption>& options) {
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

}  // namespace

int main(int argc, char** argv) {
  // The simulator's options follow the first "--"; campagna's own come
  // before it.
  int own = argc;
  std::vector<std::string> simulator_options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      own = i;
      simulator_options.assign(argv + i + 1, argv + argc);
      break;
    }
  }

  CLI::App app(
      "Campagne di esecuzioni del simulatore progetto in un database SQLite "
      "(man campagna).",
      "campagna");
  app.option_defaults()->group("Opzioni");
  app.set_help_flag("-h,--help", "mostra questo aiuto ed esce");
  app.require_subcommand(1);
  auto formatter = app.get_formatter();
  formatter->label("Usage", "Uso");
  formatter->label("OPTIONS", "OPZIONI");
  formatter->label("Positionals", "Argomenti");
  formatter->label("SUBCOMMAND", "COMANDO");
  formatter->label("REQUIRED", "(obbligatorio)");

  std::string database;
  auto add_database = [&database](CLI::App* command) {
    command->add_option("DB", database, "il database della campagna")
        ->required()
        ->type_name("");
  };

  // Counts and seeds are read as text and then in decimal, the way the
  // sweep lists are: "010" is ten, "0x5" and "5k" are no numbers, a value
  // past its range is refused, never wrapped.
  std::string run_jobs, run_runs, run_seed, run_timeout, job_runs, job_seed, limit,
      one_seed, verify_sample, verify_jobs, verify_timeout;
  CampaignSettings settings;
  CLI::App* run = app.add_subcommand(
      "run",
      "fa le esecuzioni mancanti: campagna run DB [opzioni] -- OPZIONI DEL SIMULATORE");
  add_database(run);
  run->add_option("-j,--jobs", run_jobs,
                  "esecuzioni alla volta (di norma una per processore)")
      ->type_name("N");
  run->add_option("--runs", run_runs, "esecuzioni per configurazione (di norma 10)")
      ->type_name("R");
  run->add_option("--seed", run_seed,
                  "seme dell'esecuzione 0; l'esecuzione k usa S+k (di norma 1)")
      ->type_name("S");
  run->add_option("--progetto", settings.simulator,
                  "il simulatore (di norma il progetto accanto a campagna)")
      ->type_name("PATH");
  run->add_flag("--retry-failed", settings.retry_failed, "rifa' le esecuzioni fallite");
  run->add_option("--timeout", run_timeout,
                  "kills a run that lasts longer and stores it as failed (seconds)")
      ->type_name("SECONDS");
  std::string precision, max_runs;
  auto add_precision = [&precision, &max_runs](CLI::App* command) {
    command
        ->add_option("--precision", precision,
                     "adds runs, a batch at a time, until every total's 95% half-width and "
                     "the HSD/LKH ratio's is at most P times the mean")
        ->type_name("P");
    command->add_option("--max-runs", max_runs, "the most runs per configuration (100)")
        ->type_name("M");
  };
  add_precision(run);
  bool quiet = false;
  run->add_flag("--quiet", quiet, "no progress (the line on a terminal, the log lines elsewhere)");

  CLI::App* status = app.add_subcommand(
      "status", "per configurazione: esecuzioni richieste, riuscite, fallite, mancanti");
  add_database(status);
  CLI::App* summary = app.add_subcommand(
      "summary",
      "per configurazione: media, deviazione e intervallo di confidenza al 95% "
      "dei totali");
  add_database(summary);
  std::string format_word = "table";
  const std::string format_help =
      std::string("the table's form: ") + TableFormatWords() + " (table)";
  summary->add_option("--format", format_word, format_help)->type_name("FORMAT");
  summary
      ->add_option("--precision", precision,
                   "says per configuration whether the runs met precision P (see run)")
      ->type_name("P");
  std::string compare_by;
  CLI::App* compare = app.add_subcommand(
      "compare",
      "configurations that differ only in OPTION against its first value, paired on "
      "common seeds: campagna compare DB --by OPTION");
  add_database(compare);
  compare->add_option("--by", compare_by, "the setting compared: n, r, rh, rl, t, f, p, a, "
                      "xmin, xmax")
      ->required()
      ->type_name("OPTION");
  compare->add_option("--format", format_word, format_help)->type_name("FORMAT");
  bool rounds = false;
  std::string output;
  CLI::App* export_command =
      app.add_subcommand("export", "le esecuzioni in CSV (con --rounds i loro round)");
  add_database(export_command);
  export_command->add_flag("--rounds", rounds, "una riga per round di ogni esecuzione");
  export_command->add_option("-o", output, "il file CSV (di norma lo standard output)")
      ->type_name("FILE");
  std::string x;
  std::string name = "campagna";
  CLI::App* plot = app.add_subcommand(
      "plot",
      "disegna i totali medi contro un'impostazione variata (NAME.png e NAME.svg)");
  add_database(plot);
  plot->add_option("--x", x,
                   "l'impostazione dell'asse x: n, r, rh, rl, t, f, p, xmin, xmax")
      ->required()
      ->type_name("OPZIONE");
  plot->add_option("-o", name, "il nome dei file (di norma campagna)")->type_name("NAME");

  // Runs made elsewhere: job lines, one run into a directory, storing the
  // directories, a Slurm batch script.
  JobSettings jobs;
  auto add_job_options = [&jobs, &job_runs, &job_seed](CLI::App* command) {
    command
        ->add_option("--runs", job_runs,
                     "esecuzioni per configurazione (di norma 10)")
        ->type_name("R");
    command
        ->add_option("--seed", job_seed,
                     "seme dell'esecuzione 0; l'esecuzione k usa S+k (di norma 1)")
        ->type_name("S");
    command
        ->add_option("--dir", jobs.results,
                     "la cartella delle esecuzioni (di norma DB.runs)")
        ->type_name("RESULTS");
    command
        ->add_option("--progetto", jobs.campaign.simulator,
                     "il simulatore (di norma il progetto accanto a campagna)")
        ->type_name("PATH");
    command
        ->add_option("--campagna", jobs.campagna,
                     "il campagna che le righe avviano (di norma questo)")
        ->type_name("PATH");
    command->add_flag("--retry-failed", jobs.campaign.retry_failed,
                      "rifa' le esecuzioni fallite");
  };
  CLI::App* jobs_command = app.add_subcommand(
      "jobs",
      "una riga di comando per esecuzione mancante: campagna jobs DB [opzioni] -- "
      "OPZIONI DEL SIMULATORE");
  add_database(jobs_command);
  add_job_options(jobs_command);
  add_precision(jobs_command);
  SlurmSettings slurm_settings;
  CLI::App* slurm = app.add_subcommand(
      "slurm",
      "scrive uno script di sbatch con un job array delle esecuzioni mancanti: "
      "campagna slurm DB [opzioni] -- OPZIONI DEL SIMULATORE");
  add_database(slurm);
  add_job_options(slurm);
  add_precision(slurm);
  slurm->add_option("--limit", limit, "task dell'array alla volta")
      ->type_name("K");
  slurm
      ->add_option("--sbatch", slurm_settings.extra,
                   "altre opzioni di sbatch, su una riga #SBATCH dello script")
      ->type_name("\"EXTRA\"");
  slurm->add_option("-o", slurm_settings.script, "lo script (di norma DB.sbatch)")
      ->type_name("SCRIPT");
  OneRunSettings one_settings;
  CLI::App* one = app.add_subcommand(
      "one",
      "fa una esecuzione in una cartella (quello che fa ogni riga di jobs): campagna "
      "one DIR --seed S -- OPZIONI DEL SIMULATORE");
  one->add_option("DIR", one_settings.dir, "la cartella dell'esecuzione")
      ->required()
      ->type_name("");
  one->add_option("--seed", one_seed, "il seme")->required()->type_name("S");
  one->add_option("--progetto", one_settings.simulator,
                  "il simulatore (di norma il progetto accanto a campagna)")
      ->type_name("PATH");
  std::vector<std::string> ingest_dirs;
  CLI::App* ingest = app.add_subcommand(
      "ingest", "memorizza le cartelle delle esecuzioni finite (o le cartelle RESULTS)");
  add_database(ingest);
  ingest->add_option("DIR", ingest_dirs, "cartelle delle esecuzioni o che le contengono")
      ->required()
      ->type_name("");

  CLI::App* check = app.add_subcommand(
      "check",
      "tells whether the database is sound: SQLite's integrity check, foreign keys, "
      "totals equal to the sums of their rounds, every run's configuration present");
  add_database(check);
  VerifySettings verify_settings;
  CLI::App* verify = app.add_subcommand(
      "verify",
      "makes stored runs again with the simulator that made them and compares every "
      "number: campagna verify DB [--sample K] [-j N]");
  add_database(verify);
  verify->add_option("--sample", verify_sample, "runs to make again, chosen at random (all)")
      ->type_name("K");
  verify->add_option("-j,--jobs", verify_jobs, "runs at a time (one per processor)")
      ->type_name("N");
  verify->add_option("--progetto", verify_settings.simulator,
                     "the simulator (the progetto next to campagna)")
      ->type_name("PATH");
  verify->add_option("--timeout", verify_timeout, "kills a run that lasts longer (seconds)")
      ->type_name("SECONDS");
  verify->add_flag("--quiet", quiet, "no progress");

  for (CLI::App* command : {run, status, summary, compare, export_command, plot, jobs_command,
                            slurm, one, ingest, check, verify}) {
    command->group("Comandi");
    command->get_help_ptr()->group("Opzioni");
  }

  try {
    app.parse(own, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "campagna: %s\n(campagna --help spiega l'uso)\n",
                 Explain(e).c_str());
    return kCampagnaExitUsage;
  }

  try {
    ReadNumbers({
        {"-j", run_jobs, 1, kMaxJobs, &settings.jobs},
        {"--runs", run_runs, 1, INT32_MAX, &settings.runs},
        {"--seed", run_seed, INT32_MIN, INT32_MAX, &settings.seed},
        {"--timeout", run_timeout, 1, kMaxTimeoutSeconds, &settings.timeout},
        {"--runs", job_runs, 1, INT32_MAX, &jobs.campaign.runs},
        {"--seed", job_seed, INT32_MIN, INT32_MAX, &jobs.campaign.seed},
        {"--limit", limit, 1, INT32_MAX, &slurm_settings.limit},
        {"--seed", one_seed, INT32_MIN, INT32_MAX, &one_settings.seed},
        {"--sample", verify_sample, 1, INT64_MAX, &verify_settings.sample},
        {"-j", verify_jobs, 1, kMaxJobs, &verify_settings.jobs},
        {"--timeout", verify_timeout, 1, kMaxTimeoutSeconds, &verify_settings.timeout},
        {"--max-runs", max_runs, 1, INT32_MAX, &settings.max_runs},
    });
    if (!precision.empty() && !ParsePrecision(precision, &settings.precision)) {
      throw CampaignError("--precision takes a fraction of the mean above 0 and at most 1, "
                          "such as 0.05, not \"" + precision + "\"",
                          kCampagnaExitUsage);
    }
    if (!max_runs.empty() && precision.empty()) {
      throw CampaignError("--max-runs goes with --precision", kCampagnaExitUsage);
    }
    jobs.campaign.precision = settings.precision;
    jobs.campaign.max_runs = settings.max_runs;
    if (run->parsed()) {
      if (own == argc) {
        throw CampaignError(
            "run vuole -- seguito dalle opzioni del simulatore, per esempio "
            "campagna run DB -- -n 1024,4096 -r 8 (solo -- per le opzioni di norma)",
            kCampagnaExitUsage);
      }
      settings.database = database;
      settings.options = simulator_options;
      return RunCampaign(settings, stdout, stderr, ProgressModeOf(quiet));
    }
    for (CLI::App* command : {jobs_command, slurm, one}) {
      if (command->parsed() && own == argc) {
        throw CampaignError(
            command->get_name() + " vuole -- seguito dalle opzioni del simulatore",
            kCampagnaExitUsage);
      }
    }
    if (jobs_command->parsed() || slurm->parsed()) {
      jobs.campaign.database = database;
      jobs.campaign.options = simulator_options;
      slurm_settings.jobs = jobs;
      const int status_code = jobs_command->parsed()
                                  ? WriteJobs(jobs, stdout, stderr)
                                  : WriteSlurm(slurm_settings, stdout, stderr);
      if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        throw CampaignError("impossibile scrivere sullo standard output");
      }
      return status_code;
    }
    if (one->parsed()) {
      one_settings.options = simulator_options;
      return RunOne(one_settings, stderr);
    }
    if (own != argc) {
      throw CampaignError(
          "-- e le opzioni del simulatore vanno solo con run, jobs, slurm e one",
          kCampagnaExitUsage);
    }
    if (ingest->parsed()) {
      const IngestCounts counts = Ingest(database, ingest_dirs, stdout, stderr);
      if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        throw CampaignError("impossibile scrivere sullo standard output");
      }
      return counts.refused > 0 ? kCampagnaExitFailure : kCampagnaExitOk;
    }
    if (verify->parsed()) {
      verify_settings.database = database;
      const int code = Verify(verify_settings, stdout, stderr, ProgressModeOf(quiet));
      if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        throw CampaignError("impossibile scrivere sullo standard output");
      }
      return code;
    }
    // The reports only read: they work on read-only media, and beside a
    // campaign that writes.
    std::unique_ptr<Store> store = Store::Open(database, OpenMode::kReadOnly);
    if (check->parsed()) {
      const bool sound = WriteCheck(*store, stdout);
      if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        throw CampaignError("impossibile scrivere sullo standard output");
      }
      return sound ? kCampagnaExitOk : kCampagnaExitFailure;
    }
    RequireSound(*store);
    if (status->parsed()) {
      WriteStatus(*store, stdout);
    } else if (summary->parsed() || compare->parsed()) {
      const std::optional<TableFormat> format = TableFormatOfWord(format_word);
      if (!format) {
        throw CampaignError("--format takes one of " + std::string(TableFormatWords()) +
                                ", not \"" + format_word + "\"",
                            kCampagnaExitUsage);
      }
      std::string error;
      if (summary->parsed()) {
        WriteSummary(*store, *format, settings.precision, stdout);
      } else if (!WriteCompare(*store, compare_by, *format, stdout, &error)) {
        throw CampaignError(error, IsComparable(compare_by) ? kCampagnaExitFailure
                                                            : kCampagnaExitUsage);
      }
    } else if (export_command->parsed()) {
      const int64_t failed = output.empty() ? WriteExport(*store, rounds, stdout)
                                            : WriteExportFile(*store, rounds, output);
      if (failed > 0) {
        std::fprintf(stderr, "campagna: %lld %s\n", static_cast<long long>(failed),
                     failed == 1 ? (rounds ? "esecuzione fallita non ha round"
                                           : "esecuzione fallita, senza totali")
                                 : (rounds ? "esecuzioni fallite non hanno round"
                                           : "esecuzioni fallite, senza totali"));
      }
    } else if (plot->parsed()) {
      Plot(*store, x, name);
      std::printf("campagna: scritti %s.png e %s.svg\n", name.c_str(), name.c_str());
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      throw CampaignError("impossibile scrivere sullo standard output");
    }
    return kCampagnaExitOk;
  } catch (const CampaignError& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "campagna: %s\n", e.what());
    return e.status();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "campagna: memoria esaurita\n");
    return kCampagnaExitFailure;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "campagna: %s\n", e.what());
    return kCampagnaExitFailure;
  }
}
