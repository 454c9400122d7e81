// Copyright 2026 The Vellamor Authors.
//
// ReadRule: what Get and GetMany do with an object they found, given its
// metadata as they read it. A record that is missing, unreadable or unset
// neither expires nor has its access recorded; a set one expires once older
// than the TTL, and has its access recorded once the update interval has
// passed since the access it shows.

#ifndef VELLAMOR_SRC_READ_RULE_H_
#define VELLAMOR_SRC_READ_RULE_H_

#include <cstdint>
#include <string_view>

#include "internal/object_meta.h"
#include "read_reach.h"
#include "reporting.h"
#include "rocksdb/status.h"
#include "store_state.h"
#include "vellamor/options.h"

namespace vellamor {
namespace internal {

// The rule of one read call; it counts the access steps it took and sends
// them together. Used by one thread only.
class ReadRule {
 public:
  // `state` and `options` outlive the rule.
  ReadRule(const StoreState& state, const Options& options)
      : state_(state), options_(options) {}

  ReadRule(const ReadRule&) = delete;
  ReadRule& operator=(const ReadRule&) = delete;

  // Parses the metadata record a read found (`status`, `bytes`) into
  // `*meta`. Returns true when the record is there and set.
  static bool Found(const rocksdb::Status& status, std::string_view bytes,
                    ObjectMeta* meta);

  // Whether the object of `meta` (a found record) is expired at `now`.
  bool Expired(const ObjectMeta& meta, uint64_t now) const;

  // The access step of a read at `now` of `object_id`, whose found record is
  // `meta`: when the interval has passed, an update of its access time in a
  // transaction of its own, which may wait for the object's row lock (so
  // `reach` moves to the full tier first); a skip otherwise. A failed update
  // costs only LRU precision; the read stands.
  void Access(ReadReach* reach, std::string_view object_id,
              const ObjectMeta& meta, uint64_t now);

  // Sends the counts of the access steps taken, those that are not 0.
  void SendAccesses(const Metrics& metrics) const;

 private:
  const StoreState& state_;
  const Options& options_;
  int64_t skipped_ = 0;
  int64_t updated_ = 0;
};

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_READ_RULE_H_
