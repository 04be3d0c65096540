/*
 * Flattens one table row into an ordered list: six names for HSD, two for LKH.
 */
#include "runner/schemes.h"

std::vector<std::string> SchemeFiles(const RunnerScheme& scheme) {
  std::vector<std::string> files = {scheme.count_file};
  if (scheme.cover)
    files.insert(files.end(), std::begin(kCoverFiles), std::end(kCoverFiles));
  files.push_back(scheme.bil_file);
  return files;
}
