/*
 * Hands a command line to RunSimulator inside a child process made by RunInChild.
 */
#include "campagna/replay.h"

#include <cstdio>

#include "base/subprocess.h"
#include "simulator/main.h"

bool SimulateInChild(std::vector<std::string> args, const std::string& dir, int* status,
                     std::string* error) {
  return RunInChild(
      [&args]() {
        // These pointers lead into the strings of args, which must stay unchanged during the call;
        // argc leaves out the closing null.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::FILE* null = std::fopen("/dev/null", "w");
        RunOptions options;
        options.threads = 1;
        return RunSimulator(static_cast<int>(args.size()), argv.data(), null, nullptr,
                            nullptr, options);
      },
      dir, status, error);
}
