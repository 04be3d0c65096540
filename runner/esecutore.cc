#include "runner/esecutore.h"

#include <algorithm>
#include <cinttypes>
#include <deque>
#include <fstream>
#include <new>

#include "base/atomicfile.h"
#include "base/subprocess.h"

namespace {

constexpr char kUsage[] = "Uso: esecutore numeroesecuzioni parametri_del_simulatore\n";
constexpr char kAllocationFailure[] = "Errore nell'allocazione della memoria, fatale\n";
constexpr char kNoRevokedCounts[] =
    "Esecutore: Errore! C'e' un problema con il numero di revocati!!!\n";
constexpr char kFailedRun[] = "Esecutore: l'esecuzione %" PRId64
                              " del simulatore non \xE8"
                              " terminata correttamente\n";
constexpr char kRunHeader[] = "--------%" PRId64 "--------\n";
constexpr char kSeedsOutOfRange[] =
    "Esecutore: con -s N le esecuzioni usano i semi da N a N+numeroesecuzioni-1, "
    "che devono essere compresi fra -2147483648 e 2147483647\n";
constexpr char kMeansNotWritten[] = "Esecutore: impossibile scrivere il file %s\n";
constexpr char kDatimedia[] =
    "Numero totale di simulazioni sulle quali e' stata calcolata la media: %" PRId64 "\n";

// The simulator's defaults for the options the runner sizes its tables by.
constexpr int32_t kDefaultUsers = 16;
constexpr int32_t kDefaultBatch = 1;

// White space as the scanf conversions skip it in the C locale.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<int64_t> ScanLong(std::string_view text, int64_t lo, int64_t hi) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || !IsDigit(text[i])) return std::nullopt;
  // The magnitude is capped at 2^63, the largest any int64_t needs.
  constexpr uint64_t kCap = uint64_t{1} << 63;
  uint64_t magnitude = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    magnitude = magnitude > (kCap - digit) / 10 ? kCap : magnitude * 10 + digit;
  }
  int64_t value;
  if (negative) {
    value = magnitude == kCap ? INT64_MIN : -static_cast<int64_t>(magnitude);
  } else {
    value = magnitude == kCap ? INT64_MAX : static_cast<int64_t>(magnitude);
  }
  return std::clamp(value, lo, hi);
}

int64_t TableSize(int32_t n, const std::vector<int32_t>& batches) {
  // Without schemes, one user a round.
  int64_t rounds = batches.empty() ? int64_t{n} : INT64_MIN;
  for (int32_t batch : batches) {
    rounds = std::max(rounds, int64_t{n} / (batch > 0 ? batch : 1));
  }
  return std::max<int64_t>(rounds + 1, 0);
}

void AddToSum(std::vector<int64_t>& sums, size_t m, int64_t value) {
  if (m >= sums.size()) sums.resize(m + 1, 0);
  int64_t total;
  if (__builtin_add_overflow(sums[m], value, &total)) {
    total = value > 0 ? INT64_MAX : INT64_MIN;
  }
  sums[m] = total;
}

void AddLine(std::string_view line, size_t m, std::vector<int64_t>& sums,
             std::vector<SquareSum>* squares) {
  std::optional<int64_t> value = ScanLong(line);
  if (!value) return;
  AddToSum(sums, m, *value);
  if (squares != nullptr) {
    if (m >= squares->size()) squares->resize(m + 1, 0);
    (*squares)[m] = AddSquare((*squares)[m], *value);
  }
}

void AddLines(std::istream& in, std::vector<int64_t>& sums,
              std::vector<SquareSum>* squares) {
  std::string line;
  for (size_t m = 0; std::getline(in, line); ++m) AddLine(line, m, sums, squares);
}

void AddRunFiles(BatchSums& sums) {
  for (size_t i = 0; i < kNumAveraged; ++i) {
    std::ifstream in(kAveragedFiles[i].file, std::ios::binary);
    if (in.is_open()) AddLines(in, sums.tables[i].sums, &sums.tables[i].squares);
  }
}

