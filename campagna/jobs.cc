#include "campagna/jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "base/atomicfile.h"
#include "base/decimal.h"
#include "base/digest.h"
#include "base/safefile.h"
#include "base/signals.h"
#include "campagna/binary.h"
#include "campagna/executor.h"
#include "campagna/precision.h"
#include "campagna/results.h"
#include "campagna/store.h"
#include "simulator/errore.h"

namespace {

namespace fs = std::filesystem;

// The first line of a metadata file: its format and version.
constexpr char kRunInfoHeader[] = "campagna-esecuzione 1";

std::string ThisProgram() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("campagna") : self.string();
}

// `path` without trailing slashes (but "/" stays).
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Makes the directory entry of a file that was renamed or removed durable.
void SyncDirectory(const fs::path& dir) {
  const int fd =
      open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// Writes `content` to `path` whole or not at all (base/atomicfile).
Status WriteWhole(const fs::path& path, const std::string& content, mode_t mode) {
  std::string error;
  if (!WriteFileAtomically(path.string(), content, &error, static_cast<int>(mode))) {
    return Status::Failure(
        Format("cannot write the file %s: %s", path.c_str(), error.c_str()));
  }
  SyncDirectory(path.parent_path());
  return Status();
}

// A whole decimal number (an optional sign and digits) within 32 bits.
std::optional<int64_t> ParseInt(const std::string& text) {
  int64_t value = 0;
  if (ParseDecimal(text, INT32_MIN, INT32_MAX, &value) != DecimalParse::kOk) {
    return std::nullopt;
  }
  return value;
}

// What a run directory's metadata file says.
struct RunInfo {
  std::string options;
  int32_t seed = 0;
  std::optional<int> exit_status;
  std::optional<int> signal;
  std::string start_error;
  double wall_seconds = 0;
  std::string digest;
};

std::string FormatRunInfo(const RunInfo& info) {
  std::string text = std::string(kRunInfoHeader) + "\n";
  text += "opzioni " + info.options + "\n";
  text += Format("seme %ld\n", static_cast<long>(info.seed));
  text += "stato " + (info.exit_status ? std::to_string(*info.exit_status) : "-") + "\n";
  text += "segnale " + (info.signal ? std::to_string(*info.signal) : "-") + "\n";
  if (!info.start_error.empty()) text += "errore " + info.start_error + "\n";
  text += Format("secondi %.6f\n", info.wall_seconds);
  text += "sha256 " + info.digest + "\n";
  return text;
}

// Reads the metadata of run directory `dir`; nullopt with the reason when it
// is missing or not whole.
std::optional<RunInfo> ReadRunInfo(const fs::path& dir, std::string* reason) {
  const fs::path path = dir / kRunInfoFile;
  SafeFile file;
  std::string why;
  if (!file.Open(path, kMaxRunInfoBytes, &why)) {
    *reason = why == "is missing"
                  ? Format(
                        "%s is missing: the run has not finished (or the directory is "
                        "not a run of campagna)",
                        kRunInfoFile)
                  : Format("%s %s", kRunInfoFile, why.c_str());
    return std::nullopt;
  }
  std::string text;
  if (!file.ReadAll(&text)) {
    *reason = Format("cannot read %s", kRunInfoFile);
    return std::nullopt;
  }
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  if (line != kRunInfoHeader) {
    *reason = Format("%s does not begin with \"%s\"", kRunInfoFile, kRunInfoHeader);
    return std::nullopt;
  }
  std::map<std::string, std::string> fields;
  while (std::getline(in, line)) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos ||
        !fields.emplace(line.substr(0, blank), line.substr(blank + 1)).second) {
      *reason = Format("%s has an invalid line: \"%s\"", kRunInfoFile, line.c_str());
      return std::nullopt;
    }
  }
  auto bad = [&](const char* key) {
    *reason = Format("%s has no valid value for %s", kRunInfoFile, key);
    return std::nullopt;
  };
  RunInfo info;
  info.options = fields["opzioni"];
  const std::optional<int64_t> seed = ParseInt(fields["seme"]);
  if (!seed) return bad("seme");
  info.seed = static_cast<int32_t>(*seed);
  for (const auto& [key, target] :
       {std::pair{"stato", &info.exit_status}, std::pair{"segnale", &info.signal}}) {
    const std::string& value = fields[key];
    if (value == "-") continue;
    const std::optional<int64_t> number = ParseInt(value);
    if (!number || *number < 0 || *number > 255) return bad(key);
    *target = static_cast<int>(*number);
  }
  if (fields.count("errore") != 0) info.start_error = fields["errore"];
  if (info.exit_status.has_value() ==
      (info.signal.has_value() || !info.start_error.empty())) {
    return bad("stato");
  }
  const std::string& seconds = fields["secondi"];
  char* end = nullptr;
  info.wall_seconds = std::strtod(seconds.c_str(), &end);
  if (seconds.empty() || *end != '\0' || !(info.wall_seconds >= 0)) return bad("secondi");
  info.digest = fields["sha256"];
  if (info.digest.size() != 64 ||
      info.digest.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return bad("sha256");
  }
  return info;
}

