// The byte encodings of bags (styles, arrays, plurals, attributes) in the
// resource-table chunk's bag pool. All little endian; one data-type byte
// per item is written only for class 0 (mixed types).
//
//   format 0 generic   u32 parent, u16 count, [types], zero pad to the
//                      header size, count u32 names, count u32 values
//   format 1 array     u16 count, [types], zero pad, count u32 values
//   format 2 quantity  u32 mask of the quantity names present, their values
//   format 3 attribute u32 summary, [minimum], [maximum], N names, N values
//                      of the items named above the quantity names
// In class 3 (references and strings) every value that is not a string is
// stored with its two high bytes swapped, a null reference as 0x00FFFFFF.
#pragma once

#include <stdint.h>

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "korvanefw/res_types.h"

namespace korvane {

enum class BagFormat : uint8_t { kGeneric = 0, kArray = 1, kQuantity = 2, kAttribute = 3 };

// The format and value type class `items` (with `parent`) call for.
BagFormat BagFormatOf(uint32_t parent, std::span<const ResTable_map> items);
uint8_t BagTypeClassOf(std::span<const ResTable_map> items);

// Writes the encoding into `out` (cleared first); the caller may impose the
// class and the format (a quantity format without a class is written as
// generic). Returns what was written.
std::pair<BagFormat, uint8_t> SerializeBagInto(uint32_t parent, std::span<const ResTable_map> items,
                                               std::vector<uint8_t>* out,
                                               std::optional<uint8_t> type_class = std::nullopt,
                                               std::optional<BagFormat> format = std::nullopt);

}  // namespace korvane
