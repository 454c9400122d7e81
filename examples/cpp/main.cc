// Stores two keys with the same value, reads one back and prints the counts:
// two keys, one stored value.
//
// Usage: vellamor_example DB_PATH

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "vellamor/store.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DB_PATH\n", argv[0]);
    return 2;
  }
  std::unique_ptr<vellamor::Store> store;
  vellamor::Status s =
      vellamor::Store::Open(argv[1], &store, vellamor::Options());
  if (s.ok()) s = store->Put("greeting", "hello, world");
  if (s.ok()) s = store->Put("copy", "hello, world");
  std::string value;
  if (s.ok()) s = store->Get("greeting", &value);
  uint64_t keys = 0;
  uint64_t values = 0;
  if (s.ok()) s = store->CountKeys(&keys);
  if (s.ok()) s = store->CountUniqueValues(&values);
  if (!s.ok()) {
    std::fprintf(stderr, "vellamor: %s\n", s.ToString().c_str());
    return 1;
  }
  std::printf("%s\nkeys %llu, unique values %llu\n", value.c_str(),
              static_cast<unsigned long long>(keys),
              static_cast<unsigned long long>(values));
  store->Close();
  return 0;
}
