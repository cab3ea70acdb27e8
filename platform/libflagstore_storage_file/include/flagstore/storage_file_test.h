// Test hooks of the flag storage: how often the storage was asked for what.
// Never included by shipped code.
#pragma once

#include <stdint.h>

#include <ostream>

namespace flagstore_storage::testing {

struct CallCounts {
  uint64_t map = 0;     // attempts to map a storage file
  uint64_t lookup = 0;  // package lookups
  uint64_t read = 0;    // boolean reads

  uint64_t total() const { return map + lookup + read; }
  bool operator==(const CallCounts&) const = default;
};

inline void PrintTo(const CallCounts& c, std::ostream* os) {
  *os << "{map " << c.map << ", lookup " << c.lookup << ", read " << c.read << "}";
}

// The calls made since the last reset, by every reader of this process.
CallCounts StorageCalls();
void ResetStorageCalls();

}  // namespace flagstore_storage::testing
