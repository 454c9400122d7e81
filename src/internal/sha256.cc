// Copyright 2026 The Vellamor Authors.

#include "internal/sha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>

namespace vellamor {
namespace internal {
namespace {

// The library carries its own copy of libcrypto. Left to itself, that copy
// would read the system's OpenSSL configuration on first use, and a
// configuration written for the system's own OpenSSL (a FIPS provider, say)
// can make every digest fetch fail. The store needs the built-in SHA-256
// only, so the configuration is never loaded.
void InitCryptoOnce() {
  static std::once_flag once;
  std::call_once(
      once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); });
}

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

bool Sha256(std::string_view bytes, std::string* digest) {
  InitCryptoOnce();
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> ctx(EVP_MD_CTX_new());
  if (ctx == nullptr) return false;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &length) != 1 ||
      length != kSha256Bytes) {
    return false;
  }
  digest->assign(reinterpret_cast<const char*>(out), length);
  return true;
}

}  // namespace internal
}  // namespace vellamor
