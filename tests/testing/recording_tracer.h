// Copyright 2026 The Vellamor Authors.
//
// A Tracer whose spans record every call in order, for tests.

#ifndef VELLAMOR_TESTS_TESTING_RECORDING_TRACER_H_
#define VELLAMOR_TESTS_TESTING_RECORDING_TRACER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellamor/tracer.h"

namespace vellamor {
namespace testing {

// What one span received. Calls are kept in order, as "int:key=value",
// "str:key=value", "event:name" and "end:<status text>" entries, so a test
// can assert the exact sequence; the accessors below answer the common
// questions.
struct RecordedSpan {
  std::string name;
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, int64_t>> int_attributes;
  std::vector<std::pair<std::string, std::string>> string_attributes;
  std::vector<std::string> events;
  bool ended = false;
  rocksdb::Status end_status;
  bool destroyed = false;

  // Last value set for integer attribute `key`, if any.
  std::optional<int64_t> Int(std::string_view key) const {
    std::optional<int64_t> out;
    for (const auto& [k, v] : int_attributes) {
      if (k == key) out = v;
    }
    return out;
  }
  // Every value set for integer attribute `key`, in order.
  std::vector<int64_t> IntValues(std::string_view key) const {
    std::vector<int64_t> out;
    for (const auto& [k, v] : int_attributes) {
      if (k == key) out.push_back(v);
    }
    return out;
  }
  // Last value set for text attribute `key`, if any.
  std::optional<std::string> String(std::string_view key) const {
    std::optional<std::string> out;
    for (const auto& [k, v] : string_attributes) {
      if (k == key) out = v;
    }
    return out;
  }
  // Keys of the attributes set, in order, integer and text alike.
  std::vector<std::string> AttributeKeys() const {
    std::vector<std::string> out;
    for (const std::string& call : calls) {
      const size_t colon = call.find(':');
      const size_t eq = call.find('=');
      const std::string kind = call.substr(0, colon);
      if (kind == "int" || kind == "str") {
        out.push_back(call.substr(colon + 1, eq - colon - 1));
      }
    }
    return out;
  }
};

// Thread-safe. Spans stay recorded after the operation destroys them.
class RecordingTracer : public Tracer {
 public:
  std::unique_ptr<Span> StartSpan(std::string_view name) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (return_null_) return nullptr;
    spans_.push_back(std::make_shared<RecordedSpan>());
    spans_.back()->name = std::string(name);
    return std::make_unique<Recorder>(this, spans_.back());
  }

  // Makes StartSpan return null from now on.
  void ReturnNull() {
    std::lock_guard<std::mutex> lock(mu_);
    return_null_ = true;
  }

  // Copies of every span so far, in the order they were started.
  std::vector<RecordedSpan> spans() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<RecordedSpan> out;
    for (const auto& span : spans_) out.push_back(*span);
    return out;
  }

  // The most recently started span. Requires at least one.
  RecordedSpan last() const {
    std::lock_guard<std::mutex> lock(mu_);
    return *spans_.back();
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return spans_.size();
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    spans_.clear();
  }

 private:
  class Recorder : public Span {
   public:
    Recorder(RecordingTracer* tracer, std::shared_ptr<RecordedSpan> span)
        : tracer_(tracer), span_(std::move(span)) {}
    ~Recorder() override {
      std::lock_guard<std::mutex> lock(tracer_->mu_);
      span_->destroyed = true;
    }
    void SetIntAttribute(std::string_view key, int64_t value) override {
      std::lock_guard<std::mutex> lock(tracer_->mu_);
      span_->int_attributes.emplace_back(std::string(key), value);
      span_->calls.push_back("int:" + std::string(key) + "=" +
                             std::to_string(value));
    }
    void SetStringAttribute(std::string_view key,
                            std::string_view value) override {
      std::lock_guard<std::mutex> lock(tracer_->mu_);
      span_->string_attributes.emplace_back(std::string(key),
                                            std::string(value));
      span_->calls.push_back("str:" + std::string(key) + "=" +
                             std::string(value));
    }
    void AddEvent(std::string_view name) override {
      std::lock_guard<std::mutex> lock(tracer_->mu_);
      span_->events.emplace_back(name);
      span_->calls.push_back("event:" + std::string(name));
    }
    void End(const rocksdb::Status& status) override {
      std::lock_guard<std::mutex> lock(tracer_->mu_);
      span_->ended = true;
      span_->end_status = status;
      span_->calls.push_back("end:" + status.ToString());
    }

   private:
    RecordingTracer* tracer_;
    std::shared_ptr<RecordedSpan> span_;
  };

  mutable std::mutex mu_;
  bool return_null_ = false;
  std::vector<std::shared_ptr<RecordedSpan>> spans_;
};

}  // namespace testing
}  // namespace vellamor

#endif  // VELLAMOR_TESTS_TESTING_RECORDING_TRACER_H_