// The last bytes of the output that `one` kept, when there are any; false
// with the reason when progetto.out is there but not a file `one` writes.
bool ReadOutputTail(const fs::path& dir, std::string* output, std::string* reason) {
  SafeFile file;
  std::string why;
  output->clear();
  if (!file.Open(dir / kRunOutputFile, kMaxRunOutputBytes, &why)) {
    if (why == "is missing") return true;
    *reason = Format("%s %s", kRunOutputFile, why.c_str());
    return false;
  }
  if (!file.ReadAll(output)) {
    *reason = Format("cannot read %s", kRunOutputFile);
    return false;
  }
  if (output->size() > Executor::kDefaultTail) {
    output->erase(0, output->size() - Executor::kDefaultTail);
  }
  return true;
}

// Makes `dir` ready for a run: created when missing, or emptied when it is a
// run directory of `one` (its metadata first, so that until the new metadata
// is written the directory never looks finished; progetto.out, which marks
// it as one's, last of all, when it is rewritten).  Only what a run leaves
// is removed: a directory named by mistake (a home, a source tree, a batch
// made by hand, a symbolic link to any of them) is refused, untouched.
// Creates `dir` and its parents where missing.
Status CreateDirectories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return Status::Failure(
        Format("cannot create the directory %s: %s", dir.c_str(), ec.message().c_str()));
  }
  return Status();
}

Status PrepareRunDirectory(const fs::path& dir) {
  if (Status s = CreateDirectories(dir); !s.ok()) return s;
  std::error_code ec;
  std::string cause;
  RunDirectoryContents contents;
  bool usable = InspectRunDirectory(dir.string(), &contents, &cause);
  if (usable && !contents.empty && !contents.ours) {
    cause = "it holds result files of a run that campagna one did not make";
    usable = false;
  }
  if (!usable) {
    return Status::Failure(Format(
        "%s is not a run directory of campagna one (%s): one writes only into an empty "
        "directory or one of its own, and removes only what it made itself",
        dir.c_str(), cause.c_str()));
  }
  const std::string output = (dir / kRunOutputFile).string();
  if (contents.empty && !WriteFileAtomically(output, "", &cause)) {
    return Status::Failure(
        Format("cannot write the file %s: %s", output.c_str(), cause.c_str()));
  }
  if (unlink((dir / kRunInfoFile).c_str()) != 0 && errno != ENOENT) {
    return Status::Failure(Format("cannot remove %s: %s", (dir / kRunInfoFile).c_str(),
                                  std::strerror(errno)));
  }
  SyncDirectory(dir);
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename() == kRunOutputFile) continue;
    if (unlink(entry.path().c_str()) != 0 && errno != ENOENT) {
      return Status::Failure(
          Format("cannot remove %s: %s", entry.path().c_str(), std::strerror(errno)));
    }
  }
  return Status();
}

enum class IngestOutcome { kStored, kStoredFailed, kPresent, kRefused };

// Checks a run's metadata against the database: *id receives the run's
// configuration; *reason, why it is refused (left empty when it is not).
Status CheckRunInfo(Store& store, const RunInfo& info, std::optional<int64_t>* id,
                    std::string* reason) {
  reason->clear();
  if (Status s = store.FindConfiguration(info.options, id); !s.ok()) return s;
  if (!*id) {
    *reason = Format("the configuration \"%s\" is not in the database %s",
                     info.options.c_str(), store.path().c_str());
    return Status();
  }
  bool requested = false;
  if (Status s = store.Requested(**id, info.seed, &requested); !s.ok()) return s;
  if (!requested) {
    *reason =
        Format("the seed %ld is not among the runs requested of the configuration \"%s\"",
               static_cast<long>(info.seed), info.options.c_str());
    return Status();
  }
  std::optional<std::string> other;
  if (Status s = store.OtherDigest(info.digest, &other); !s.ok()) return s;
  if (other) {
    *reason = Format(
        "made by the simulator with SHA-256 %s, and the database %s holds runs of the "
        "simulator with SHA-256 %s: the results of two versions of the simulator do not "
        "mix",
        info.digest.c_str(), store.path().c_str(), other->c_str());
  }
  return Status();
}

