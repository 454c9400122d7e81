// Copyright 2026 The Vellamor Authors.

#include "internal/normalize.h"

namespace vellamor {
namespace internal {

std::string Normalize(std::string_view input, NormalizationMode mode) {
  (void)mode;
  return std::string(input);
}

}  // namespace internal
}  // namespace vellamor
