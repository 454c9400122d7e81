// Copyright 2026 The Vellamor Authors.
//
// SHA-256 through OpenSSL's EVP digest interface.

#ifndef VELLAMOR_SRC_INTERNAL_SHA256_H_
#define VELLAMOR_SRC_INTERNAL_SHA256_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace vellamor {
namespace internal {

// Length of a raw SHA-256 digest.
inline constexpr size_t kSha256Bytes = 32;

// Computes the raw SHA-256 of `bytes` into `*digest`. Returns false when the
// digest cannot be computed (OpenSSL could not allocate its context); the
// content of `*digest` is then unspecified.
bool Sha256(std::string_view bytes, std::string* digest);

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_INTERNAL_SHA256_H_
