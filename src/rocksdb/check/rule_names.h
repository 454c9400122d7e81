// Copyright 2026 The Vellamor Authors.
//
// The short names the check's walks and rules (checker.cc, index_rules.cc,
// object_rules.cc) write their problems and repairs with. Included by those
// files only, after their other headers.

#ifndef VELLAMOR_SRC_ROCKSDB_CHECK_RULE_NAMES_H_
#define VELLAMOR_SRC_ROCKSDB_CHECK_RULE_NAMES_H_

#include "check/check_text.h"
#include "check/record_shape.h"
#include "check/repairer.h"
#include "messages.h"
#include "vellamor/check_report.h"

namespace vellamor {
namespace internal {
namespace check_rules {

namespace cmsg = msg::check;
using Kind = CheckProblemKind;
using check::Concat;
using check::HashVerdict;
using check::Hex;
using check::IsWellFormedMeta;
using check::LruKeyTime;
using check::QuietMark;
using check::Repair;
using check::RepairPayload;
using check::ShowKey;
using check::SumRecordedSizes;

}  // namespace check_rules
}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_ROCKSDB_CHECK_RULE_NAMES_H_
