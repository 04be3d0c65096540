/*
 * Hashes into a local buffer, then copies it over the key, equally 20 bytes long.
 */
#include "simulator/key.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

int GetNewKey(chiave& dacambiare) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(dacambiare.data(), dacambiare.size(), digest);
  std::copy(digest, digest + SHA_DIGEST_LENGTH, dacambiare.begin());
  return 1;
}
