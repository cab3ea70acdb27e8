// The payload forms of the entry records and of the key-index table, and the
// string-pool descriptors.
//
// Entry record, 8 bytes: word 0 the inline value (a bag: its bag reference);
// word 1 bits 0-4 data type or type class, 5 bag, 6 multi, 7 spec bit 30,
// 8 spec bit 29, 9 entry flag 0x10, 10-11 the overflow mode (multi) or the
// inline attribute marks, 12-31 the overflow offset / 4 (multi) or the
// configuration index.
#pragma once

#include <stdint.h>

#include <span>
#include <vector>

#include "korvanefw/string_pool.h"
#include "resource_entries.h"

namespace korvane {

struct PayloadEntry {
  uint32_t word0;
  uint32_t word1;
};
static_assert(sizeof(PayloadEntry) == 8);

PayloadEntry PackEntryRecord(const EntryRecord& record);

// Whether some key-string index needs 32 bits (0xFFFF to 0xFFFFFFFE).
bool KeyIndexIsWide(std::span<const EntryRecord> records);
// One key-string index per record, 16-bit (0xFFFFFFFF as 0xFFFF) or 32-bit.
void AppendKeyIndexTable(std::span<const EntryRecord> records, bool wide,
                         std::vector<uint8_t>* out);

// A string pool left in the package's table, described by where its data
// lies in the table asset: {3, size, offset, size, 0, 0}.
struct ExtendedReference {
  uint32_t kind;
  uint32_t size;
  uint32_t offset;
  uint32_t size_again;
  uint32_t reserved[2];
};
static_assert(sizeof(ExtendedReference) == 24);

class StringPoolDescriptors {
 public:
  // The descriptor index of `pool` within the table data at `base`; 0xFFFF
  // for a null, dataless or empty pool, and (setting `*capacity_exceeded`)
  // when 65535 descriptors exist or the pool's offset from `base` or its
  // size does not fit 32 bits.
  uint16_t Add(const ResStringPool* pool, const void* base, bool* capacity_exceeded);
  const std::vector<ExtendedReference>& descriptors() const { return descriptors_; }
  void Clear() { descriptors_.clear(); }

 private:
  std::vector<ExtendedReference> descriptors_;
};

}  // namespace korvane
