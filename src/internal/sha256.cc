// Copyright 2026 The Vellamor Authors.

#include "internal/sha256.h"

#include <openssl/evp.h>

#include <memory>

namespace vellamor {
namespace internal {
namespace {

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

bool Sha256(std::string_view bytes, std::string* digest) {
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
