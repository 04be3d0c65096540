/*
 * Computes SHA-256 through OpenSSL, over a whole buffer in one call or piece by piece in a
 * Sha256Hasher, and turns the result into text with HexDigits. A hasher is fed with Update() and
 * finished once.
 */
#include "base/digest.h"

#include <openssl/sha.h>

#include <cassert>
#include <new>

void Sha256(const unsigned char* data, size_t n, unsigned char out[32]) {
  SHA256(data, n, out);
}

std::string HexDigits(const unsigned char* bytes, size_t length) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (size_t i = 0; i < length; ++i) {
    // The high half comes first: 0xa5 gives 'a', then '5'.
    hex += kHex[bytes[i] >> 4];
    hex += kHex[bytes[i] & 15];
  }
  return hex;
}

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  Sha256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return HexDigits(digest, sizeof(digest));
}

Sha256Hasher::Sha256Hasher() : context_(EVP_MD_CTX_new()) {
  // Either failure throws, so an existing hasher has a context ready for Update().
  if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(context_); }

void Sha256Hasher::Update(const void* data, size_t n) {
  // SHA-256 over memory cannot fail once its context exists.
  const int ok = EVP_DigestUpdate(context_, data, n);
  assert(ok == 1);
  (void)ok;
}

std::string Sha256Hasher::FinishHex() {
  // Room for the longest digest OpenSSL makes; length comes back as 32 here and bounds what is
  // printed.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const int ok = EVP_DigestFinal_ex(context_, digest, &length);
  assert(ok == 1);
  (void)ok;
  return HexDigits(digest, length);
}
