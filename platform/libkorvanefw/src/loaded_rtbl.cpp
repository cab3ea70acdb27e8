/*
 * Parses a binary resource table into packages, types and entries, and answers lookups on the
 * result. LoadedRtbl::Load walks the top-level chunks and hands a package chunk to PackageLoader,
 * which checks its children while filling a LoadedPackage. Type and spec chunks are not copied:
 * the loaded objects point into the caller's buffer, which must outlive them. Lookups such as
 * GetEntry and FindResourceId lean on the order and bounds established during loading.
 */
#include "korvanefw/loaded_rtbl.h"

#include <string.h>

#include <algorithm>

#include "bounded.h"

namespace korvane {
namespace {

// Copies the bytes instead of casting the pointer, so the read has no alignment requirement.
template <typename T>
T Load(const uint8_t* p) {
  T v;
  memcpy(&v, p, sizeof(v));
  return v;
}

// Bytes per slot of a type chunk's entry offset table.
size_t OffsetSlotSize(uint8_t flags) { return (flags & ResTable_type::FLAG_OFFSET16) ? 2 : 4; }

// Package chunk header: ResChunk_header, u32 id, u8 type-id offset, 3 zero
// bytes, u32 name length, the name (UTF-8, no terminator).
constexpr size_t kPackageHeaderFixed = 20;

}  // namespace

bool OverlayableSet::Contains(uint32_t resid) const {
  // Relies on LoadOverlayable having sorted the ids.
  return std::binary_search(resids.begin(), resids.end(), resid);
}

const ResTable_entry* LoadedPackage::GetEntryFromOffset(const ResTable_type* type,
                                                        uint32_t offset) {
  // Entries start on 4-byte boundaries, and NO_ENTRY marks an absent one; both cases give null, as
  // does an offset past the chunk.
  if (type == nullptr || offset == ResTable_type::NO_ENTRY || offset % 4 != 0) return nullptr;
  // Cannot wrap for a loaded chunk, because LoadType has checked that entriesStart is at most the
  // chunk size.
  const size_t avail = type->header.size - type->entriesStart;
  if (offset > avail || avail - offset < sizeof(ResTable_entry)) return nullptr;
  const size_t room = avail - offset;
  const auto* entry = reinterpret_cast<const ResTable_entry*>(type->entries() + offset);
  const uint16_t flags = entry->flags();
  // A compact entry needs no more room than the ResTable_entry already checked, and it cannot be
  // complex. The flags must be tested before full.size is read, since that field belongs to the
  // other form.
  if (flags & ResTable_entry::FLAG_COMPACT) {
    return (flags & ResTable_entry::FLAG_COMPLEX) ? nullptr : entry;
  }
  const size_t header = entry->full.size;
  if (header % 4 != 0 || header > room) return nullptr;
  if (!(flags & ResTable_entry::FLAG_COMPLEX)) {
    // A simple entry is followed by its value, so the header and a whole Res_value must both fit
    // in the remaining room.
    if (header < sizeof(ResTable_entry) || room - header < sizeof(Res_value)) return nullptr;
    const auto* value = reinterpret_cast<const Res_value*>(type->entries() + offset + header);
    return value->size == sizeof(Res_value) ? entry : nullptr;
  }
  if (header < sizeof(ResTable_map_entry)) return nullptr;
  const auto* map = reinterpret_cast<const ResTable_map_entry*>(entry);
  const uint64_t item = (flags & ResTable_entry::FLAG_FLAGGED_ITEMS) ? kFlaggedMapSize
                                                                      : sizeof(ResTable_map);
  // The product is taken in 64 bits: a large count times the item size could wrap in 32 bits and
  // seem to fit.
  return uint64_t{map->count} * item <= room - header ? entry : nullptr;
}

// Turns an entry index into a byte offset through one of three table forms (sparse pairs, 16-bit
// slots or 32-bit slots) and leaves the checks on the entry itself to GetEntryFromOffset. Null
// means the type has no such entry in this configuration.
const ResTable_entry* LoadedPackage::GetEntry(const ResTable_type* type, uint32_t entry_index) {
  if (type == nullptr) return nullptr;
  const uint8_t* table = type->offsets();
  uint32_t offset;
  if (type->flags & ResTable_type::FLAG_SPARSE) {
    // {u16 index, u16 offset / 4} pairs, indices ascending.
    size_t lo = 0, hi = type->entryCount;
    // Lower bound over the pairs: lo ends at the first index that is not below the wanted one.
    // LoadType rejects tables whose indices do not ascend, which this search needs.
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      const uint16_t idx = Load<uint16_t>(table + mid * 4);
      if (idx < entry_index) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo == type->entryCount || Load<uint16_t>(table + lo * 4) != entry_index) return nullptr;
    // Short offsets count 4-byte units, so a stored 6 means byte 24.
    offset = uint32_t{Load<uint16_t>(table + lo * 4 + 2)} * 4;
  } else if (entry_index >= type->entryCount) {
    return nullptr;
  } else if (type->flags & ResTable_type::FLAG_OFFSET16) {
    const uint16_t v = Load<uint16_t>(table + size_t{entry_index} * 2);
    // 0xFFFF is the 16-bit form's mark for an absent entry. The 32-bit form uses NO_ENTRY, which
    // GetEntryFromOffset catches.
    if (v == 0xFFFF) return nullptr;
    offset = uint32_t{v} * 4;
  } else {
    offset = Load<uint32_t>(table + size_t{entry_index} * 4);
  }
  return GetEntryFromOffset(type, offset);
}