void WriteMeans(std::istream& nrevocati, const std::vector<int64_t>& sums, int64_t runs,
                std::FILE* out) {
  std::string line;
  for (size_t m = 0; std::getline(nrevocati, line); ++m) {
    int64_t revoked = ScanLong(line).value_or(0);
    int64_t mean = m < sums.size() ? sums[m] / runs : 0;
    std::fprintf(out, "%" PRId64 " %" PRId64 "\n", revoked, mean);
  }
}

void WriteStatistics(std::istream& nrevocati, const BatchSums& sums, int64_t runs,
                     std::FILE* out) {
  std::fputs(kStatisticsHeader, out);
  const double half_width_factor = HalfWidthFactor95(runs);
  std::string line;
  for (size_t m = 0; std::getline(nrevocati, line); ++m) {
    std::fprintf(out, "%" PRId64 " %" PRId64, ScanLong(line).value_or(0), runs);
    for (const FileSums& t : sums.tables) {
      const int64_t sum = m < t.sums.size() ? t.sums[m] : 0;
      const SquareSum squares = m < t.squares.size() ? t.squares[m] : 0;
      const double deviation = SampleDeviation(sum, squares, runs);
      std::fprintf(out, " %s %.*f %.*f",
                   TruncatedMean(sum, runs, kStatisticsDecimals).c_str(),
                   kStatisticsDecimals, deviation, kStatisticsDecimals,
                   half_width_factor * deviation);
    }
    std::fputc('\n', out);
  }
}

std::optional<std::string> WriteMeanFiles(std::istream& nrevocati, const BatchSums& sums,
                                         int64_t runs) {
  auto rows = [&nrevocati]() -> std::istream& {
    nrevocati.clear();
    nrevocati.seekg(0);
    return nrevocati;
  };
  struct File {
    const char* name;
    std::function<void(std::FILE*)> write;
  };
  // In the order of replacement: datimedia.dat, the count of runs, last.
  std::vector<File> files;
  for (size_t i = 0; i < kNumAveraged; ++i) {
    const std::vector<int64_t>& table = sums.tables[i].sums;
    files.push_back({kAveragedFiles[i].mean_file, [&rows, &table, runs](std::FILE* out) {
                       WriteMeans(rows(), table, runs, out);
                     }});
  }
  files.push_back({"statistiche.dat",
                   [&](std::FILE* out) { WriteStatistics(rows(), sums, runs, out); }});
  files.push_back(
      {"datimedia.dat", [runs](std::FILE* out) { std::fprintf(out, kDatimedia, runs); }});
  // Every file is written out in full before the first one replaces its
  // predecessor: a disk that fills up stops the update before it changes
  // anything.
  std::deque<AtomicFile> written;
  for (const auto& file : files) {
    AtomicFile& out = written.emplace_back(file.name);
    if (!out.is_open()) return file.name;
    file.write(out.file());
    if (!out.Close()) return file.name;
  }
  for (AtomicFile& out : written) {
    if (!out.Commit()) return out.path();
  }
  return std::nullopt;
}

namespace {

// The table size for a batch run with the simulator options `options`.  The
// simulator gets every option as received; the runner only peeks at the
// user count and the schemes' batch sizes.
int64_t TableSizeFor(const std::vector<std::string>& options) {
  int32_t users = kDefaultUsers;
  std::vector<int32_t> batches(kNumRunnerSchemes, kDefaultBatch);
  for (size_t i = 0; i + 1 < options.size(); ++i) {
    int32_t* target = options[i] == "-n" ? &users : nullptr;
    for (size_t k = 0; k < kNumRunnerSchemes; ++k) {
      if (options[i] == kRunnerSchemes[k].batch_option) target = &batches[k];
    }
    if (target == nullptr) continue;
    if (std::optional<int64_t> value = ScanLong(options[i + 1], INT32_MIN, INT32_MAX)) {
      *target = static_cast<int32_t>(*value);
    }
  }
  return TableSize(users, batches);
}

}  // namespace