// Checks and stores one run directory: *outcome tells what became of it
// (with the reason of a refusal in *reason).
Status IngestRun(Store& store, const fs::path& dir, std::string* reason,
                 IngestOutcome* outcome) {
  *outcome = IngestOutcome::kRefused;
  // A run directory holds only the regular files a run leaves: a symbolic
  // link, a FIFO or a device among them is refused before anything is read.
  RunDirectoryContents contents;
  if (!InspectRunDirectory(dir.string(), &contents, reason)) {
    *reason = "not a run directory of campagna one: " + *reason;
    return Status();
  }
  const std::optional<RunInfo> info = ReadRunInfo(dir, reason);
  if (!info) return Status();

  std::istringstream words(info->options);
  std::vector<std::string> args;
  for (std::string word; words >> word;) args.push_back(word);
  std::string error;
  const std::optional<std::vector<Configuration>> configurations =
      ExpandSweep(args, &error);
  if (!configurations || configurations->size() != 1 ||
      (*configurations)[0].Options() != info->options) {
    *reason =
        Format("%s has invalid options: \"%s\"", kRunInfoFile, info->options.c_str());
    return Status();
  }
  const Configuration& configuration = (*configurations)[0];
  std::optional<int64_t> id;
  if (Status s = CheckRunInfo(store, *info, &id, reason); !s.ok() || !reason->empty()) {
    return s;
  }

  RunRecord record;
  record.configuration = *id;
  record.seed = info->seed;
  record.exit_status = info->exit_status;
  record.signal = info->signal;
  record.wall_seconds = info->wall_seconds;
  record.digest = info->digest;
  // A run directory does not record whether a time limit ended its run.
  record.reason = FailedRunReason(info->start_error, false, info->wall_seconds,
                                  info->signal, info->exit_status);
  if (record.reason.empty()) {
    std::optional<RunResults> results =
        ReadRunResults(dir, configuration, info->seed, reason, true);
    if (!results) return Status();
    record.ok = true;
    record.totals = results->totals;
    record.rounds = std::move(results->rounds);
  }
  if (!record.ok && !ReadOutputTail(dir, &record.output, reason)) {
    return Status();
  }
  // A successful run replaces a failed one of the same run: the line was
  // made again, as --retry-failed asks.
  PutOutcome put;
  if (Status s = store.Put(record, record.ok, &put); !s.ok()) return s;
  if (put == PutOutcome::kAlreadyStored) {
    *outcome = IngestOutcome::kPresent;
  } else {
    *outcome = record.ok ? IngestOutcome::kStored : IngestOutcome::kStoredFailed;
  }
  return Status();
}

}  // namespace

bool IsSafeWord(const std::string& word, const std::string& what, std::string* error) {
  bool ok = !word.empty() && word[0] != '-' && word[0] != '~';
  for (const char ch : word) {
    ok = ok && ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                (ch >= '0' && ch <= '9') || std::strchr("_./+,=:@-", ch) != nullptr);
  }
  if (!ok) {
    std::string shown;
    for (const char ch : word) shown += (ch == '\n' || ch == '\r') ? '?' : ch;
    *error = Format(
        "%s \"%s\" cannot stand in a command line split on blanks: it takes paths made "
        "of letters, digits and _ . / + , = : @ - only, not starting with - or ~",
        what.c_str(), shown.c_str());
  }
  return ok;
}

// Tells of the runs left out because their directories hold finished runs.
void ReportFinished(int64_t finished, const std::string& database,
                    const std::string& results, std::FILE* err) {
  if (finished == 0) return;
  std::fprintf(
      err, "campagna: %lld %s finished in %s but not yet stored: campagna ingest %s %s\n",
      static_cast<long long>(finished), finished == 1 ? "run" : "runs", results.c_str(),
      database.c_str(), results.c_str());
}

