// Fuzzes the batch runner's reading of result files.  The input is taken as
// the bytes of a run's file (any bytes, lines of any length, "-" lines,
// signs, numbers far outside 64 bits) and read the way the runner reads its
// averaged files (kAveragedFiles: hsd.dat, lkh.dat, nsubset.dat) and
// nrevocati.dat.  The sums and the mean
// rows are compared with a plain model built on strtoll.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runner/esecutore.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The lines as std::getline gives them: split at '\n', a last line without
// its newline counted when it is not empty.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The number at the start of a line as the C library reads it ("%ld" on a
// 64-bit long, clamped at the limits), or nothing when no digit follows the
// blanks and the sign.
std::optional<int64_t> ModelNumber(const std::string& line) {
  const char* text = line.c_str();  // stops at a NUL byte, as ScanLong does
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text, &end, 10);
  if (end == text) return std::nullopt;
  return static_cast<int64_t>(value);
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  __int128 sum = static_cast<__int128>(a) + b;
  if (sum > INT64_MAX) return INT64_MAX;
  if (sum < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(sum);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = SplitLines(text);

  // The same file added twice, as two runs that wrote equal files.
  std::vector<int64_t> model;
  for (int run = 0; run < 2; ++run) {
    for (size_t m = 0; m < lines.size(); ++m) {
      std::optional<int64_t> value = ModelNumber(lines[m]);
      Check(ScanLong(lines[m]) == value);
      if (!value) continue;
      if (m >= model.size()) model.resize(m + 1, 0);
      model[m] = SaturatingAdd(model[m], *value);
    }
  }
  std::vector<int64_t> sums;
  for (int run = 0; run < 2; ++run) {
    std::istringstream in(text);
    AddLines(in, sums);
  }
  Check(sums == model);

  // The file read as nrevocati.dat: one mean row per line.
  const int64_t runs = size > 0 ? 1 + data[0] % 7 : 1;
  char* buffer = nullptr;
  size_t length = 0;
  std::FILE* out = open_memstream(&buffer, &length);
  Check(out != nullptr);
  std::istringstream nrevocati(text);
  WriteMeans(nrevocati, sums, runs, out);
  std::fclose(out);
  std::string expected;
  for (size_t m = 0; m < lines.size(); ++m) {
    const int64_t mean = m < sums.size() ? sums[m] / runs : 0;
    expected += std::to_string(ModelNumber(lines[m]).value_or(0)) + " " +
                std::to_string(mean) + "\n";
  }
  Check(std::string(buffer, length) == expected);
  std::free(buffer);

  // Bounds taken from the file itself: clamping and table sizing, with a
  // user count and a batch size for each scheme.
  if (size >= 4 * (1 + kNumRunnerSchemes)) {
    int32_t n;
    std::memcpy(&n, data, 4);
    std::vector<int32_t> batches(kNumRunnerSchemes);
    for (size_t k = 0; k < kNumRunnerSchemes; ++k) {
      std::memcpy(&batches[k], data + 4 * (k + 1), 4);
    }
    const int64_t lo = std::min(n, batches[0]), hi = std::max(n, batches[0]);
    if (std::optional<int64_t> v = ScanLong(text, lo, hi)) Check(*v >= lo && *v <= hi);
    const int64_t table = TableSize(n, batches);
    Check(table >= 0 && table <= (int64_t{1} << 31));
  }
  return 0;
}
