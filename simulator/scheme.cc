/*
 * Prints the step trace in verbose runs only, and supplies the default key check, which reports
 * the first user at fault.
 */
#include "simulator/scheme.h"

void RunContext::Trace(const char* text) const {
  if (verbose()) std::fputs(text, out);
}

void RunContext::TraceIn(const char* step) const {
  if (verbose()) std::fprintf(out, "Entro in %s\n", step);
}

void RunContext::TraceOut(const char* step) const {
  if (verbose()) std::fprintf(out, "Esco da %s\n", step);
}

bool Scheme::KeyHeld(RunContext& run, const chiave& key, std::FILE* out) {
  const UserArray& holders = users(run);
  const int32_t fault =
      holders.FirstAtFault(holders.Holds(key), 0, run.alberosd->numerofoglie);
  // User numbers start at 0, so only a negative result means no fault.
  if (fault < 0) return true;
  ReportFault(run, fault, out);
  return false;
}
