// Copyright 2026 The Vellamor Authors.
//
// The one place that chooses what holds a store: the backend of a store
// object, and the open of what Store::Open is given.

#ifndef VELLAMOR_SRC_BACKEND_FACTORY_H_
#define VELLAMOR_SRC_BACKEND_FACTORY_H_

#include <memory>
#include <string>

#include "backend.h"
#include "vellamor/options.h"
#include "vellamor/store.h"

namespace vellamor {
namespace internal {

// The backend of a store object made with `options` (the store's own copy,
// which outlives it), closed until an open fills it.
std::unique_ptr<Backend> NewClosedBackend(const Options& options);

// The checks of Store::Open that come before any backend is chosen: `out`
// is not null, the modes are ones this version knows (SEMANTIC refused),
// and `location` holds no NUL byte. Returns OK or the refusal Store::Open
// returns.
Status CheckOpenRequest(const std::string& location,
                        const std::unique_ptr<Store>* out,
                        const Options& options);

// Store::Open: opens the store at `location` with the backend it names.
Status OpenBackendStore(const std::string& location,
                        std::unique_ptr<Store>* out, const Options& options);

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_BACKEND_FACTORY_H_