namespace {

// The runs of the campaign of `settings` to make now, recorded in `store`.
Status PlanCampaign(Store& store, const CampaignSettings& campaign,
                    const std::vector<Configuration>& configurations,
                    std::vector<PlannedRun>* plan) {
  std::vector<int64_t> ids;
  if (Status s = PlanRuns(store, configurations, static_cast<int32_t>(campaign.seed),
                          static_cast<int32_t>(campaign.runs), campaign.retry_failed,
                          &ids, plan);
      !s.ok()) {
    return s;
  }
  if (campaign.precision > 0) {
    // Batch by batch: the runs that the configurations which have not met
    // the precision ask for next, once the earlier ones are stored.
    std::vector<int32_t> counts;
    if (Status s = NextRunCounts(store, ids, static_cast<int32_t>(campaign.seed),
                                 static_cast<int32_t>(campaign.runs), campaign.precision,
                                 static_cast<int32_t>(MaxRuns(campaign)), &counts);
        !s.ok()) {
      return s;
    }
    if (Status s =
            PlanRunsEach(store, configurations, static_cast<int32_t>(campaign.seed),
                         counts, campaign.retry_failed, &ids, plan);
        !s.ok()) {
      return s;
    }
  }
  return Status();
}

// The lines of the runs of `plan` (see PlanJobs).
Status JobLines(Store& store, const CampaignSettings& campaign,
                const std::vector<Configuration>& configurations,
                const std::vector<PlannedRun>& plan, const std::string& program,
                const std::string& results, const std::string& simulator,
                int64_t* finished, std::vector<std::string>* lines) {
  for (const PlannedRun& run : plan) {
    const std::string dir =
        Format("%s/c%lld-s%ld", results.c_str(),
               static_cast<long long>(run.configuration), static_cast<long>(run.seed));
    // A directory whose run finished (its metadata is written last) and is
    // not stored yet waits only for ingest: running its line again would
    // redo the run.  A failed run already stored is made again when asked.
    std::error_code ec;
    std::map<int32_t, bool> stored;
    if (Status s = store.StoredSeeds(run.configuration, &stored); !s.ok()) return s;
    if (fs::symlink_status(dir + "/" + kRunInfoFile, ec).type() ==
            fs::file_type::regular &&
        stored.count(run.seed) == 0) {
      ++*finished;
      continue;
    }
    std::string line = Format("%s one %s --seed %ld", program.c_str(), dir.c_str(),
                              static_cast<long>(run.seed));
    // Without --progetto, each line runs the progetto next to its campagna.
    if (!campaign.simulator.empty()) line += " --progetto " + simulator;
    line += " --";
    for (const std::string& arg : configurations[run.index].Arguments())
      line += " " + arg;
    lines->push_back(std::move(line));
  }
  return Status();
}

}  // namespace

Status PlanJobs(const JobSettings& settings, std::string* results, int64_t* finished,
                std::vector<std::string>* lines) {
  *finished = 0;
  lines->clear();
  const CampaignSettings& campaign = settings.campaign;
  std::vector<Configuration> configurations;
  if (Status s = CheckCampaign(campaign, &configurations); !s.ok()) return s;
  const std::string program =
      settings.campagna.empty() ? ThisProgram() : settings.campagna;
  *results = WithoutTrailingSlashes(settings.results.empty() ? campaign.database + ".runs"
                                                             : settings.results);
  const std::string simulator = campaign.simulator.empty()
                                    ? DefaultSimulator()
                                    : fs::absolute(campaign.simulator).string();
  std::string error;
  if (!IsSafeWord(program, "the program", &error) ||
      !IsSafeWord(*results, "the results directory", &error) ||
      (!campaign.simulator.empty() && !IsSafeWord(simulator, "the simulator", &error))) {
    return Status::Usage(error);
  }
  if (!CheckExecutable(simulator, &error)) return Status::Failure(error);
  const std::optional<std::string> digest = FileDigest(simulator, &error);
  if (!digest) return Status::Failure(error);

  std::unique_ptr<Store> store;
  if (Status s = Store::Open(campaign.database, OpenMode::kCreate, &store); !s.ok()) {
    return s;
  }
  if (Status s = CheckSameSimulator(*store, simulator, *digest); !s.ok()) return s;
  std::vector<PlannedRun> plan;
  if (Status s = PlanCampaign(*store, campaign, configurations, &plan); !s.ok()) return s;
  return JobLines(*store, campaign, configurations, plan, program, *results, simulator,
                  finished, lines);
}

