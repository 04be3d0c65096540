/*
 * Turns one command line into one call of a subcommand, driven by a table that pairs each name
 * with a function declaring its options and a function doing its work. The arguments are cut at
 * the first "--": CLI11 parses what stands before it, and the rest is kept verbatim for the
 * simulator. Declaring fills an Options object shared by all subcommands with the places where
 * CLI11 stores its values. Dispatch then reads the numbers, checks the use of "--", runs the
 * chosen command and, where the table asks for it, logs the command line in the database. Errors
 * travel back as Status values and are printed at the entry point, which also catches exceptions.
 */
#include "campagna/commands.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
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
#include "campagna/jobs.h"
#include "campagna/manage.h"
#include "campagna/plot.h"
#include "campagna/precision.h"
#include "campagna/reports.h"
#include "campagna/status.h"
#include "campagna/store.h"
#include "campagna/verify.h"
#include "simulator/errore.h"

namespace {

// A count or seed of campagna's own options, as given; read in decimal
// (base/decimal.h) once the command line is parsed: "010" is ten, "0x5" and
// "5k" are no numbers, a value past its range is refused, never wrapped.
struct NumberOption {
  // The spelling used in complaints, which may be shorter than the flags declared: "-j,--jobs" is
  // named "-j".
  const char* name;
  // Empty means that the option was not given.
  std::string text;
  int64_t min;
  int64_t max;
  // Points into the Options that holds this entry, so both must live equally long. It is written
  // only when the option was given, which leaves the setting's default in place otherwise.
  int64_t* value;
};

// Everything the command line can set, whichever subcommand it names.
struct Options {
  // The positional DB of most subcommands and the DEST of merge; Dispatch logs to this database.
  // The subcommand one declares no database and leaves it empty.
  std::string database;
  std::vector<std::string> simulator_options;  // after the first "--"
  std::deque<NumberOption> numbers;            // stable: CLI11 holds their texts
  // Filled by run. The reports also hand it to ReadPrecision, but they declare no --max-runs, so
  // no option of theirs touches max_runs.
  CampaignSettings run;
  bool rounds = false;
  std::string output;
  PlotRequest plot;
  std::string name = "campagna";
  // Shared by jobs and slurm, which declare the same options on it; Slurm copies it into its own
  // settings before writing.
  JobSettings jobs;
  SlurmSettings slurm;
  OneRunSettings one;
  std::vector<std::string> ingest_dirs;
  bool clean = false;  // ingest --clean
  std::vector<std::string> merge_sources;
  VerifySettings verify;
  bool quiet = false;            // no progress
  std::string format = "table";  // summary and compare
  std::string precision;         // --precision, read by ReadPrecision
  std::string by;                // compare --by
};

// The streams of one call, passed down so that commands write to what the caller of RunCampagna
// gave and not to stdout and stderr directly.
struct Io {
  std::FILE* out;
  std::FILE* err;
  bool terminal;  // err is a terminal: progress lines go there
};

// When a subcommand's command line goes to the database's log: never (it
// only reads, or writes elsewhere), once it has succeeded, or whenever it
// has run (it may have stored runs even when some failed).
enum class Logged { kNever, kOnSuccess, kAlways };

// A subcommand: its name and help line, whether it takes the simulator's
// options after "--" (with what to add to the complaint when they are
// missing), when it is logged, its own options and what it does.
struct Subcommand {
  const char* name;
  const char* help;
  bool simulator_options;
  // Appended to the complaint as it stands, so a text that is not empty brings its own leading ",
  // ".
  const char* simulator_example;
  Logged logged;
  // Called for every subcommand at each start, before parsing, not just for the one named. It may
  // therefore only register options, without acting on their values.
  void (*declare)(CLI::App* command, Options* o);
  // Does it: *exit_status is the exit status when it succeeds.
  Status (*run)(Options& o, const Io& io, int* exit_status);
};

// Output is buffered, so a full disk may show only at the flush. The ferror test also catches a
// write that failed earlier, whose error a later successful flush would not report. Commands call
// this last, so that lost output is not taken for success.
Status FlushOut(std::FILE* out) {
  if (std::fflush(out) != 0 || std::ferror(out)) {
    return Status::Failure("cannot write to the standard output");
  }
  return Status();
}

// The empty type name keeps CLI11 from printing a type after DB in the help. The signature is that
// of Subcommand::declare, so the table uses this function directly for commands with no other
// option.
void AddDatabase(CLI::App* command, Options* o) {
  command->add_option("DB", o->database, "the campaign's database")
      ->required()
      ->type_name("");
}

// A number option `flags` (named `name` in complaints) from `min` to `max`,
// read into *value.
void AddNumber(CLI::App* command, Options* o, const char* flags, const char* name,
               int64_t min, int64_t max, int64_t* value, const char* help,
               const char* type) {
  // The entry must be in the deque before add_option, which binds to the text inside it. All
  // subcommands add their entries to the same deque, and two entries may share a target: --runs of
  // jobs and of slurm both write jobs.campaign.runs. That works because only the parsed
  // subcommand's texts get filled.
  o->numbers.push_back({name, "", min, max, value});
  command->add_option(flags, o->numbers.back().text, help)->type_name(type);
}

// Reads the numbers that were given.  Fails (usage) naming the option when
// one is not a decimal number or out of its range.
Status ReadNumbers(const std::deque<NumberOption>& options) {
  for (const NumberOption& o : options) {
    // Skips options that were not given as well as those of the subcommands that were not named.
    if (o.text.empty()) continue;
    switch (ParseDecimal(o.text, o.min, o.max, o.value)) {
      case DecimalParse::kOk:
        break;
      case DecimalParse::kNotANumber:
        return Status::Usage(
            Format("%s wants a decimal number, not \"%s\"", o.name, o.text.c_str()));
      case DecimalParse::kOutOfRange:
        // For example "-j 0" with a minimum of 1 is a number but out of range, and the complaint
        // quotes the text as typed along with both bounds. The casts match %lld whatever type
        // int64_t is on the platform.
        return Status::Usage(Format("%s %s is out of range: from %lld to %lld", o.name,
                                    o.text.c_str(), static_cast<long long>(o.min),
                                    static_cast<long long>(o.max)));
    }
  }
  return Status();
}

// --precision P and --max-runs M, for run, jobs and slurm (into `settings`).
void AddPrecision(CLI::App* command, Options* o, CampaignSettings* settings) {
  // The two options take different paths: --precision stays a text in Options until ReadPrecision
  // parses it, while --max-runs goes through the numbers straight into `settings`. The caller must
  // later pass the same settings to ReadPrecision, or the check that ties the two options together
  // looks at the wrong max_runs.
  command
      ->add_option("--precision", o->precision,
                   "adds runs, a batch at a time, until every total's 95% half-width and "
                   "the HSD/LKH ratio's are at most P times the mean")
      ->type_name("P");
  AddNumber(command, o, "--max-runs", "--max-runs", 1, INT32_MAX, &settings->max_runs,
            "with --precision, the most runs per configuration (100)", "M");
}

// Reads --precision into *precision (0 when not given).  Fails (usage) when
// it is no fraction, or --max-runs comes without it.
Status ReadPrecision(const Options& o, const CampaignSettings& settings,
                     double* precision) {
  // Nothing is written to *precision when the option is absent, so the caller's variable must
  // already hold 0.
  if (!o.precision.empty() && !ParsePrecision(o.precision, precision)) {
    return Status::Usage(
        "--precision takes a fraction of the mean above 0 and at most 1, "
        "such as 0.05, not \"" +
        o.precision + "\"");
  }
  // Zero can stand for "not given" because --max-runs accepts no value below 1. The test relies on
  // ReadNumbers having run, which Dispatch does before any command.
  if (settings.max_runs != 0 && o.precision.empty()) {
    return Status::Usage("--max-runs goes with --precision");
  }
  return Status();
}

// The progress line on a terminal, log lines elsewhere, none when quiet.
ProgressMode ProgressModeOf(const Options& o, const Io& io) {
  // --quiet wins over the terminal, so it also silences the log lines when err is redirected to a
  // file.
  if (o.quiet) return ProgressMode::kQuiet;
  return io.terminal ? ProgressMode::kTerminal : ProgressMode::kLog;
}

// The defaults in parentheses in the help are only text. Changing a default in the settings calls
// for changing the words here too.
void DeclareRun(CLI::App* command, Options* o) {
  AddDatabase(command, o);
  AddNumber(command, o, "-j,--jobs", "-j", 1, kMaxJobs, &o->run.jobs,
            "runs at a time (one per processor)", "N");
  AddNumber(command, o, "--runs", "--runs", 1, INT32_MAX, &o->run.runs,
            "runs per configuration (10)", "R");
  // The whole int32 range is allowed, negative seeds and 0 included, unlike the counts, which
  // start at 1.
  AddNumber(command, o, "--seed", "--seed", INT32_MIN, INT32_MAX, &o->run.seed,
            "the seed of run 0; run k uses S+k (1)", "S");
  command
      ->add_option("--progetto", o->run.simulator,
                   "the simulator (the progetto next to campagna)")
      ->type_name("PATH");
  command->add_flag("--retry-failed", o->run.retry_failed, "makes the failed runs again");
  AddNumber(command, o, "--timeout", "--timeout", 1, kMaxTimeoutSeconds, &o->run.timeout,
            "kills a run that lasts longer and stores it as failed (seconds)", "SECONDS");
  AddPrecision(command, o, &o->run);
  command->add_flag("--quiet", o->quiet,
                    "no progress (the line on a terminal, the log lines elsewhere)");
}

// Completes the settings with what is kept outside them, the database and the simulator's options,
// then leaves the exit status to RunCampaign: a campaign can end with a status other than 0
// without being a Status failure.
Status Run(Options& o, const Io& io, int* exit_status) {
  o.run.database = o.database;
  o.run.options = o.simulator_options;
  if (Status s = ReadPrecision(o, o.run, &o.run.precision); !s.ok()) return s;
  return RunCampaign(o.run, io.out, io.err, ProgressModeOf(o, io), exit_status);
}

// The output stays empty without -o, which Export takes as the standard output.
void DeclareExport(CLI::App* command, Options* o) {
  AddDatabase(command, o);
  command->add_flag("--rounds", o->rounds, "one row per round of each run");
  command->add_option("-o", o->output, "the CSV file (the standard output)")
      ->type_name("FILE");
}

void DeclarePlot(CLI::App* command, Options* o) {
  AddDatabase(command, o);
  command
      ->add_option("--x", o->plot.x,
                   "the setting on the x axis: n, r, rh, rl, t, f, p, xmin, xmax")
      ->type_name("OPTION");
  command
      ->add_option(
          "--y", o->plot.y,
          "what is drawn: total (default), balanced, ratio (HSD/LKH), difference "
          "(HSD - LKH); with --rounds messages (default), ratio, cover")
      ->type_name("FIGURE");
  // expected(1) gives each --where a single argument, so a DB written after it is not swallowed as
  // another condition. TakeAll then keeps every repetition instead of refusing the second one.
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
  // Stored in `name`, which has a default, and not in the `output` that export's -o sets.
  command->add_option("-o", o->name, "the pictures' name, without .png (campagna)")
      ->type_name("NAME");
}

// The reports only read: they work on read-only media, and beside a
// campaign that writes.  `write` writes the report of a sound database.
template <typename Write>
Status Report(const Options& o, const Io& io, int* exit_status, Write write) {
  // The order matters: soundness is checked before `write` runs, so an unsound database yields an
  // error and no partial report. The exit status is set once `write` has succeeded, and the flush
  // comes last to catch output that could not be written. `write` takes a Store& and returns a
  // Status.
  std::unique_ptr<Store> store;
  if (Status s = Store::Open(o.database, OpenMode::kReadOnly, &store); !s.ok()) return s;
  if (Status s = RequireSound(*store); !s.ok()) return s;
  if (Status s = write(*store); !s.ok()) return s;
  *exit_status = kCampagnaExitOk;
  return FlushOut(io.out);
}

// --precision for the reports that tell whether the runs met it.
void AddReportPrecision(CLI::App* command, Options* o) {
  // Writes the same text as run's --precision, but without --max-runs, since a report adds no
  // runs.
  command
      ->add_option("--precision", o->precision,
                   "says per configuration whether its runs met precision P (see run)")
      ->type_name("P");
}

void DeclareStatus(CLI::App* command, Options* o) {
  AddDatabase(command, o);
  AddReportPrecision(command, o);
}

// The precision is checked before Report opens the database, so a usage error is told whatever
// state the database is in. The lambda may hold `io` by reference because Report calls it before
// returning.
Status StatusCommand(Options& o, const Io& io, int* exit_status) {
  double precision = 0;
  if (Status s = ReadPrecision(o, o.run, &precision); !s.ok()) return s;
  return Report(o, io, exit_status, [&io, precision](Store& store) {
    return WriteStatus(store, precision, io.out);
  });
}

// --format's word, in *format.  Fails (usage) for another word.
Status FormatOf(const Options& o, TableFormat* format) {
  // The default "table" takes the same path as a word the user typed. An unknown word such as
  // "tex" gives no value and is refused with the list of the accepted ones; *format is then left
  // unset, so callers must return at once.
  const std::optional<TableFormat> named = TableFormatOfWord(o.format);
  if (!named) {
    return Status::Usage("--format takes one of " + std::string(TableFormatWords()) +
                         ", not \"" + o.format + "\"");
  }
  *format = *named;
  return Status();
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
  AddReportPrecision(command, o);
}

// The format is read before the precision, so when both are wrong the complaint is about --format.
Status Summary(Options& o, const Io& io, int* exit_status) {
  TableFormat format;
  if (Status s = FormatOf(o, &format); !s.ok()) return s;
  double precision = 0;
  if (Status s = ReadPrecision(o, o.run, &precision); !s.ok()) return s;
  return Report(o, io, exit_status, [&io, format, precision](Store& store) {
    return WriteSummary(store, format, precision, io.out);
  });
}

void DeclareCompare(CLI::App* command, Options* o) {
  AddDatabase(command, o);
  command
      ->add_option("--by", o->by,
                   "the setting compared: n, r, rh, rl, t, f, p, a, xmin, xmax")
      ->required()
      ->type_name("OPTION");
  AddFormat(command, o);
}

Status Compare(Options& o, const Io& io, int* exit_status) {
  TableFormat format;
  if (Status s = FormatOf(o, &format); !s.ok()) return s;
  // Checked here and not by CLI11, so the complaint has the program's own wording: "--by seed" is
  // answered with the list of settings that can be compared.
  if (!IsComparable(o.by)) {
    return Status::Usage(
        "--by takes one of n, r, rh, rl, t, f, p, a, xmin, xmax, not \"" + o.by + "\"");
  }
  return Report(o, io, exit_status, [&o, &io, format](Store& store) {
    return WriteCompare(store, o.by, format, io.out);
  });
}

Status Export(Options& o, const Io& io, int* exit_status) {
  return Report(o, io, exit_status, [&o, &io](Store& store) {
    int64_t failed = 0;
    // The failure count is filled on both paths, to the stream and to the file, so the note below
    // does not depend on where the CSV went.
    if (Status s = o.output.empty() ? WriteExport(store, o.rounds, io.out, &failed)
                                    : WriteExportFile(store, o.rounds, o.output, &failed);
        !s.ok()) {
      return s;
    }
    // The note goes to err so that it cannot mix with CSV on the standard output, and it does not
    // change the exit status. One failed run without --rounds gives "campagna: 1 failed run,
    // without totals"; three with --rounds give "campagna: 3 failed runs have no rounds".
    if (failed > 0) {
      std::fprintf(io.err, "campagna: %lld %s\n", static_cast<long long>(failed),
                   failed == 1 ? (o.rounds ? "failed run has no rounds"
                                           : "failed run, without totals")
                               : (o.rounds ? "failed runs have no rounds"
                                           : "failed runs, without totals"));
    }
    return Status();
  });
}

// The advice goes to err and the names of the files to out. The three names are built from the
// same base name that Plot receives, so "-o fig" is reported as fig.png, fig.svg and fig.pdf.
Status PlotCommand(Options& o, const Io& io, int* exit_status) {
  return Report(o, io, exit_status, [&o, &io](Store& store) {
    PlotData plot;
    if (Status s = Plot(store, o.plot, o.name, &plot); !s.ok()) return s;
    if (!plot.advice.empty()) std::fprintf(io.err, "campagna: %s\n", plot.advice.c_str());
    std::fprintf(io.out, "campagna: wrote %s.png, %s.svg and %s.pdf\n", o.name.c_str(),
                 o.name.c_str(), o.name.c_str());
    return Status();
  });
}

// Does not go through Report, whose RequireSound would stop at the very databases this command has
// to describe. An unsound database is a finding, not a Status failure: the account is written in
// full and only the exit status says failure.
Status Check(Options& o, const Io& io, int* exit_status) {
  std::unique_ptr<Store> store;
  if (Status s = Store::Open(o.database, OpenMode::kReadOnly, &store); !s.ok()) return s;
  bool sound = false;
  if (Status s = WriteCheck(*store, io.out, &sound); !s.ok()) return s;
  *exit_status = sound ? kCampagnaExitOk : kCampagnaExitFailure;
  return FlushOut(io.out);
}

// The options of the runs made elsewhere, `jobs` and `slurm`.
void DeclareJobOptions(CLI::App* command, Options* o) {
  // Fills jobs.campaign where DeclareRun fills run, so the two sets of settings never mix. There
  // is no -j and no --timeout here.
  AddDatabase(command, o);
  AddNumber(command, o, "--runs", "--runs", 1, INT32_MAX, &o->jobs.campaign.runs,
            "runs per configuration (10)", "R");
  AddNumber(command, o, "--seed", "--seed", INT32_MIN, INT32_MAX, &o->jobs.campaign.seed,
            "the seed of run 0; run k uses S+k (1)", "S");
  command->add_option("--dir", o->jobs.results, "the directory of the runs (DB.runs)")
      ->type_name("RESULTS");
  command
      ->add_option("--progetto", o->jobs.campaign.simulator,
                   "the simulator (the progetto next to campagna)")
      ->type_name("PATH");
  command
      ->add_option("--campagna", o->jobs.campagna,
                   "the campagna that the lines start (this one)")
      ->type_name("PATH");
  command->add_flag("--retry-failed", o->jobs.campaign.retry_failed,
                    "makes the failed runs again");
  AddPrecision(command, o, &o->jobs.campaign);
}

// `o.jobs.campaign` must be complete before WriteJobs reads it. The job lines go to the standard
// output, so the flush decides whether the command succeeded, and with it whether it is logged.
Status Jobs(Options& o, const Io& io, int* exit_status) {
  o.jobs.campaign.database = o.database;
  o.jobs.campaign.options = o.simulator_options;
  if (Status s = ReadPrecision(o, o.jobs.campaign, &o.jobs.campaign.precision); !s.ok()) {
    return s;
  }
  if (Status s = WriteJobs(o.jobs, io.out, io.err); !s.ok()) return s;
  *exit_status = kCampagnaExitOk;
  return FlushOut(io.out);
}

// Adds to the options of jobs, so an option added to DeclareJobOptions appears in both commands.
void DeclareSlurm(CLI::App* command, Options* o) {
  DeclareJobOptions(command, o);
  AddNumber(command, o, "--limit", "--limit", 1, INT32_MAX, &o->slurm.limit,
            "array tasks at a time", "K");
  command
      ->add_option("--sbatch", o->slurm.extra,
                   "more options of sbatch, on an #SBATCH line of the script")
      ->type_name("\"EXTRA\"");
  command->add_option("-o", o->slurm.script, "the script (DB.sbatch)")
      ->type_name("SCRIPT");
}

Status Slurm(Options& o, const Io& io, int* exit_status) {
  o.jobs.campaign.database = o.database;
  o.jobs.campaign.options = o.simulator_options;
  if (Status s = ReadPrecision(o, o.jobs.campaign, &o.jobs.campaign.precision); !s.ok()) {
    return s;
  }
  // This copy must follow the three steps above: database, simulator options or precision set on
  // `o.jobs` afterwards would not reach the script.
  o.slurm.jobs = o.jobs;
  if (Status s = WriteSlurm(o.slurm, io.out, io.err); !s.ok()) return s;
  *exit_status = kCampagnaExitOk;
  return FlushOut(io.out);
}

void DeclareOne(CLI::App* command, Options* o) {
  command->add_option("DIR", o->one.dir, "the run's directory")
      ->required()
      ->type_name("");
  // Registered by hand because AddNumber returns nothing on which required() could be called. As
  // there, the entry is added first and its text is bound next.
  o->numbers.push_back({"--seed", "", INT32_MIN, INT32_MAX, &o->one.seed});
  command->add_option("--seed", o->numbers.back().text, "the seed")
      ->required()
      ->type_name("S");
  command
      ->add_option("--progetto", o->one.simulator,
                   "the simulator (the progetto next to campagna)")
      ->type_name("PATH");
}

// Works on a directory without a database, which is why the table never logs it.
Status One(Options& o, const Io& io, int* exit_status) {
  o.one.options = o.simulator_options;
  return RunOne(o.one, io.err, exit_status);
}

// CLI11 fills positionals in the order of declaration, so DB must be declared before DIR: the
// first word is the database and the remaining ones are directories.
void DeclareIngest(CLI::App* command, Options* o) {
  AddDatabase(command, o);
  command
      ->add_option("DIR", o->ingest_dirs, "run directories, or directories holding them")
      ->required()
      ->type_name("");
  command->add_flag("--clean", o->clean, "removes each run directory once it is stored");
}

Status Ingest(Options& o, const Io& io, int* exit_status) {
  IngestCounts counts;
  // This calls the Ingest of six arguments that the headers declare, not the function it stands
  // in. Refused directories are no Status failure: with one refused the command ends with the
  // failure exit status but still gets its log line, as the table marks it kAlways.
  if (Status s = Ingest(o.database, o.ingest_dirs, o.clean, io.out, io.err, &counts);
      !s.ok()) {
    return s;
  }
  *exit_status = counts.refused > 0 ? kCampagnaExitFailure : kCampagnaExitOk;
  return FlushOut(io.out);
}

// Prints one line per logged command, its fields separated by two spaces: id, time, host, version
// and arguments.
Status Log(Options& o, const Io& io, int* exit_status) {
  return Report(o, io, exit_status, [&io](Store& store) {
    std::vector<LoggedCommand> commands;
    if (Status s = store.Commands(&commands); !s.ok()) return s;
    for (const LoggedCommand& c : commands) {
      std::fprintf(io.out, "%lld  %s  %s  %s  %s\n", static_cast<long long>(c.id),
                   c.at.c_str(), c.host.c_str(), c.version.c_str(), c.arguments.c_str());
    }
    return Status();
  });
}

// Adds the command line `argv` to the log of `database`, which a command
// has just changed.  A database that is not there (the command refused
// before making it) has no log to add to.
Status LogCommand(const std::string& database, int argc, char** argv) {
  // Passing an error code makes the test report trouble through its result instead of throwing, so
  // a path that cannot be examined counts as no database.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(database, ec)) return Status();
  // Drops the program's name and keeps everything else, including "--" and the simulator's options
  // after it.
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // The command has finished by now, so the log line is written through a store opened for it
  // alone and closed on return.
  std::unique_ptr<Store> store;
  if (Status s = Store::Open(database, OpenMode::kExisting, &store); !s.ok()) return s;
  return store->LogCommand(arguments, REKEY_VERSION);
}

void DeclareMerge(CLI::App* command, Options* o) {
  // DEST is bound to `database`, so Dispatch logs the merge in the database that receives and not
  // in the sources. It is declared first to take the first positional.
  command
      ->add_option("DEST", o->database, "the database that receives (made when missing)")
      ->required()
      ->type_name("");
  command->add_option("SRC", o->merge_sources, "the databases merged into it")
      ->required()
      ->type_name("");
}

Status Merge(Options& o, const Io& io, int* exit_status) {
  if (Status s = MergeDatabases(o.database, o.merge_sources, io.out); !s.ok()) return s;
  *exit_status = kCampagnaExitOk;
  return FlushOut(io.out);
}

// ForgetConfigurations sets the exit status itself. As the table says kOnSuccess, a status other
// than kCampagnaExitOk leaves the command out of the log even though no Status failed.
Status Forget(Options& o, const Io& io, int* exit_status) {
  if (Status s = ForgetConfigurations(o.database, o.simulator_options, io.out, io.err,
                                      exit_status);
      !s.ok()) {
    return s;
  }
  return FlushOut(io.out);
}

// Has its own settings and uses neither `run` nor `jobs`; only --quiet is shared with run.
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

// The exit status comes from Verify, and the flush can still turn the result into a failure.
Status VerifyCommand(Options& o, const Io& io, int* exit_status) {
  o.verify.database = o.database;
  if (Status s = Verify(o.verify, io.out, io.err, ProgressModeOf(o, io), exit_status);
      !s.ok()) {
    return s;
  }
  return FlushOut(io.out);
}

// Every subcommand, in the order of the help.
const Subcommand kSubcommands[] = {
    {"run", "makes the missing runs: campagna run DB [options] -- SIMULATOR OPTIONS",
     true,
     ", for example campagna run DB -- -n 1024,4096 -r 8 (-- alone for the defaults)",
     Logged::kAlways, DeclareRun, Run},
    {"status",
     "per configuration: runs requested, ok, failed, missing, and the precision reached",
     false, "", Logged::kNever, DeclareStatus, StatusCommand},
    {"summary",
     "per configuration: each total, the HSD/LKH ratio and difference per run, with 95% "
     "intervals",
     false, "", Logged::kNever, DeclareSummary, Summary},
    {"compare",
     "configurations that differ only in OPTION against its first value, paired on "
     "common seeds: campagna compare DB --by OPTION",
     false, "", Logged::kNever, DeclareCompare, Compare},
    {"export", "the runs as CSV (with --rounds their rounds)", false, "", Logged::kNever,
     DeclareExport, Export},
    {"plot",
     "draws a figure into NAME.png, NAME.svg and NAME.pdf: the mean totals, ratio or "
     "difference against a swept setting (--x), or per round (--rounds)",
     false, "", Logged::kNever, DeclarePlot, PlotCommand},
    {"jobs",
     "one command line per missing run: campagna jobs DB [options] -- SIMULATOR OPTIONS",
     true, "", Logged::kOnSuccess, DeclareJobOptions, Jobs},
    {"slurm",
     "writes an sbatch script with a job array of the missing runs: campagna slurm DB "
     "[options] -- SIMULATOR OPTIONS",
     true, "", Logged::kOnSuccess, DeclareSlurm, Slurm},
    {"one",
     "makes one run in a directory (what each line of jobs does): campagna one DIR "
     "--seed S -- SIMULATOR OPTIONS",
     true, "", Logged::kNever, DeclareOne, One},
    {"ingest", "stores the directories of finished runs (or RESULTS directories)", false,
     "", Logged::kAlways, DeclareIngest, Ingest},
    {"forget",
     "drops the configurations that the options name, with their runs: campagna forget "
     "DB -- OPTIONS",
     true, "", Logged::kOnSuccess, AddDatabase, Forget},
    {"merge",
     "adds other campaigns' databases, configuration by configuration: campagna merge "
     "DEST SRC...",
     false, "", Logged::kOnSuccess, DeclareMerge, Merge},
    {"log", "the commands that changed the database: when, where, which campagna, what",
     false, "", Logged::kNever, AddDatabase, Log},
    {"check",
     "tells whether the database is sound: SQLite's integrity check, foreign keys, "
     "totals equal to the sums of their rounds, every run's configuration present",
     false, "", Logged::kNever, AddDatabase, Check},
    {"verify",
     "makes stored runs again with the simulator that made them and compares every "
     "number: campagna verify DB [--sample K] [-j N]",
     false, "", Logged::kNever, DeclareVerify, VerifyCommand},
};

// "a, b `last` c": the names of the subcommands that `pick` keeps, in the
// order of the table.
template <typename Pick>
std::string ListOfNames(Pick pick, const char* last) {
  std::vector<const char*> chosen;
  for (const Subcommand& s : kSubcommands) {
    if (pick(s)) chosen.push_back(s.name);
  }
  std::string text;
  for (size_t i = 0; i < chosen.size(); ++i) {
    // `last` replaces the comma before the final name only. With " and " and the commands that
    // take simulator options this gives "run, jobs, slurm, one and forget"; a single name gets no
    // separator and an empty choice gives an empty text.
    if (i > 0) text += i + 1 == chosen.size() ? last : ", ";
    text += chosen[i];
  }
  return text;
}

// CLI11's complaints, told in the program's language.
std::string Explain(const CLI::ParseError& e) {
  const std::string what = e.what();
  // CLI11 often puts a heading before ": "; the detail is what follows the first one, or the whole
  // text when there is none.
  const size_t colon = what.find(": ");
  const std::string detail = colon == std::string::npos ? what : what.substr(colon + 2);
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    return "unexpected arguments: " + detail;
  }
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
    // CLI11 uses RequiredError both for a missing subcommand and for a missing option, and only
    // the wording tells them apart. The test therefore depends on the library's message.
    if (what.find("subcommand") != std::string::npos) {
      return "missing command: " +
             ListOfNames([](const Subcommand&) { return true; }, " or ");
    }
    // Keeps the name in front, so "DB is required" becomes "missing DB".
    const size_t is = what.find(" is required");
    return "missing " + (is == std::string::npos ? what : what.substr(0, is));
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    // The option's name stands before the first colon. Without a colon find returns npos and
    // substr keeps the whole text.
    return what.substr(0, what.find(':')) + " wants a value";
  }
  if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr ||
      dynamic_cast<const CLI::ValidationError*>(&e) != nullptr) {
    return "invalid value: " + detail;
  }
  return what;
}

