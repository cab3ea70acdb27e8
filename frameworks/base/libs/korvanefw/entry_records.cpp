/*
 * Turns encoded records into their packed payload words and key-index table, and turns string
 * pools into numbered descriptors. One width serves the whole key-index table, so KeyIndexIsWide
 * has to see the same records that AppendKeyIndexTable writes. Descriptor indexes follow insertion
 * order and hold until Clear.
 */
#include "entry_records.h"

#include "byte_writer.h"

namespace korvane {

PayloadEntry PackEntryRecord(const EntryRecord& r) {
  const uint32_t entry_flags = (r.bits >> 11) & 0x3F;
  const bool multi = (r.bits & kRecordMulti) != 0;
  uint32_t word1 = (r.bits & 0x1F) | ((entry_flags & ResTable_entry::FLAG_COMPLEX) ? 1u << 5 : 0) |
                   (multi ? 1u << 6 : 0) | ((r.spec_flags >> 30) & 1) << 7 |
                   ((r.spec_flags >> 29) & 1) << 8 |
                   ((entry_flags & ResTable_entry::FLAG_WEAK) ? 1u << 9 : 0) |
                   (r.config_or_overflow & 0xFFFFF) << 12;
  if (multi) {
    // Moves the two mode bits up by one place: bits of 0x400 give (0x400 >> 9) & 3 = 2, stored as
    // 0x800.
    word1 |= ((r.bits >> 9) & 3) << 10;
  } else {
    word1 |= ((r.bits >> 18) & 1) << 10 | ((r.bits >> 17) & 1) << 11;
  }
  return {r.value, word1};
}

bool KeyIndexIsWide(std::span<const EntryRecord> records) {
  for (const EntryRecord& r : records) {
    // 0xFFFF itself needs the wide form, because the narrow table uses that value for 0xFFFFFFFF.
    if (r.key_string >= 0xFFFF && r.key_string != 0xFFFFFFFF) return true;
  }
  return false;
}

void AppendKeyIndexTable(std::span<const EntryRecord> records, bool wide,
                         std::vector<uint8_t>* out) {
  for (const EntryRecord& r : records) {
    if (wide) {
      Put32(out, r.key_string);
    } else {
      Put16(out, static_cast<uint16_t>(r.key_string));  // 0xFFFFFFFF becomes 0xFFFF
    }
  }
}

uint16_t StringPoolDescriptors::Add(const ResStringPool* pool, const void* base,
                                    bool* capacity_exceeded) {
  if (pool == nullptr || pool->data() == nullptr || pool->size() == 0) return 0xFFFF;
  // The last index handed out is 0xFFFE, which keeps 0xFFFF free to mean no pool.
  if (descriptors_.size() >= 0xFFFF) {
    *capacity_exceeded = true;
    return 0xFFFF;
  }
  // Compared as addresses: a pool outside the table data must not wrap into
  // a plausible offset.
  const auto data = reinterpret_cast<uintptr_t>(pool->data());
  const auto start = reinterpret_cast<uintptr_t>(base);
  if (data < start || !FitsU32(data - start) || !FitsU32(pool->bytes())) {
    *capacity_exceeded = true;
    return 0xFFFF;
  }
  const auto size = static_cast<uint32_t>(pool->bytes());
  descriptors_.push_back(ExtendedReference{3, size, static_cast<uint32_t>(data - start), size, {0, 0}});
  return static_cast<uint16_t>(descriptors_.size() - 1);
}

}  // namespace korvane