bool LoadedPackage::HasTypeId(uint8_t type_id) const {
  // Type ids are 1-based and shifted by the package's offset: with offset 2, type id 5 has index
  // 2. The comparison comes first so that the subtraction cannot go below zero.
  return type_id > type_id_offset_ &&
         GetTypeSpecByTypeIndex(size_t{type_id} - type_id_offset_ - 1) != nullptr;
}

// Resolves both names to pool indices first, then searches for an entry that uses the key. If
// either string is absent from its pool, no entry can match and the scan is skipped.
std::optional<uint32_t> LoadedPackage::FindResourceId(std::string_view type_name,
                                                      std::string_view entry_name) const {
  const auto type_index = type_names_.indexOfString(type_name);
  const auto key = keys_.indexOfString(entry_name);
  if (!type_index || !key) return std::nullopt;
  const TypeSpec* spec = GetTypeSpecByTypeIndex(*type_index);
  if (spec == nullptr) return std::nullopt;
  const auto type_id = static_cast<uint8_t>(*type_index + type_id_offset_ + 1);
  // One pass over each type chunk's offset table: the cost stays linear in
  // the table's size however many configurations a type has.
  for (const ResTable_type* type : spec->type_entries) {
    const bool sparse = (type->flags & ResTable_type::FLAG_SPARSE) != 0;
    for (uint32_t slot = 0; slot < type->entryCount; ++slot) {
      // In a sparse table the slot number is only a position; the entry index is stored in the
      // pair.
      const uint32_t index =
          sparse ? korvane::Load<uint16_t>(type->offsets() + size_t{slot} * 4) : slot;
      // An entry id has 16 bits, so a higher slot could not be expressed in a resource id.
      if (index > 0xFFFF) break;
      const ResTable_entry* entry = GetEntry(type, index);
      if (entry != nullptr && entry->key() == *key) {
        return make_resid(id_, type_id, static_cast<uint16_t>(index));
      }
    }
  }
  return std::nullopt;
}

LoadedPackage::iterator::iterator(const LoadedPackage* package, size_t type_index,
                                  uint32_t entry_index)
    : package_(package), type_index_(type_index), entry_index_(entry_index) {
  // Normalises the start, so that a new iterator already stands on a valid entry or at the end.
  SkipEmpty();
}

void LoadedPackage::iterator::SkipEmpty() {
  // Moves over types that have no spec or whose entries are used up. At the end the state is the
  // type count with entry 0, exactly what end() builds, so that a loop can stop there.
  while (type_index_ < package_->type_specs_.size()) {
    const TypeSpec& spec = package_->type_specs_[type_index_];
    if (spec.type_spec != nullptr && entry_index_ < spec.entry_count() &&
        entry_index_ <= 0xFFFF) {
      return;
    }
    ++type_index_;
    entry_index_ = 0;
  }
  entry_index_ = 0;
}

uint32_t LoadedPackage::iterator::operator*() const {
  return make_resid(package_->id_,
                    static_cast<uint8_t>(type_index_ + package_->type_id_offset_ + 1),
                    static_cast<uint16_t>(entry_index_));
}

LoadedPackage::iterator& LoadedPackage::iterator::operator++() {
  ++entry_index_;
  SkipEmpty();
  return *this;
}

LoadedPackage::iterator LoadedPackage::begin() const { return iterator(this, 0, 0); }
LoadedPackage::iterator LoadedPackage::end() const {
  return iterator(this, type_specs_.size(), 0);
}

// Fills one LoadedPackage from its chunk, checking every child.
class PackageLoader {
 public:
  explicit PackageLoader(LoadedPackage* package) : p_(package) {}

