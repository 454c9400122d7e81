// Copyright 2026 The Vellamor Authors.
//
// Text normalization: the canonical form a value is hashed in.

#ifndef VELLAMOR_SRC_INTERNAL_NORMALIZE_H_
#define VELLAMOR_SRC_INTERNAL_NORMALIZE_H_

#include <string>
#include <string_view>

#include "vellamor/options.h"

namespace vellamor {
namespace internal {

// Returns the canonical bytes of `input` under `mode`. The input is treated
// as UTF-8 without being validated; invalid sequences are copied byte for
// byte. Never fails.
std::string Normalize(std::string_view input, NormalizationMode mode);

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_INTERNAL_NORMALIZE_H_
