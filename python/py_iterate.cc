// Copyright 2026 The Vellamor Authors.
//
// Iteration over a store's keys, values or items: pages of keys from the
// engine, each with its values from one snapshot.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "exceptions.h"
#include "keys.h"
#include "py_store.h"
#include "values.h"

namespace py = pybind11;

namespace vellamor {
namespace python {
namespace {

// Keys read from the engine at a time while iterating, after the first page
// (of PyStore::kMemoryFirstKeys, which memory may serve).
constexpr uint64_t kIterationPageKeys = 1000;

// The state of one iteration: the current page and where the next begins.
class PageCursor {
 public:
  PageCursor(std::shared_ptr<PyStore> store, std::string prefix,
             PyStore::Yield yield, bool decode)
      : store_(std::move(store)),
        prefix_(std::move(prefix)),
        yield_(yield),
        decode_(decode) {}

  // True when every key has been yielded; reads the next page when the
  // current one is used up.
  bool AtEnd() {
    while (position_ >= keys_.size() && !exhausted_) ReadNextPage();
    return position_ >= keys_.size();
  }

  py::object Current() const {
    switch (yield_) {
      case PyStore::Yield::kKeys:
        return DecodeKey(keys_[position_]);
      case PyStore::Yield::kValues:
        return ValueToPython(values_[position_], decode_);
      case PyStore::Yield::kItems:
        break;
    }
    return py::make_tuple(DecodeKey(keys_[position_]),
                          ValueToPython(values_[position_], decode_));
  }

  void Advance() { ++position_; }

 private:
  void ReadNextPage() {
    const uint64_t limit =
        has_last_ ? kIterationPageKeys : PyStore::kMemoryFirstKeys;
    std::vector<std::string> page =
        store_->ScanPage(prefix_, has_last_ ? &last_ : nullptr, limit);
    exhausted_ = page.size() < limit;
    if (!page.empty()) {
      last_ = page.back();
      has_last_ = true;
    }
    position_ = 0;
    keys_.clear();
    values_.clear();
    if (yield_ == PyStore::Yield::kKeys) {
      keys_ = std::move(page);
      return;
    }
    std::vector<std::string> values;
    std::vector<Status> statuses;
    store_->ReadPage(page, &values, &statuses);
    for (size_t i = 0; i < page.size(); ++i) {
      // Gone or expired since the page was listed: left out.
      if (statuses[i].IsNotFound()) continue;
      CheckStatus(statuses[i]);
      keys_.push_back(std::move(page[i]));
      values_.push_back(std::move(values[i]));
    }
  }

  const std::shared_ptr<PyStore> store_;
  const std::string prefix_;
  const PyStore::Yield yield_;
  const bool decode_;
  std::vector<std::string> keys_;
  std::vector<std::string> values_;
  size_t position_ = 0;
  std::string last_;
  bool has_last_ = false;
  bool exhausted_ = false;
};

// The end of an iteration, for the binding layer's iterator protocol.
struct PageEnd {};

// A position in an iteration; copies share the cursor.
struct PageIterator {
  std::shared_ptr<PageCursor> cursor;

  py::object operator*() const { return cursor->Current(); }
  PageIterator& operator++() {
    cursor->Advance();
    return *this;
  }
  bool operator==(const PageEnd& /*end*/) const { return cursor->AtEnd(); }
  bool operator!=(const PageEnd& end) const { return !(*this == end); }
};

}  // namespace

py::iterator PyStore::Iterate(Yield yield, const Key& prefix, bool decode) {
  EnsureOpen();
  PageIterator first{std::make_shared<PageCursor>(shared_from_this(),
                                                  prefix.bytes, yield, decode)};
  return py::make_iterator(std::move(first), PageEnd());
}

}  // namespace python
}  // namespace vellamor