  // Reads the package header, then the children in a fixed order: type names, keys, and after
  // these the remaining chunks in the order they come. The pools must be first because LoadType
  // checks entry keys against the key pool. False leaves the package partly filled, and the caller
  // discards it.
  bool Load(const uint8_t* chunk, const ResChunk_header& header) {
    if (header.headerSize < kPackageHeaderFixed) return false;
    const uint32_t id = korvane::Load<uint32_t>(chunk + 8);
    const uint32_t name_length = korvane::Load<uint32_t>(chunk + 16);
    // The subtraction is valid because headerSize was checked just above; the name has to fit
    // within the header.
    if (id > 0xFF || name_length > header.headerSize - kPackageHeaderFixed) return false;
    p_->id_ = static_cast<uint8_t>(id);
    p_->type_id_offset_ = chunk[12];
    p_->name_.assign(reinterpret_cast<const char*>(chunk + kPackageHeaderFixed), name_length);

    ChunkWalker walker(chunk + header.headerSize, chunk + header.size);
    const uint8_t* child;
    ResChunk_header ch;
    int pools = 0;
    while (walker.Next(&child, &ch)) {
      if (pools < 2) {
        // The type-name pool, then the key pool.
        ResStringPool& pool = pools == 0 ? p_->type_names_ : p_->keys_;
        if (ch.type != kChunkStringPool || pool.setTo(child, ch.size) != kResNoError) {
          return false;
        }
        ++pools;
        continue;
      }
      const uint8_t* body = child + ch.headerSize;
      const size_t body_size = ch.size - ch.headerSize;
      bool ok;
      switch (ch.type) {
        case kChunkTypeSpec: ok = LoadTypeSpec(child, ch); break;
        case kChunkType: ok = LoadType(child, ch); break;
        case kChunkOverlayable: ok = LoadOverlayable(ByteReader(body, body_size)); break;
        case kChunkStagedAlias: ok = LoadStagedAliases(ByteReader(body, body_size)); break;
        case kChunkByName: ok = LoadByName(ByteReader(body, body_size)); break;
        case kChunkDynamicRefs: ok = LoadDynamicRefs(ByteReader(body, body_size)); break;
        // An unknown child fails the whole package; it is not skipped.
        default: ok = false; break;
      }
      if (!ok) return false;
    }
    // Next also returns false on a malformed chunk, so the normal end has to be told apart here. A
    // package with fewer than two pools fails as well.
    return !walker.malformed() && pools == 2;
  }

 private:
  // Index of `type_id` relative to this chunk, or -1 when the chunk cannot
  // hold it.
  int TypeIndex(uint8_t type_id) const {
    // With type-id offset 2, type id 3 gives index 0, while ids 0 to 2 give -1.
    return type_id > p_->type_id_offset_ ? type_id - p_->type_id_offset_ - 1 : -1;
  }

  bool LoadTypeSpec(const uint8_t* chunk, const ResChunk_header& ch) {
    if (ch.headerSize < sizeof(ResTable_typeSpec)) return false;
    const auto* spec = reinterpret_cast<const ResTable_typeSpec*>(chunk);
    const int index = TypeIndex(spec->id);
    // At most 65536 entries, the range of a 16-bit entry id, and a 4-byte word for each must fit
    // in the chunk body.
    if (index < 0 || spec->entryCount > 0x10000 ||
        spec->entryCount > (ch.size - ch.headerSize) / 4) {
      return false;
    }
    // Types may arrive in any order, so the list can grow past unused slots, whose type_spec stays
    // null. The reference to the slot is taken after the resize, which may move the elements.
    if (p_->type_specs_.size() <= static_cast<size_t>(index)) p_->type_specs_.resize(index + 1);
    TypeSpec& slot = p_->type_specs_[index];
    if (slot.type_spec != nullptr) return false;  // a type is declared once
    slot.type_spec = spec;
    return true;
  }

