// The simulator a campaign runs: where it is, whether it can run, and its
// identity.  A campaign's results are tied to the build that made them by
// the SHA-256 digest of the simulator's file.
#ifndef CAMPAGNA_BINARY_H_
#define CAMPAGNA_BINARY_H_

#include <optional>
#include <string>

// The simulator installed next to the running program: the file "progetto"
// in the directory of /proc/self/exe.
std::string DefaultSimulator();

// Checks that `path` names a regular file this process may execute.
// Returns false with a message (ISO-8859-1, one line) in *error otherwise.
bool CheckExecutable(const std::string& path, std::string* error);

// The SHA-256 digest of the file at `path`, 64 lowercase hex digits; nullopt
// with a message in *error when it cannot be read.
std::optional<std::string> FileDigest(const std::string& path, std::string* error);

// `length` bytes as lowercase hex, two digits a byte (how digests are shown
// and stored).
std::string HexDigits(const unsigned char* bytes, unsigned int length);

#endif  // CAMPAGNA_BINARY_H_
