#include "simulator/key.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace {

// SHA-1 fetched once for the life of the process: SHA1() fetches it again at
// every call, which costs as much as the digest of 20 bytes.  Never freed
// (OpenSSL may be cleaned up before static objects are destroyed); null when
// it cannot be fetched, and then SHA1() is used.  Safe to share between
// threads.
const EVP_MD* Sha1() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

}  // namespace

int GetNewKey(chiave& dacambiare) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  const EVP_MD* md = Sha1();
  if (md == nullptr ||
      EVP_Digest(dacambiare.data(), dacambiare.size(), digest, nullptr, md, nullptr) != 1) {
    SHA1(dacambiare.data(), dacambiare.size(), digest);
  }
  std::copy(digest, digest + SHA_DIGEST_LENGTH, dacambiare.begin());
  return 1;
}
