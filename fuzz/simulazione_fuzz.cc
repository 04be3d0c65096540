// Fuzzes whole runs of the simulator on small trees: the input chooses the
// settings (users, fan-out, imbalance, both batches, schemes, target, joins,
// max below min included) and the seed of the draws.  Whatever they are, a
// run must end normally: each cover checks out, each session key reaches
// exactly the enabled users, every count is written, and the summaries are
// complete.  Any fatal message is a fault.
//
// The draws come from the seeded source rather than from the input bytes: a
// source that repeats itself could draw "no user joins" forever, a run that
// real randomness ends.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/work_dir.h"
#include "runner/schemes.h"
#include "simulator/casuale.h"
#include "simulator/main.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::EnterWorkDir("simulazione-fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const int users = input.ConsumeIntegralInRange(1, 40);
  std::vector<std::string> args = {
      "progetto",
      "-n",
      std::to_string(users),
      "-f",
      std::to_string(input.ConsumeIntegralInRange(2, 6)),
      "-p",
      std::to_string(input.ConsumeIntegralInRange(1, 3)),
  };
  // Each scheme's batch.
  for (const RunnerScheme& scheme : kRunnerSchemes) {
    args.insert(args.end(), {scheme.batch_option,
                             std::to_string(input.ConsumeIntegralInRange(1, 9))});
  }
  // The schemes that re-key, in the words of the simulator's -a.
  args.insert(args.end(),
              {"-a", input.PickValueInArray({"hsd", "lkh", "both"}), "-t",
               std::to_string(input.ConsumeIntegralInRange(1, 2 * users + 2))});
  if (input.ConsumeBool()) {
    args.insert(args.end(), {"-x", std::to_string(input.ConsumeIntegralInRange(0, 5)),
                             std::to_string(input.ConsumeIntegralInRange(0, 5))});
  }
  SeededRandom source(input.ConsumeIntegral<int32_t>());

  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  char* buffer = nullptr;
  size_t length = 0;
  std::FILE* out = open_memstream(&buffer, &length);
  Check(out != nullptr);
  const int status =
      RunSimulator(static_cast<int>(args.size()), argv.data(), out, &source);
  std::fclose(out);
  const std::string printed(buffer, length);
  std::free(buffer);
  if (status != 0) {
    std::fwrite(printed.data(), 1, printed.size(), stderr);
    std::abort();
  }
  Check(!printed.empty() && printed.back() == '\n');
  return 0;
}