// The application with every subcommand of the table declared on `o`; the
// subcommands in the order of the table, in *commands.
std::unique_ptr<CLI::App> MakeApp(Options* o, std::vector<CLI::App*>* commands) {
  // CLI11 keeps references into `o`, so `o` must outlive the returned application. The pointers in
  // *commands belong to the application and die with it.
  auto app = std::make_unique<CLI::App>(
      "Campaigns of runs of the simulator progetto in an SQLite database (man campagna).",
      "campagna");
  // Set before any subcommand is added, because a subcommand takes its defaults and its help flag
  // from the parent when it is created.
  app->option_defaults()->group("Options");
  app->set_help_flag("-h,--help", "shows this help and exits");
  app->require_subcommand(1);
  auto formatter = app->get_formatter();
  formatter->label("SUBCOMMAND", "COMMAND");
  formatter->label("REQUIRED", "(required)");
  // Command i belongs to row i of the table. RunCampagna relies on this to find the row of the
  // parsed command, so no row may be skipped here.
  for (const Subcommand& s : kSubcommands) {
    CLI::App* command = app->add_subcommand(s.name, s.help);
    s.declare(command, o);
    commands->push_back(command);
  }
  for (CLI::App* command : *commands) {
    command->group("Commands");
    // The help flag is put in the group of the command's other options, so its help shows them in
    // one list.
    command->get_help_ptr()->group("Options");
  }
  return app;
}

