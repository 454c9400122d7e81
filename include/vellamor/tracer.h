// Copyright 2026 The Vellamor Authors.
//
// Tracer and Span: one span per Put, Get and Delete, with attributes, events
// and the operation's final status.

#ifndef VELLAMOR_INCLUDE_VELLAMOR_TRACER_H_
#define VELLAMOR_INCLUDE_VELLAMOR_TRACER_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "rocksdb/status.h"

namespace vellamor {

// One open span. A span is used only by the thread of the operation that
// opened it; the operation calls End exactly once and then destroys the span.
// Implementations must not throw.
class Span {
 public:
  virtual ~Span() = default;

  // Sets an integer attribute; booleans are passed as 0 or 1.
  virtual void SetIntAttribute(std::string_view key, int64_t value) = 0;

  // Sets a text attribute (the engine uses it only for "status").
  virtual void SetStringAttribute(std::string_view key,
                                  std::string_view value) = 0;

  // Records a point event, such as a retry or a reclamation.
  virtual void AddEvent(std::string_view name) = 0;

  // Closes the span with the operation's final status.
  virtual void End(const rocksdb::Status& status) = 0;
};

// Supplied by the embedding application through Options::tracer. StartSpan is
// called concurrently when several threads use one store: implementations
// must be thread-safe and must not throw.
class Tracer {
 public:
  virtual ~Tracer() = default;

  // Opens a span called `name`. The caller owns the result. Returning null is
  // allowed: the operation then runs untraced.
  virtual std::unique_ptr<Span> StartSpan(std::string_view name) = 0;
};

}  // namespace vellamor

#endif  // VELLAMOR_INCLUDE_VELLAMOR_TRACER_H_