Status WriteJobs(const JobSettings& settings, std::FILE* out, std::FILE* err) {
  std::string results;
  int64_t finished = 0;
  std::vector<std::string> lines;
  if (Status s = PlanJobs(settings, &results, &finished, &lines); !s.ok()) return s;
  for (const std::string& line : lines) std::fprintf(out, "%s\n", line.c_str());
  ReportFinished(finished, settings.campaign.database, results, err);
  if (lines.empty() && finished == 0) {
    std::fprintf(err, "campagna: no run missing in the database %s\n",
                 settings.campaign.database.c_str());
  }
  return Status();
}

namespace {

// The batch script of `campagna slurm`: an array of `tasks` tasks, task k
// running line k of `jobs_file` (plus the offset the user gives), their logs
// in `results`.
std::string SlurmScript(const SlurmSettings& settings, const std::string& database,
                        const std::string& results, const fs::path& jobs_file,
                        size_t tasks) {
  // The database in the script's comment only when it cannot break a line.
  std::string shown_database = fs::absolute(database).lexically_normal().string();
  if (shown_database.find_first_of("\n\r") != std::string::npos) shown_database = "DB";
  std::string array = Format("0-%zu", tasks - 1);
  if (settings.limit > 0)
    array += Format("%%%lld", static_cast<long long>(settings.limit));
  std::string text =
      "#!/bin/bash\n"
      "# Written by campagna slurm: one task per line of the jobs file, each\n"
      "# making one run of the campaign in a directory of its own.  Once the\n"
      "# array has ended, campagna ingest stores the runs:\n"
      "#   campagna ingest " +
      shown_database + " " + results +
      "\n"
      "# Arrays larger than the cluster's MaxArraySize go in several parts:\n"
      "#   sbatch --array=0-999 --export=ALL,CAMPAGNA_OFFSET=1000 SCRIPT\n"
      "# runs lines 1001 to 2000.\n"
      "#SBATCH --job-name=campagna\n"
      "#SBATCH --array=" +
      array +
      "\n"
      "#SBATCH --ntasks=1\n"
      "#SBATCH --output=" +
      results + "/slurm-%A_%a.log\n";
  if (!settings.extra.empty()) text += "#SBATCH " + settings.extra + "\n";
  text +=
      "jobs=" + jobs_file.string() +
      "\n"
      "offset=${CAMPAGNA_OFFSET:-0}\n"
      "case $offset$SLURM_ARRAY_TASK_ID in\n"
      "  '' | *[!0-9]*)\n"
      "    echo \"campagna: SLURM_ARRAY_TASK_ID and CAMPAGNA_OFFSET want numbers\" >&2\n"
      "    exit 2 ;;\n"
      "esac\n"
      "n=$((offset + SLURM_ARRAY_TASK_ID + 1))\n"
      "line=$(sed -n \"${n}p\" \"$jobs\")\n"
      "if [ -z \"$line\" ]; then\n"
      "  echo \"campagna: $jobs has no line $n\" >&2\n"
      "  exit 2\n"
      "fi\n"
      "# The line's words, split on blanks and nothing else.\n"
      "read -r -a words <<< \"$line\"\n"
      "exec \"${words[@]}\"\n";
  return text;
}

}  // namespace