// The parsed command `s` of the command line, the simulator's options (when
// `dashes`, there was a "--") in `o`, then its line in the database's log
// when it asks for one.
Status Dispatch(const Subcommand& s, bool dashes, Options& o, const Io& io, int argc,
                char** argv, int* exit_status) {
  // Numbers come first since the commands read their settings directly. A bad number is thus
  // reported before a missing "--": "run DB -j 0" complains about -j.
  if (Status r = ReadNumbers(o.numbers); !r.ok()) return r;
  // Tests for the dashes and not for the options, so "run DB --" with nothing after it is accepted
  // and asks for the simulator's defaults.
  if (s.simulator_options && !dashes) {
    return Status::Usage(std::string(s.name) +
                         " wants -- followed by the simulator's options" +
                         s.simulator_example);
  }
  if (!s.simulator_options && dashes) {
    return Status::Usage(
        "-- and the simulator's options go only with " +
        ListOfNames([](const Subcommand& c) { return c.simulator_options; }, " and "));
  }
  // A Status failure returns here without a log line, even for kAlways. That mode adds the
  // commands that ran to the end with an exit status other than 0.
  if (Status r = s.run(o, io, exit_status); !r.ok()) return r;
  if (s.logged == Logged::kAlways ||
      (s.logged == Logged::kOnSuccess && *exit_status == kCampagnaExitOk)) {
    // A log line that cannot be written becomes the command's result, although its work is already
    // done.
    return LogCommand(o.database, argc, argv);
  }
  return Status();
}