  bool LoadType(const uint8_t* chunk, const ResChunk_header& ch) {
    if (ch.headerSize < sizeof(ResTable_type)) return false;
    const auto* type = reinterpret_cast<const ResTable_type*>(chunk);
    const int index = TypeIndex(type->id);
    // Its spec comes first.
    if (index < 0 || p_->GetTypeSpecByTypeIndex(index) == nullptr) return false;
    // Configurations are used in place as a full ResTable_config, so a shorter or longer one is
    // not accepted.
    if (type->config.size != sizeof(ResTable_config)) return false;
    const uint8_t flags = type->flags;
    // Sparse and 16-bit offsets are two different table forms; at most one may be set, and no
    // other bit.
    if ((flags & ~(ResTable_type::FLAG_SPARSE | ResTable_type::FLAG_OFFSET16)) != 0 ||
        flags == (ResTable_type::FLAG_SPARSE | ResTable_type::FLAG_OFFSET16)) {
      return false;
    }
    // Computed in 64 bits so that a large entry count cannot wrap. Entries may not begin before
    // the end of the offset table: a 16-bit table of 5 slots takes 10 bytes after the header.
    const uint64_t table_end =
        uint64_t{ch.headerSize} + uint64_t{type->entryCount} * OffsetSlotSize(flags);
    if (type->entriesStart % 4 != 0 || type->entriesStart < table_end ||
        type->entriesStart > ch.size) {
      return false;
    }
    const size_t keys = p_->keys_.size();
    const uint8_t* table = type->offsets();
    // Starting at -1 in a wider signed type lets index 0 pass as the first one.
    int64_t previous = -1;
    for (uint32_t slot = 0; slot < type->entryCount; ++slot) {
      uint32_t offset;
      if (flags & ResTable_type::FLAG_SPARSE) {
        const uint16_t idx = korvane::Load<uint16_t>(table + size_t{slot} * 4);
        if (idx <= previous) return false;  // strictly ascending for lookups
        previous = idx;
        offset = uint32_t{korvane::Load<uint16_t>(table + size_t{slot} * 4 + 2)} * 4;
      } else if (flags & ResTable_type::FLAG_OFFSET16) {
        const uint16_t v = korvane::Load<uint16_t>(table + size_t{slot} * 2);
        if (v == 0xFFFF) continue;
        offset = uint32_t{v} * 4;
      } else {
        offset = korvane::Load<uint32_t>(table + size_t{slot} * 4);
        if (offset == ResTable_type::NO_ENTRY) continue;
      }
      const ResTable_entry* entry = LoadedPackage::GetEntryFromOffset(type, offset);
      // Checks each present entry once at load time. A key beyond the pool fails the table, so
      // later code can use key() as a pool index.
      if (entry == nullptr || entry->key() >= keys) return false;
    }
    p_->type_specs_[index].type_entries.push_back(type);
    return true;
  }

  bool LoadOverlayable(ByteReader r) {
    OverlayableInfo info;
    uint32_t policies;
    // A policy takes at least 8 bytes, its flags and its count, so an impossible number is refused
    // before the loop.
    if (!r.String(&info.name) || !r.String(&info.actor) || !r.U32(&policies) ||
        !r.CanHold(policies, 8)) {
      return false;
    }
    // Sets refer to their overlayable by position, so the index is taken before the push.
    const auto info_index = static_cast<uint32_t>(p_->overlayable_infos_.size());
    p_->overlayable_infos_.push_back(std::move(info));
    for (uint32_t i = 0; i < policies; ++i) {
      OverlayableSet set;
      set.info_index = info_index;
      uint32_t count;
      if (!r.U32(&set.policy_flags) || !r.U32(&count) || !r.CanHold(count, 4)) return false;
      set.resids.resize(count);
      // These reads need no check of their own, since CanHold has shown that 4 bytes per id are
      // there.
      for (uint32_t& id : set.resids) r.U32(&id);
      // OverlayableSet::Contains uses a binary search.
      std::sort(set.resids.begin(), set.resids.end());
      p_->overlayable_sets_.push_back(std::move(set));
    }
    // Bytes left over mean that the counts and the chunk size disagree, which is an error here as
    // in the other side chunks.
    return r.ok() && r.left() == 0;
  }

  bool LoadStagedAliases(ByteReader r) {
    uint32_t count;
    if (!r.U32(&count) || !r.CanHold(count, 8)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      StagedAlias alias;
      r.U32(&alias.staged_resid);
      r.U32(&alias.finalized_resid);
      p_->staged_aliases_.push_back(alias);
    }
    return r.ok() && r.left() == 0;
  }

  bool LoadByName(ByteReader r) {
    uint32_t targets;
    // The smallest target is 8 bytes: the length word of an empty name and an entry count.
    if (!r.U32(&targets) || !r.CanHold(targets, 8)) return false;
    for (uint32_t t = 0; t < targets; ++t) {
      ByNameTarget target;
      uint32_t entries;
      if (!r.String(&target.name) || !r.U32(&entries) || !r.CanHold(entries, 8)) return false;
      target.entries.resize(entries);
      for (auto& entry : target.entries) {
        if (!r.U32(&entry.value) || !r.String(&entry.name)) return false;
      }
      p_->by_name_.push_back(std::move(target));
    }
    return r.left() == 0;
  }

