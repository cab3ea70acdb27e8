// A compiled resource table ("resources.rtbl") loaded in place: the loader
// checks the whole chunk tree once, then hands out pointers into the
// caller's buffer (which must be 4-byte aligned and outlive the table).
//
// Table chunk tree (README.md has the byte layout of each chunk):
//   kChunkTable {u32 package count}
//     kChunkStringPool           the global value string pool
//     kChunkFlags                optional: (flag index, name) of every flag
//     kChunkPackage {u32 id, u8 type-id offset, name}   one or more
//       kChunkStringPool         type names, index = type id - offset - 1
//       kChunkStringPool         entry keys
//       kChunkTypeSpec / kChunkType ...   a type's spec precedes its types
//       kChunkOverlayable, kChunkStagedAlias, kChunkByName, kChunkDynamicRefs
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvanefw/res_types.h"
#include "korvanefw/string_pool.h"

namespace korvane {

namespace lazyfs {
class LazyFsFileMap;
}  // namespace lazyfs

// One type of a package chunk: its spec and its type chunks in file order.
struct TypeSpec {
  const ResTable_typeSpec* type_spec = nullptr;
  std::vector<const ResTable_type*> type_entries;
  // The mapping the table is read from in place when its file is lazily
  // loaded, else null. Only the chunk headers and the first
  // kLazyVerifiedWindow bytes of the type spec are known to be readable;
  // anything else (offset tables, later type-spec flags) must pass Verify first.
  const lazyfs::LazyFsFileMap* lazy_map = nullptr;
  static constexpr size_t kLazyVerifiedWindow = 4096;

  uint32_t entry_count() const { return type_spec->entryCount; }
  // The type-spec flags of `entry_index`, 0 beyond the count.
  uint32_t GetFlagsForEntryIndex(uint32_t entry_index) const {
    return entry_index < type_spec->entryCount ? type_spec->flags()[entry_index] : 0;
  }
};

// An overlayable declaration: who may overlay the resources of its sets.
struct OverlayableInfo {
  std::string name;
  std::string actor;
};

// Resources of one declaration open to overlays under one policy.
struct OverlayableSet {
  uint32_t info_index = 0;  // into GetOverlayableInfos()
  uint32_t policy_flags = 0;
  std::vector<uint32_t> resids;  // ascending

  bool Contains(uint32_t resid) const;
};

struct StagedAlias {
  uint32_t staged_resid = 0;
  uint32_t finalized_resid = 0;
};

// Values a target package reaches by name.
struct ByNameTarget {
  struct Entry {
    uint32_t value = 0;
    std::string name;
  };
  std::string name;
  std::vector<Entry> entries;
};

struct DynamicPackageEntry {
  std::string package_name;
  uint8_t package_id = 0;
};

struct FlagDefinition {
  uint32_t index = 0;  // 15 bits: the index bag items refer to
  std::string name;
};

class LoadedPackage {
 public:
  // Yields the resource id of every entry index each type spec declares.
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = uint32_t;
    using difference_type = ptrdiff_t;
    using pointer = void;
    using reference = uint32_t;

    uint32_t operator*() const;
    iterator& operator++();
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& o) const {
      return type_index_ == o.type_index_ && entry_index_ == o.entry_index_;
    }

   private:
    friend class LoadedPackage;
    iterator(const LoadedPackage* package, size_t type_index, uint32_t entry_index);
    void SkipEmpty();
    const LoadedPackage* package_;
    size_t type_index_;
    uint32_t entry_index_;
  };
  iterator begin() const;
  iterator end() const;

  uint8_t GetPackageId() const { return id_; }
  const std::string& GetPackageName() const { return name_; }
  uint8_t GetTypeIdOffset() const { return type_id_offset_; }

  // By the index relative to this chunk: type id - type-id offset - 1.
  const TypeSpec* GetTypeSpecByTypeIndex(size_t type_index) const {
    return type_index < type_specs_.size() && type_specs_[type_index].type_spec != nullptr
               ? &type_specs_[type_index]
               : nullptr;
  }
  size_t TypeSpecSlots() const { return type_specs_.size(); }
  bool HasTypeId(uint8_t type_id) const;

  const ResStringPool* GetTypeStringPool() const { return &type_names_; }
  const ResStringPool* GetKeyStringPool() const { return &keys_; }

  bool DefinesOverlayable() const { return !overlayable_infos_.empty(); }
  const std::vector<OverlayableInfo>& GetOverlayableInfos() const { return overlayable_infos_; }
  const std::vector<OverlayableSet>& GetOverlayableSets() const { return overlayable_sets_; }
  const std::vector<StagedAlias>& GetStagedAliases() const { return staged_aliases_; }
  const std::vector<ByNameTarget>& GetByNameTargets() const { return by_name_; }
  const std::vector<DynamicPackageEntry>& GetDynamicPackageMap() const { return dynamic_; }

  // The entry of `entry_index` in a type chunk of a loaded table, or null
  // when the chunk does not define it.
  static const ResTable_entry* GetEntry(const ResTable_type* type, uint32_t entry_index);
  // The entry at `offset` (from the chunk's entries start), or null when no
  // whole entry lies there.
  static const ResTable_entry* GetEntryFromOffset(const ResTable_type* type, uint32_t offset);

  // The id of `type_name`/`entry_name` in this chunk.
  std::optional<uint32_t> FindResourceId(std::string_view type_name,
                                         std::string_view entry_name) const;

 private:
  friend class LoadedRtbl;
  friend class PackageLoader;
  LoadedPackage() = default;

  uint8_t id_ = 0;
  uint8_t type_id_offset_ = 0;
  std::string name_;
  ResStringPool type_names_;
  ResStringPool keys_;
  std::vector<TypeSpec> type_specs_;  // by type index
  std::vector<OverlayableInfo> overlayable_infos_;
  std::vector<OverlayableSet> overlayable_sets_;
  std::vector<StagedAlias> staged_aliases_;
  std::vector<ByNameTarget> by_name_;
  std::vector<DynamicPackageEntry> dynamic_;
};

class LoadedRtbl {
 public:
  // Null when the table is malformed in any way. `lazy_map`, when given, is
  // the lazily loaded mapping `data` lies in; it must outlive the table.
  static std::unique_ptr<LoadedRtbl> Load(const void* data, size_t size,
                                          const lazyfs::LazyFsFileMap* lazy_map = nullptr);

  const std::vector<std::unique_ptr<LoadedPackage>>& GetPackages() const { return packages_; }
  const ResStringPool* GetStringPool() const { return &strings_; }
  // The first package chunk with `package_id`.
  const LoadedPackage* GetPackageById(uint8_t package_id) const;
  // The package chunk with `package_id` that holds `type_id` (0 finds none).
  const LoadedPackage* GetPackageForType(uint8_t package_id, uint8_t type_id) const;
  // Every flag the table's items may refer to, ascending by index.
  const std::vector<FlagDefinition>& GetFlags() const { return flags_; }

 private:
  LoadedRtbl() = default;

  ResStringPool strings_;
  std::vector<std::unique_ptr<LoadedPackage>> packages_;
  std::vector<FlagDefinition> flags_;
};

}  // namespace korvane