// Tells a failure: "campagna: " and its message on `err`, after what `out`
// holds.  Returns its exit status.
int Tell(const Status& failure, std::FILE* out, std::FILE* err) {
  std::fflush(out);
  std::fprintf(err, "campagna: %s\n", failure.message().c_str());
  return failure.exit_status();
}

}  // namespace

int RunCampagna(int argc, char** argv, std::FILE* out, std::FILE* err) {
  // The simulator's options follow the first "--"; campagna's own come
  // before it.
  int own = argc;
  Options o;
  // Starts past the program's name and stops at the first "--"; a later one goes to the simulator
  // as an ordinary argument. For "campagna run DB -j 4 -- -n 8" argc is 8, `own` becomes 5 and
  // simulator_options holds "-n" and "8".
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
    // Only the first `own` arguments are parsed, so CLI11 never sees the simulator's options and
    // cannot reject them as unknown.
    app->parse(own, argv);
  } catch (const CLI::CallForHelp& e) {
    // CallForHelp derives from ParseError, so its handler has to stand first, or a request for
    // help would end as a usage error. CLI11 writes to C++ streams, hence the strings that carry
    // the text to `out`.
    std::ostringstream help, complaint;
    const int status = app->exit(e, help, complaint);
    std::fputs(help.str().c_str(), out);
    std::fflush(out);
    return status;
  } catch (const CLI::ParseError& e) {
    std::fprintf(err, "campagna: %s\n(campagna --help explains the usage)\n",
                 Explain(e).c_str());
    return kCampagnaExitUsage;
  } catch (const std::bad_alloc&) {
    std::fprintf(err, "campagna: out of memory\n");
    return kCampagnaExitFailure;
  }

  const Io io = {out, err, isatty(fileno(err)) != 0};
  try {
    for (size_t i = 0; i < commands.size(); ++i) {
      // At most one command runs, because the loop returns at the first one parsed.
      if (commands[i]->parsed()) {
        int exit_status = kCampagnaExitOk;
        // `own != argc` holds exactly when a "--" was found, even as the last argument. The full
        // argc is passed so that the log gets the whole command line. `exit_status` counts only
        // when the Status is ok; otherwise the failure brings its own.
        const Status status =
            Dispatch(kSubcommands[i], own != argc, o, io, argc, argv, &exit_status);
        return status.ok() ? exit_status : Tell(status, out, err);
      }
    }
    return kCampagnaExitUsage;  // require_subcommand(1) leaves none unparsed
  } catch (const std::bad_alloc&) {
    // Uses a fixed text, so reporting the lack of memory builds no string.
    std::fprintf(err, "campagna: out of memory\n");
    return kCampagnaExitFailure;
  } catch (const std::exception& e) {
    std::fprintf(err, "campagna: %s\n", e.what());
    return kCampagnaExitFailure;
  }
}
