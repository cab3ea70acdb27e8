/*
 * Turns a bag's items into one of four compact byte layouts. SerializeBagInto drives the work: it
 * settles the format and the value type class, either as imposed or by scanning the items, then
 * writes the layout's header and values. Each value passes through StoredValue, which depends on
 * the class, so the class must be settled before any byte is written. The pair returned is needed
 * to read the bytes back, as neither the format nor the class is stored in them.
 */
#include "bag_encoding.h"

#include <string.h>

#include "byte_writer.h"

namespace korvane {
namespace {

constexpr uint32_t kFirstQuantity = ResTable_map::ATTR_OTHER;
constexpr uint32_t kLastQuantity = ResTable_map::ATTR_MANY;
constexpr uint8_t kMixedTypes = 0;
constexpr uint8_t kReferencesAndStrings = 3;


// Only non-string items of class 3 are changed. The reference 0x7F010203 keeps its low half 0x0203
// and swaps 0x7F with 0x01, giving 0x017F0203.
uint32_t StoredValue(const Res_value& v, uint8_t type_class) {
  if (type_class != kReferencesAndStrings || v.dataType == Res_value::TYPE_STRING) return v.data;
  if (v.data == 0) return 0x00FFFFFF;
  const uint32_t d = v.data;
  return (d & 0xFFFF) | ((d >> 24) << 16) | (((d >> 16) & 0xFF) << 24);
}

// Count, then the types when the class is mixed, then zero bytes up to the
// header size: `fixed` + count rounded up to 4 with types, else `plain`.
void PutTypes(std::vector<uint8_t>* out, size_t header_start, std::span<const ResTable_map> items,
              uint8_t type_class, size_t fixed, size_t plain) {
  size_t header = plain;
  if (type_class == kMixedTypes) {
    for (const ResTable_map& item : items) out->push_back(item.value.dataType);
    // Rounds up to a multiple of 4 so that the 32-bit values stay aligned. A generic bag of 3
    // mixed items has 6 + 3 = 9 bytes so far and is padded to 12.
    header = (fixed + items.size() + 3) & ~size_t{3};
  }
  out->resize(header_start + header, 0);
}

}  // namespace

// The order of the tests matters. A leading ATTR_TYPE decides before the parent is looked at, and
// after that a parent forces the generic format, the only one with room for it.
BagFormat BagFormatOf(uint32_t parent, std::span<const ResTable_map> items) {
  if (items.empty()) return BagFormat::kGeneric;
  if (items[0].name == ResTable_map::ATTR_TYPE) return BagFormat::kAttribute;
  if (parent != 0) return BagFormat::kGeneric;
  uint32_t seen = 0;
  bool quantity = true;
  for (const ResTable_map& item : items) {
    // The range test guards the shift, and the `seen` bit turns away a repeated name, since a
    // quantity mask can hold each name only once.
    if (item.name < kFirstQuantity || item.name > kLastQuantity ||
        (seen & (1u << (item.name - kFirstQuantity)))) {
      quantity = false;
      break;
    }
    seen |= 1u << (item.name - kFirstQuantity);
  }
  if (quantity) return BagFormat::kQuantity;
  for (size_t i = 0; i < items.size(); ++i) {
    // An array stores no names, so they must be exactly ATTR_MIN, ATTR_MIN + 1 and so on in order;
    // otherwise the names would be lost.
    if (items[i].name != ResTable_map::ATTR_MIN + i) return BagFormat::kGeneric;
  }
  return BagFormat::kArray;
}

uint8_t BagTypeClassOf(std::span<const ResTable_map> items) {
  if (items.empty()) return kMixedTypes;
  const uint8_t first = items[0].value.dataType;
  bool same = true, refs_and_strings = true;
  for (const ResTable_map& item : items) {
    const uint8_t t = item.value.dataType;
    same = same && t == first;
    refs_and_strings =
        refs_and_strings && (t == Res_value::TYPE_REFERENCE || t == Res_value::TYPE_STRING);
  }
  // One shared type becomes the class itself. A shared type code of 0 equals the mixed class,
  // which only means that the types are written out.
  if (same) return first;
  return refs_and_strings ? kReferencesAndStrings : kMixedTypes;
}

std::pair<BagFormat, uint8_t> SerializeBagInto(uint32_t parent, std::span<const ResTable_map> items,
                                               std::vector<uint8_t>* out,
                                               std::optional<uint8_t> type_class_given,
                                               std::optional<BagFormat> format_given) {
  out->clear();
  BagFormat format = format_given.value_or(BagFormatOf(parent, items));
  const uint8_t type_class = type_class_given.value_or(BagTypeClassOf(items));
  // The quantity layout has no place for type bytes, so a mixed bag is written as generic even
  // when quantity was imposed. Callers must keep the returned format, not the one they asked for.
  if (format == BagFormat::kQuantity && type_class == kMixedTypes) format = BagFormat::kGeneric;
  switch (format) {
    case BagFormat::kGeneric:
      Put32(out, parent);
      Put16(out, static_cast<uint16_t>(items.size()));
      PutTypes(out, 0, items, type_class, 6, 8);
      for (const ResTable_map& item : items) Put32(out, item.name);
      for (const ResTable_map& item : items) Put32(out, StoredValue(item.value, type_class));
      break;
    case BagFormat::kArray:
      Put16(out, static_cast<uint16_t>(items.size()));
      PutTypes(out, 0, items, type_class, 2, 4);
      for (const ResTable_map& item : items) Put32(out, StoredValue(item.value, type_class));
      break;
    case BagFormat::kQuantity: {
      uint32_t mask = 0;
      uint32_t values[kLastQuantity - kFirstQuantity + 1] = {};
      for (const ResTable_map& item : items) {
        // The name is used as an array index, so an imposed quantity format requires names within
        // the quantity range. Values come out in name order, whatever the order of the items.
        const uint32_t k = item.name - kFirstQuantity;
        mask |= 1u << k;
        values[k] = StoredValue(item.value, type_class);
      }
      Put32(out, mask);
      for (uint32_t k = 0; k <= kLastQuantity - kFirstQuantity; ++k) {
        if (mask & (1u << k)) Put32(out, values[k]);
      }
      break;
    }
    case BagFormat::kAttribute: {
      const ResTable_map* min = nullptr;
      const ResTable_map* max = nullptr;
      uint32_t type_value = 0, l10n = 0, extra = 0;
      for (const ResTable_map& item : items) {
        switch (item.name) {
          case ResTable_map::ATTR_TYPE: type_value = item.value.data; break;
          case ResTable_map::ATTR_MIN: min = &item; break;
          case ResTable_map::ATTR_MAX: max = &item; break;
          case ResTable_map::ATTR_L10N: l10n = item.value.data; break;
          default: extra += item.name > kLastQuantity; break;
        }
      }
      // Type bits 16 and 17 move to bits 9 and 10, and the number of extra items starts at bit 16.
      // A type of 0x10000 with 3 extras and no limits gives 0x00030200.
      const uint32_t summary = (type_value & 0xFF) |
                               (((type_value & 0xFF00) == 0xFF00) ? 1u << 8 : 0) |
                               (((type_value >> 16) & 0x3) << 9) | (min ? 1u << 11 : 0) |
                               (max ? 1u << 12 : 0) | (l10n != 0 ? 1u << 13 : 0) | (extra << 16);
      Put32(out, summary);
      if (min) Put32(out, StoredValue(min->value, type_class));
      if (max) Put32(out, StoredValue(max->value, type_class));
      // Names and values are written in two passes over the same items with the same filter, so
      // the nth value belongs to the nth name.
      for (const ResTable_map& item : items) {
        if (item.name > kLastQuantity) Put32(out, item.name);
      }
      for (const ResTable_map& item : items) {
        if (item.name > kLastQuantity) Put32(out, StoredValue(item.value, type_class));
      }
      break;
    }
  }
  return {format, type_class};
}

}  // namespace korvane
