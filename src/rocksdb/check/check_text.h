// Copyright 2026 The Vellamor Authors.
//
// The check's text: how it joins the parts of a problem description and how
// it shows the bytes of ids, hashes and user keys in them.

#ifndef VELLAMOR_SRC_CHECK_CHECK_TEXT_H_
#define VELLAMOR_SRC_CHECK_CHECK_TEXT_H_

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vellamor {
namespace internal {
namespace check {

// Bytes of a user key shown in a problem description.
inline constexpr size_t kShownKeyBytes = 64;

// The parts joined, with one allocation.
std::string Concat(std::initializer_list<std::string_view> parts);

// Every byte of `bytes` as two lowercase hex digits.
std::string Hex(std::string_view bytes);

// A user key for a description, in single quotes: printable ASCII as it is
// (a backslash or quote escaped by a backslash), other bytes as \xNN, cut
// after kShownKeyBytes bytes and then followed by an ellipsis.
std::string ShowKey(std::string_view key);

}  // namespace check
}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_CHECK_CHECK_TEXT_H_
