// Reads the resource-table payload of a package cache (chunk type 1,
// version 9): the entry records of a package's resources with their values
// in every configuration, bags, type bounds and the side sections.
//
// Create checks the whole payload before it hands out a view: the header's
// counts and offsets against the one layout the format allows (every
// section on its 8-byte boundary, every gap and the tail zero), every entry
// record's configuration, configuration set, overflow block and bag, the
// type bounds against the records, and every offset, count and string of
// the side sections. A payload that fails any check gives no view, so the
// accessors below read without further checks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "korvanefw/bnd_assets.h"
#include "korvanefw/res_types.h"
#include "korvanefw/string_pool.h"

namespace korvane {

class BndAssets::ResourceCacheView {
 public:
  // What one configuration of a cached resource holds.
  struct Value {
    uint16_t config = 0;  // index into the configuration table
    // A placeholder: the configuration defines the resource but its value
    // is not cached (readers go to the table for it).
    bool placeholder = false;
    uint8_t type = 0;  // data type; for a bag its value type class
    uint32_t data = 0;  // for a bag: its reference (offset | format)
  };
  struct Entry {
    uint32_t key = 0;  // type id << 16 | entry index
    bool bag = false;
    bool multi = false;
    bool weak = false;            // entry flag 0x10 of the first configuration
    bool spec_public = false;     // type-spec bit 30
    bool spec_staged = false;     // type-spec bit 29
    bool inline_attribute = false;  // a lone attribute type stored in the record
    bool inline_l10n = false;       // ... that also had a localization item
    uint32_t key_string = 0;
    uint32_t config_flags = 0;  // configuration-dependent type-spec flags
    std::vector<Value> values;  // in configuration-set order, the primary first
  };
  struct Bag {
    uint32_t parent = 0;
    std::vector<ResTable_map> items;
  };
  struct TypeBounds {
    uint32_t first = 0;  // index of the type's first entry record
    uint32_t count = 0;  // 0: the type has no entries
    uint32_t highest = 0;  // highest entry index
  };

  // Null when the payload is malformed in any way. `table` (may be null) is
  // the package's resource table asset, which the string-pool descriptors
  // point into. The payload must outlive the view unless `copy`.
  static std::unique_ptr<ResourceCacheView> Create(std::span<const uint8_t> payload,
                                                   const Asset* table, bool copy);

  uint8_t package_id() const;
  std::string_view package_name() const;
  bool full() const;
  uint8_t type_id_offset() const;
  uint32_t entry_count() const;
  uint32_t config_count() const;
  uint32_t config_set_elements() const;
  uint32_t overflow_size() const;
  uint32_t bag_pool_offset() const;
  uint32_t by_name_offset() const;
  uint32_t dynamic_offset() const;
  uint32_t string_pool_size() const;
  uint16_t non_mipmap_configs() const;
  // Package chunks merged: 1 plus the sub-package records.
  uint32_t package_chunks() const;
  uint8_t sub_package_type_id_offset(uint32_t ordinal) const;
  // The chunk (0 = primary) that holds `type_id`; 0 when nothing was merged.
  uint8_t sub_package_of_type(uint8_t type_id) const;

  const ResTable_config& config(uint32_t index) const;
  // The record of `index`, decoded with every configuration's value.
  Entry GetEntry(uint32_t index) const;
  // The record of resource `key` (type id << 16 | entry index), found
  // through the type bounds and their key-pool indexes.
  std::optional<uint32_t> FindEntry(uint32_t key) const;
  // The items of the bag `reference` of an entry whose type class is
  // `type_class`, as the table held them (within what the format keeps).
  Bag DecodeBag(uint32_t reference, uint8_t type_class) const;

  uint32_t type_bounds_count() const;
  // Type index = type id - 1.
  TypeBounds GetTypeBounds(uint32_t type_index) const;
  // The key of the `index`-th record of that type.
  uint32_t GetEntryId(uint32_t type_index, uint32_t index) const;

  void ForEachFlag(const std::function<void(uint32_t index, uint32_t status,
                                            std::string_view name)>& f) const;
  void ForEachStagedAlias(const std::function<void(uint32_t staged, uint32_t finalized)>& f) const;
  void ForEachDynamicPackage(const std::function<void(std::string_view name, uint32_t id)>& f) const;
  // Every target with its entries (value, name), targets in stored order.
  void ForEachByNameTarget(
      const std::function<void(std::string_view target,
                               std::span<const std::pair<uint32_t, std::string_view>>)>& f) const;
  uint32_t by_name_targets() const;
  uint32_t by_name_entries() const;
  // For each entry record an overlayable policy covers: (record index,
  // overlayable name, actor, policy flags).
  void ForEachOverlayable(const std::function<void(uint32_t record, std::string_view name,
                                                   std::string_view actor, uint32_t flags)>& f) const;

  // Points the global string pool at the table asset; false without one.
  bool EnsureGlobalStringPoolLoaded();
  const ResStringPool* global_string_pool() const;

 private:
  ResourceCacheView() = default;
  bool Validate(const Asset* table);
  bool ValidateTypeBounds();
  uint32_t U32(size_t at) const;
  uint16_t U16(size_t at) const;

  std::vector<uint8_t> copy_;
  std::span<const uint8_t> p_;
  const Asset* table_ = nullptr;
  // Section starts, from the header or derived from it.
  uint32_t key_pool_ = 0, entries_ = 0, key_index_ = 0, configs_ = 0, config_sets_ = 0,
           overflow_ = 0, bag_pool_ = 0, descriptors_ = 0, type_bounds_ = 0, sub_packages_ = 0,
           type_table_ = 0;
  uint32_t overlayable_ = 0, flags_ = 0, staged_ = 0, by_name_ = 0, dynamic_ = 0;
  bool wide_keys_ = false;
  std::vector<uint32_t> keys_;         // per entry record
  std::vector<uint32_t> type_counts_;  // records per type index
  std::vector<uint32_t> set_ordinals_;  // by element index / 2 of each set start, else ~0
  std::unique_ptr<ResStringPool> strings_;
};

}  // namespace korvane