  bool LoadDynamicRefs(ByteReader r) {
    uint32_t count;
    if (!r.U32(&count) || !r.CanHold(count, 8)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t id;
      DynamicPackageEntry entry;
      // The id is stored in a full word but must fit the 8 bits of a package id before it is
      // narrowed.
      if (!r.U32(&id) || id > 0xFF || !r.String(&entry.package_name)) return false;
      entry.package_id = static_cast<uint8_t>(id);
      p_->dynamic_.push_back(std::move(entry));
    }
    return r.left() == 0;
  }

  LoadedPackage* p_;
};

namespace {

// Reads the flag list and insists on strictly ascending indices. BndAssets::GetFlagStatus relies
// on this order for its binary search, and a repeated index fails like a falling one.
bool LoadFlags(ByteReader r, std::vector<FlagDefinition>* flags) {
  uint32_t count;
  if (!r.U32(&count) || !r.CanHold(count, 8)) return false;
  flags->reserve(count);
  int64_t previous = -1;
  for (uint32_t i = 0; i < count; ++i) {
    FlagDefinition flag;
    // Bag items hold 15-bit indices; unique and ascending.
    if (!r.U32(&flag.index) || flag.index > 0x7FFF || flag.index <= previous ||
        !r.String(&flag.name)) {
      return false;
    }
    previous = flag.index;
    flags->push_back(std::move(flag));
  }
  return r.left() == 0;
}

}  // namespace

std::unique_ptr<LoadedRtbl> LoadedRtbl::Load(const void* data, size_t size,
                                             const lazyfs::LazyFsFileMap* lazy_map) {
  // Chunk structures are read in place, so the buffer must start on a 4-byte boundary; chunk sizes
  // that are multiples of 4 then keep the later ones aligned.
  if (data == nullptr || reinterpret_cast<uintptr_t>(data) % 4 != 0) return nullptr;
  const auto* base = static_cast<const uint8_t*>(data);
  ResChunk_header root;
  if (!ReadChunkHeader(base, size, &root) || root.type != kChunkTable || root.headerSize < 12) {
    return nullptr;
  }
  const uint32_t declared_packages = korvane::Load<uint32_t>(base + 8);
  std::unique_ptr<LoadedRtbl> table(new LoadedRtbl());
  ChunkWalker walker(base + root.headerSize, base + root.size);
  const uint8_t* chunk;
  ResChunk_header ch;
  bool have_pool = false, have_flags = false;
  while (walker.Next(&chunk, &ch)) {
    switch (ch.type) {
      case kChunkStringPool:
        if (have_pool || table->strings_.setTo(chunk, ch.size) != kResNoError) return nullptr;
        have_pool = true;
        break;
      case kChunkFlags:
        if (have_flags || !LoadFlags(ByteReader(chunk + ch.headerSize, ch.size - ch.headerSize),
                                     &table->flags_)) {
          return nullptr;
        }
        have_flags = true;
        break;
      case kChunkPackage: {
        // Refuses a surplus package before parsing it; the check after the loop catches a
        // shortfall.
        if (table->packages_.size() >= declared_packages) return nullptr;
        std::unique_ptr<LoadedPackage> package(new LoadedPackage());
        if (!PackageLoader(package.get()).Load(chunk, ch)) return nullptr;
        for (TypeSpec& spec : package->type_specs_) spec.lazy_map = lazy_map;
        table->packages_.push_back(std::move(package));
        break;
      }
      default:
        return nullptr;
    }
  }
  // Accepts the table only if the walk ended cleanly, the value string pool was present and the
  // number of packages matches the header.
  if (walker.malformed() || !have_pool || table->packages_.size() != declared_packages) {
    return nullptr;
  }
  return table;
}

const LoadedPackage* LoadedRtbl::GetPackageById(uint8_t package_id) const {
  for (const auto& package : packages_) {
    if (package->GetPackageId() == package_id) return package.get();
  }
  return nullptr;
}

// Several package chunks can share an id and divide the types between them through their type-id
// offsets, so the id alone does not pick the chunk. With offsets 0 and 10, type 12 is looked for
// in the second chunk, at index 1.
const LoadedPackage* LoadedRtbl::GetPackageForType(uint8_t package_id, uint8_t type_id) const {
  if (type_id == 0) return nullptr;
  for (const auto& package : packages_) {
    if (package->GetPackageId() == package_id && package->HasTypeId(type_id)) {
      return package.get();
    }
  }
  return nullptr;
}

}  // namespace korvane
