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

// Returns the canonical bytes of `input` under `mode`, the form a value is
// hashed in; the stored value is always the caller's own bytes.
//
// NONE returns `input` unchanged. Every other mode collapses each run of
// ASCII whitespace (tab, LF, VT, FF, CR, space) to one space and drops it at
// both ends; no non-ASCII byte counts as whitespace. Mode values above
// WHITESPACE also fold A-Z to a-z. UNICODE alone additionally replaces a
// fixed set of compatibility characters (superscripts, subscripts, vulgar
// fractions, the Latin small ligatures, the fullwidth forms) by ASCII and
// folds the Latin-1 capitals U+00C0..U+00DE, except U+00D7, to lower case.
//
// The input is treated as UTF-8 without being validated: any other byte
// sequence, including a truncated one at the end, is copied as it is. The
// result may be longer than the input. Never fails.
std::string Normalize(std::string_view input, NormalizationMode mode);

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_INTERNAL_NORMALIZE_H_
