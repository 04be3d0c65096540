// Fuzzes the simulator's command line.  The input is split at NUL bytes into
// arguments (after the program name).  Whatever the arguments, crea_ambiente
// must either return settings that a run can use or end with the usage error
// or the help text: never read past the argument list, never overflow while
// sizing the SD tree, never throw anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "simulator/errore.h"
#include "simulator/main.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The settings and the derived tree size fit together as a run needs them.
void CheckSettings(const enviroment& env, const sdtree& tree) {
  Check(env.alberosd == &tree);
  Check(env.numero_utenti >= 1 && env.numero_utenti <= kMaxUtenti);
  Check(env.sbilanciamento >= 1 && env.numerofigli >= 2);
  Check(env.lotto_hsd >= 1 && env.lotto_lkh >= 1);
  Check(env.min >= 0 && env.max >= 0);
  Check(env.algoritmi >= 1 && env.algoritmi <= 3);
  if (env.algoritmi != 3) Check(env.lotto_hsd == env.lotto_lkh);
  Check(env.verbose <= 1 && env.funzione <= 1);
  // The leaves: the smallest power of two not below the users.
  const int64_t leaves = tree.numerofoglie;
  Check(leaves >= 1 && (leaves & (leaves - 1)) == 0);
  Check(leaves >= env.numero_utenti && (leaves == 1 || leaves / 2 < env.numero_utenti));
  Check(tree.esclusi == leaves - env.numero_utenti);
  Check(tree.prossimo == env.numero_utenti && tree.tot_revocati == 0);
  // The target never asks for more revocations than there are leaves to give.
  const int64_t revocable = env.max == 0 ? env.numero_utenti : leaves;
  Check(env.finale >= 1 && env.finale <= revocable);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = {"progetto"};
  std::string current;
  for (size_t k = 0; k < size; ++k) {
    if (data[k] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[k]));
    }
  }
  if (size > 0) args.push_back(current);
  if (args.size() > 24) return -1;  // far past the 17 accepted: nothing new

  // Exactly argc entries and the terminating null: a read past the list is
  // caught by AddressSanitizer.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());

  bool help = false;
  for (const std::string& arg : args) help = help || arg == "-h";
  const std::string usage = std::string("Uso del programma errato!\n") + kHelpText;

  sdtree tree;
  enviroment env;
  env.alberosd = &tree;
  try {
    Check(crea_ambiente(argc, argv.data(), &env) == 1);
    CheckSettings(env, tree);
    Check(argc <= 18);
  } catch (const FatalError& e) {
    if (e.status() == kExitOk) {
      Check(help && e.message() == kHelpText);
    } else {
      Check(e.status() == kExitUsage && e.message() == usage);
    }
  }
  return 0;
}
