// Fuzzes the simulator's command line.  The input is split at NUL bytes into
// arguments (after the program name).  Whatever the arguments, crea_ambiente
// must either return settings that a run can use or end with the usage error
// or the help text: never read past the argument list, never overflow while
// sizing the SD tree, never throw anything else.  Every explanation it gives
// (the reason of a usage error, a warning about a misread number) is one
// line starting "progetto: ".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "simulator/ambiente.h"
#include "simulator/errore.h"
#include "simulator/tipi.h"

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

// One line for standard error: "progetto: ", then no newline until the end.
void CheckLine(const std::string& line) {
  Check(line.rfind("progetto: ", 0) == 0);
  Check(line.find('\n') == line.size() - 1);
}

// Whether "%ld" reads `text` whole: blanks, a sign, digits, blanks.
bool ReadsWhole(const std::string& text) {
  size_t k = text.find_first_not_of(" \t\n\v\f\r");
  if (k == std::string::npos) return false;
  if (text[k] == '+' || text[k] == '-') ++k;
  const size_t digits = k;
  while (k < text.size() && text[k] >= '0' && text[k] <= '9') ++k;
  if (k == digits) return false;
  return text.find_first_not_of(" \t\n\v\f\r", k) == std::string::npos;
}

// The number of warnings a command line that is accepted must give: one per
// value of a number option that "%ld" does not read whole.
size_t ExpectedWarnings(const std::vector<std::string>& args) {
  size_t count = 0;
  for (size_t k = 1; k < args.size(); ++k) {
    const std::string& arg = args[k];
    size_t values = 0;
    if (arg == "-x") {
      values = 2;
    } else if (arg == "-p" || arg == "-n" || arg == "-r" || arg == "-rh" ||
               arg == "-rl" || arg == "-f" || arg == "-t" || arg == "-s") {
      values = 1;
    } else if (arg == "-a" || arg == "-func") {
      ++k;  // a word, not a number
    }
    for (size_t v = 0; v < values && k + 1 < args.size(); ++v) {
      if (!ReadsWhole(args[++k])) ++count;
    }
  }
  return count;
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
  std::vector<std::string> warnings;
  try {
    Check(crea_ambiente(argc, argv.data(), &env, &warnings) == 1);
    CheckSettings(env, tree);
    Check(argc <= 18);
    Check(warnings.size() == ExpectedWarnings(args));
    for (const std::string& line : warnings) CheckLine(line);
  } catch (const FatalError& e) {
    Check(warnings.empty());
    if (e.status() == kExitOk) {
      Check(help && e.message() == kHelpText && e.reason().empty());
    } else {
      Check(e.status() == kExitUsage && e.message() == usage);
      CheckLine(e.reason());
    }
  }
  return 0;
}
