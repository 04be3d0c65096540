// Keys and their renewal.  A key is renewed by replacing its 20 bytes with
// their SHA-1 digest, so a node's successive keys form a SHA-1 chain from its
// first value.  This is the only module of the simulator that calls OpenSSL's
// digests (the SHA-256 of the seeded random source is base/digest's).
#ifndef SIMULATOR_KEY_H_
#define SIMULATOR_KEY_H_

#include <array>
#include <cstddef>

// A key: 20 bytes held by value; two keys are equal when all bytes are equal.
using chiave = std::array<unsigned char, 20>;

// Overwrites `dacambiare` with the SHA-1 digest of its 20 bytes.  Returns 1.
int GetNewKey(chiave& dacambiare);

#endif  // SIMULATOR_KEY_H_