Status WriteSlurm(const SlurmSettings& settings, std::FILE* out, std::FILE* err) {
  if (settings.limit < 0) {
    return Status::Usage("--limit wants at least 1 run at a time");
  }
  if (settings.extra.find_first_of("\n\r") != std::string::npos) {
    return Status::Usage("--sbatch wants options of sbatch on one line");
  }
  // The tasks may start anywhere on the cluster: every path the script and
  // its lines name is absolute.
  const std::string& database = settings.jobs.campaign.database;
  JobSettings jobs = settings.jobs;
  jobs.results =
      fs::absolute(WithoutTrailingSlashes(jobs.results.empty() ? database + ".runs"
                                                               : jobs.results))
          .lexically_normal()
          .string();
  jobs.results = WithoutTrailingSlashes(jobs.results);
  const fs::path script =
      fs::absolute(settings.script.empty() ? database + ".sbatch" : settings.script)
          .lexically_normal();
  std::string error;
  if (!IsSafeWord(script.string(), "the script", &error)) {
    return Status::Usage(error);
  }
  std::string results;
  int64_t finished = 0;
  std::vector<std::string> lines;
  if (Status s = PlanJobs(jobs, &results, &finished, &lines); !s.ok()) return s;
  ReportFinished(finished, jobs.campaign.database, results, err);
  if (lines.empty()) {
    std::fprintf(out, "campagna: no run missing in the database %s: no script written\n",
                 database.c_str());
    return Status();
  }
  if (Status s = CreateDirectories(results); !s.ok()) return s;
  std::string content;
  for (const std::string& line : lines) content += line + "\n";
  // Named after its content, so that writing the script again while an
  // earlier array still runs never changes the lines that array reads.
  const fs::path jobs_file =
      script.string() + "." + Sha256Hex(content).substr(0, 12) + ".jobs";
  if (Status s = WriteWhole(jobs_file, content, 0644); !s.ok()) return s;

  if (Status s = WriteWhole(
          script, SlurmScript(settings, database, results, jobs_file, lines.size()),
          0755);
      !s.ok()) {
    return s;
  }
  std::fprintf(
      out,
      "campagna: wrote %s and %s: %zu runs (sbatch %s; then campagna ingest %s %s)\n",
      script.c_str(), jobs_file.c_str(), lines.size(), script.c_str(), database.c_str(),
      results.c_str());
  (void)err;
  return Status();
}

namespace {

// Makes the run of `launch` and waits for its end, told in *info, its output
// in *output.  SIGINT, SIGTERM and SIGHUP kill it: returns that signal, or
// 0 when the run ended on its own (or could not start: info->start_error).
int WaitForRun(const Launch& launch, RunInfo* info, std::string* output) {
  Interruption interruption;
  Executor executor;
  std::string error;
  if (!executor.Start(0, launch, &error)) {
    info->start_error = error;
    return 0;
  }
  std::vector<ProcessEnd> ended;
  while (ended.empty()) {
    if (!executor.Wait(-1, &ended, &interruption)) break;
  }
  const int received = interruption.Received();
  if (received != 0) {
    executor.KillAll();
    return received;
  }
  info->exit_status = ended[0].exit_status;
  info->signal = ended[0].signal;
  info->wall_seconds = ended[0].seconds;
  *output = std::move(ended[0].output);
  return 0;
}

}  // namespace

namespace {

// Makes the run of `configuration` for `settings` (see RunOne).
Status MakeRun(const Configuration& configuration, const OneRunSettings& settings,
               std::FILE* err, int* exit_status) {
  std::string error;
  // The simulator starts inside the run directory: its path must not be
  // relative to this one.
  const std::string simulator = settings.simulator.empty()
                                    ? DefaultSimulator()
                                    : fs::absolute(settings.simulator).string();
  // The run executes this copy, whose digest the metadata records.
  const std::unique_ptr<SimulatorCopy> copy = SimulatorCopy::Make(simulator, &error);
  if (!copy) return Status::Failure(error);

  const fs::path dir = settings.dir;
  if (Status s = PrepareRunDirectory(dir); !s.ok()) return s;
  RunInfo info;
  info.options = configuration.Options();
  info.seed = static_cast<int32_t>(settings.seed);
  info.digest = copy->digest();
  Launch launch;
  launch.argv.push_back(simulator);
  launch.program_fd = copy->fd();
  for (std::string& arg : configuration.Arguments())
    launch.argv.push_back(std::move(arg));
  launch.argv.push_back("-s");
  launch.argv.push_back(std::to_string(settings.seed));
  launch.directory = dir.string();
  // A job line is one of many running at once: one thread each, unless the
  // user said otherwise.
  if (std::getenv(kThreadsVariable) == nullptr) {
    launch.environment.push_back(std::string(kThreadsVariable) + "=1");
  }

  std::string output;
  const int received = WaitForRun(launch, &info, &output);
  if (received != 0) {
    std::fprintf(err, "campagna: interrupted by %s: the run in %s has not finished\n",
                 SignalName(received).c_str(), dir.c_str());
    *exit_status = 128 + received;
    return Status();
  }
  if (Status s = WriteWhole(dir / kRunOutputFile, output, 0644); !s.ok()) return s;
  if (Status s = WriteWhole(dir / kRunInfoFile, FormatRunInfo(info), 0644); !s.ok()) {
    return s;
  }
  if (!info.start_error.empty()) {
    std::fprintf(err, "campagna: %s: cannot start the simulator: %s\n", dir.c_str(),
                 info.start_error.c_str());
    *exit_status = kCampagnaExitFailure;
    return Status();
  }
  if (info.exit_status != 0) {
    std::fprintf(err, "campagna: %s: the simulator %s\n", dir.c_str(),
                 info.signal
                     ? ("was killed by signal " + SignalName(*info.signal)).c_str()
                     : Format("ended with status %d", *info.exit_status).c_str());
    *exit_status = kCampagnaExitFailure;
    return Status();
  }
  *exit_status = kCampagnaExitOk;
  return Status();
}

}  // namespace