std::optional<std::vector<std::string>> OptionsForRun(
    const std::vector<std::string>& options, int64_t k) {
  std::vector<std::string> run_options = options;
  for (size_t i = 0; i + 1 < options.size(); ++i) {
    if (options[i] != "-s") continue;
    std::optional<int64_t> seed = ScanLong(options[i + 1]);
    if (!seed) continue;
    if (*seed < INT32_MIN || *seed > INT32_MAX - k) return std::nullopt;
    run_options[i + 1] = std::to_string(*seed + k);
  }
  return run_options;
}

bool SpawnAndWait(const std::string& program, const std::vector<std::string>& options) {
  SubprocessCommand command;
  command.argv.reserve(options.size() + 1);
  command.argv.push_back(program);
  command.argv.insert(command.argv.end(), options.begin(), options.end());
  // The run is part of the runner's job, as a shell would start it: its
  // output goes where the runner's goes, and a Ctrl-C reaches both.
  command.inherit_streams = true;
  command.own_group = false;
  SubprocessEnd end;
  std::string error;
  if (!RunSubprocess(command, &end, &error)) return false;
  return end.exit_status == 0;
}

int RunBatch(int argc, char** argv, std::FILE* out, const SimulatorLauncher& launch) {
  for (int i = 0; i < argc; ++i) std::fprintf(out, "%s\n", argv[i]);
  if (argc < 2) return kRunnerExitOk;

  std::optional<int64_t> numeroesecuzioni = ScanLong(argv[1], INT32_MIN, INT32_MAX);
  if (!numeroesecuzioni) {
    std::fputs(kUsage, out);
    return kRunnerExitUsage;
  }

  try {
    std::vector<std::string> options(argv + 2, argv + argc);
    const auto rounds = static_cast<size_t>(TableSizeFor(options));

    // Seeds grow with the run number: the first and the last run bound them.
    if (*numeroesecuzioni > 0 &&
        (!OptionsForRun(options, 0) || !OptionsForRun(options, *numeroesecuzioni - 1))) {
      std::fputs(kSeedsOutOfRange, out);
      std::fputs(kUsage, out);
      return kRunnerExitUsage;
    }

    BatchSums sums;
    for (FileSums& table : sums.tables) {
      table.sums.reserve(rounds);
      table.squares.reserve(rounds);
    }

    // Opened after the first run that leaves it and kept open: the simulator
    // removes its result files at start-up, so this stays the first such
    // run's file and the first column of the means keeps its counts.
    std::ifstream nrevocati;
    for (int64_t k = 0; k < *numeroesecuzioni; ++k) {
      std::fprintf(out, kRunHeader, k + 1);
      std::fflush(out);
      if (!launch(*OptionsForRun(options, k))) {
        // Its files are partial or another run's: averaging them would be wrong.
        std::fprintf(out, kFailedRun, k + 1);
        return kRunnerExitFailedRun;
      }
      if (!nrevocati.is_open()) {
        nrevocati.open("nrevocati.dat", std::ios::binary);
        if (!nrevocati.is_open()) std::fputs(kNoRevokedCounts, out);
      }
      std::rename("./riassunto.dat", ("./riassunto." + std::to_string(k)).c_str());
      AddRunFiles(sums);
      // Without revoked counts there are no rows to write: the mean files
      // keep the means of the runs before.
      if (!nrevocati.is_open()) continue;
      if (std::optional<std::string> failed = WriteMeanFiles(nrevocati, sums, k + 1)) {
        // This run's summary is kept; the mean files not replaced hold the
        // runs before it, which is all of them when the disk is full.
        std::fprintf(out, kMeansNotWritten, failed->c_str());
        return kRunnerExitFailedRun;
      }
    }
    return kRunnerExitOk;
  } catch (const std::bad_alloc&) {
    std::fputs(kAllocationFailure, out);
    return kRunnerExitUsage;
  }
}