Status RunOne(const OneRunSettings& settings, std::FILE* err, int* exit_status) {
  if (settings.seed < INT32_MIN || settings.seed > INT32_MAX) {
    return Status::Usage(
        Format("the seed %lld is past the 32 bits that the simulator takes",
               static_cast<long long>(settings.seed)));
  }
  std::string error;
  const std::optional<std::vector<Configuration>> configurations =
      ExpandSweep(settings.options, &error);
  if (!configurations) return Status::Usage(error);
  if (configurations->size() != 1) {
    return Status::Usage(
        "one makes a single run: the simulator's options are not given as lists");
  }
  return MakeRun((*configurations)[0], settings, err, exit_status);
}

namespace {

// The run directories that `given` stands for: itself, or for a folder of
// run directories (RESULTS), those in it, in the order of their names.
std::vector<fs::path> RunDirectoriesOf(const fs::path& given) {
  std::error_code ec;
  std::vector<fs::path> runs;
  if (!fs::exists(given / kRunInfoFile, ec)) {
    for (const fs::directory_entry& entry : fs::directory_iterator(given, ec)) {
      if (entry.is_directory(ec)) runs.push_back(entry.path());
    }
    std::sort(runs.begin(), runs.end());
  }
  if (runs.empty()) runs.push_back(given);
  return runs;
}

// Stores the run directory `dir` (see Ingest), counted in *counts.
Status IngestDirectory(Store& store, const fs::path& dir, bool clean, std::FILE* err,
                       IngestCounts* counts) {
  std::string reason;
  IngestOutcome outcome;
  if (Status s = IngestRun(store, dir, &reason, &outcome); !s.ok()) return s;
  if (clean &&
      (outcome == IngestOutcome::kStored || outcome == IngestOutcome::kStoredFailed)) {
    std::string why;
    if (!RemoveRunFiles(dir.string(), true, &why)) {
      std::fprintf(err, "campagna: %s stored but not removed: %s\n", dir.c_str(),
                   why.c_str());
    }
  }
  switch (outcome) {
    case IngestOutcome::kStored:
      ++counts->stored;
      break;
    case IngestOutcome::kStoredFailed:
      ++counts->stored;
      ++counts->failed;
      break;
    case IngestOutcome::kPresent:
      ++counts->present;
      break;
    case IngestOutcome::kRefused:
      std::fprintf(err, "campagna: %s refused: %s\n", dir.c_str(), reason.c_str());
      ++counts->refused;
      break;
  }
  return Status();
}

}  // namespace

Status Ingest(const std::string& database, const std::vector<std::string>& dirs,
              bool clean, std::FILE* out, std::FILE* err, IngestCounts* counts) {
  *counts = IngestCounts();
  std::unique_ptr<Store> store;
  if (Status s = Store::Open(database, OpenMode::kExisting, &store); !s.ok()) return s;
  for (const std::string& arg : dirs) {
    const fs::path given(arg);
    std::error_code ec;
    if (!fs::is_directory(given, ec)) {
      std::fprintf(err, "campagna: %s refused: %s\n", given.c_str(),
                   "it is not a directory");
      ++counts->refused;
      continue;
    }
    for (const fs::path& dir : RunDirectoriesOf(given)) {
      if (Status s = IngestDirectory(*store, dir, clean, err, counts); !s.ok()) return s;
    }
  }
  std::fprintf(
      out,
      "campagna: runs stored %lld (failed %lld), already present %lld, refused %lld\n",
      static_cast<long long>(counts->stored), static_cast<long long>(counts->failed),
      static_cast<long long>(counts->present), static_cast<long long>(counts->refused));
  return Status();
}
