#include "resource_entries.h"

#include <string.h>

#include <algorithm>

#include "lazyfs/lazyfs.h"

namespace korvane {
namespace {

struct SimpleValue {
  uint8_t type;
  uint32_t data;
};

SimpleValue ValueOf(const ResTable_entry* e) {
  if (e->is_compact()) return {static_cast<uint8_t>(e->flags() >> 8), e->compact.data};
  Res_value v;
  memcpy(&v, reinterpret_cast<const uint8_t*>(e) + e->full.size, sizeof(v));
  return {v.dataType, v.data};
}

uint16_t SparseIndex(const uint8_t* table, uint32_t slot) {
  uint16_t v;
  memcpy(&v, table + size_t{slot} * 4, 2);
  return v;
}

uint32_t SparseOffset(const uint8_t* table, uint32_t slot) {
  uint16_t quarter;
  memcpy(&quarter, table + size_t{slot} * 4 + 2, 2);
  return uint32_t{quarter} * 4;
}

// The first slot of a sparse table whose entry index is `entry_index` or
// more. `next` is where the last walk stopped: a walk in ascending order
// moves on from there, reading the table once front to back; a visit behind
// it searches the slots before it.
uint32_t SeekSparse(const ResTable_type* type, uint32_t entry_index, uint32_t next) {
  const uint8_t* table = type->offsets();
  uint32_t slot = next;
  if (slot > 0 && SparseIndex(table, slot - 1) >= entry_index) {
    uint32_t lo = 0;  // indices ascend
    while (lo < slot) {
      const uint32_t mid = lo + (slot - lo) / 2;
      if (SparseIndex(table, mid) < entry_index) {
        lo = mid + 1;
      } else {
        slot = mid;
      }
    }
  }
  while (slot < type->entryCount && SparseIndex(table, slot) < entry_index) ++slot;
  return slot;
}

// Calls `fn(entry index, offset)` for every entry index in [start, end) that
// `type`'s offset table lists, once each, in ascending order. `*next` keeps a
// sparse table's place for the next call.
template <typename Fn>
void ForEachOffset(const ResTable_type* type, uint32_t start, uint32_t end, uint32_t* next,
                   Fn&& fn) {
  const uint8_t* table = type->offsets();
  const uint32_t count = type->entryCount;
  if (type->flags & ResTable_type::FLAG_SPARSE) {
    uint32_t slot = SeekSparse(type, start, *next);
    // Indices that do not ascend (a table no loader checked) are passed over.
    for (uint32_t least = start; slot < count; ++slot) {
      const uint16_t e = SparseIndex(table, slot);
      if (e >= end) break;
      if (e < least) continue;
      fn(e, SparseOffset(table, slot));
      least = e + 1u;
    }
    *next = slot;
    return;
  }
  end = std::min(end, count);
  if (type->flags & ResTable_type::FLAG_OFFSET16) {
    for (uint32_t e = start; e < end; ++e) {
      uint16_t v;
      memcpy(&v, table + size_t{e} * 2, 2);
      if (v != 0xFFFF) fn(e, uint32_t{v} * 4);
    }
    return;
  }
  for (uint32_t e = start; e < end; ++e) {
    uint32_t v;
    memcpy(&v, table + size_t{e} * 4, 4);
    if (v != ResTable_type::NO_ENTRY) fn(e, v);
  }
}

// Whether the offset table of `type` can be read: on a lazily loaded table
// only the chunk header is known to have arrived.
bool OffsetTableReadable(const TypeSpec& spec, const ResTable_type* type) {
  if (spec.lazy_map == nullptr) return true;
  const size_t slot = (type->flags & ResTable_type::FLAG_OFFSET16) ? 2 : 4;
  return spec.lazy_map->Verify(type->offsets(), size_t{type->entryCount} * slot);
}

// Whether the type-spec flags of `entry_index` can be read. On a lazily loaded
// table a word outside the window known readable is verified together with
// the block after it, which then becomes the window, so a type costs one
// verification per block; when the block fails, the word alone may pass.
bool SpecFlagsReadable(const TypeSpec& spec, uint32_t entry_index, const uint8_t** window) {
  if (spec.lazy_map == nullptr || entry_index >= spec.entry_count()) return true;
  const auto* word = reinterpret_cast<const uint8_t*>(spec.type_spec->flags() + entry_index);
  if (*window != nullptr && word >= *window &&
      static_cast<size_t>(word - *window) + 4 <= TypeSpec::kLazyVerifiedWindow) {
    return true;
  }
  const auto* end = reinterpret_cast<const uint8_t*>(spec.type_spec->flags() + spec.entry_count());
  const size_t block = std::min<size_t>(TypeSpec::kLazyVerifiedWindow, static_cast<size_t>(end - word));
  if (spec.lazy_map->Verify(word, block)) {
    *window = word;
    return true;
  }
  return spec.lazy_map->Verify(word, 4);
}

}  // namespace

ConfigSetLayout& PrecomputedTypeSpec::GetOrBuildLayout(uint16_t primary) {
  for (ConfigSetLayout& layout : layouts) {
    if (layout.primary == primary) return layout;
  }
  ConfigSetLayout& layout = layouts.emplace_back();
  layout.primary = primary;
  layout.order.push_back(primary);
  for (uint16_t config : config_indices) {
    if (config == primary) {
      layout.position.push_back(0);
    } else {
      layout.position.push_back(static_cast<uint16_t>(layout.order.size()));
      layout.order.push_back(config);
    }
  }
  return layout;
}

const TypeSpec* ResourceEncoder::EnsurePrecomputedTypeSpec(const LoadedPackage& chunk,
                                                           size_t type_index, bool walk) {
  if (type_index < chunk.GetTypeIdOffset() || type_index - chunk.GetTypeIdOffset() >= 255) {
    return nullptr;
  }
  const TypeSpec* spec = chunk.GetTypeSpecByTypeIndex(type_index - chunk.GetTypeIdOffset());
  if (spec == nullptr) return nullptr;
  if (type_.spec == spec && (!walk || type_.walk)) return spec;
  type_.spec = spec;
  type_.walk = walk;
  type_.layouts.clear();
  type_.config_indices.clear();
  type_.readable.clear();
  type_.flags_window = reinterpret_cast<const uint8_t*>(spec->type_spec);
  for (size_t ordinal = 0; ordinal < spec->type_entries.size(); ++ordinal) {
    const ResTable_type* type = spec->type_entries[ordinal];
    type_.config_indices.push_back(pools_.GetOrAddConfig(type->config));
    if (OffsetTableReadable(*spec, type)) type_.readable.push_back(static_cast<uint16_t>(ordinal));
  }
  type_.cursor.assign(spec->type_entries.size(), 0);
  type_.block_start = type_.block_end = 0;
  // Room for every configuration of the type in the listing scratch.
  const size_t most = spec->type_entries.size() + 1;
  if (listed_configs_.size() < most) {
    values_.resize(most);
    types_.resize(most);
    listed_configs_.resize(most);
    listed_slots_.resize(most);
  }
  return spec;
}

void ResourceEncoder::FillBlock(const TypeSpec& spec, uint32_t start, uint32_t end) {
  const size_t stride = type_.readable.size();
  type_.block_start = start;
  type_.block_end = end;
  type_.block_counts.assign(end - start, 0);
  if (type_.block.size() < (end - start) * stride) type_.block.resize((end - start) * stride);
  PresentEntry* rows = type_.block.data();
  uint32_t* counts = type_.block_counts.data();
  for (const uint16_t ordinal : type_.readable) {
    const ResTable_type* type = spec.type_entries[ordinal];
    ForEachOffset(type, start, end, &type_.cursor[ordinal], [&](uint32_t e, uint32_t offset) {
      // An entry that does not resolve counts as absent.
      if (const ResTable_entry* entry = LoadedPackage::GetEntryFromOffset(type, offset)) {
        const uint32_t row = e - start;
        rows[row * stride + counts[row]++] = {ordinal, entry};
      }
    });
  }
}

bool ResourceEncoder::CollectPresent(const TypeSpec& spec, uint16_t entry_index) {
  if (!type_.walk) {
    looked_up_.clear();
    for (const uint16_t ordinal : type_.readable) {
      if (const ResTable_entry* e = LoadedPackage::GetEntry(spec.type_entries[ordinal], entry_index)) {
        looked_up_.push_back({ordinal, e});
      }
    }
    present_ = looked_up_;
    return !present_.empty();
  }
  const uint32_t count = spec.entry_count();
  if (entry_index >= count) return false;
  if (entry_index < type_.block_start || entry_index >= type_.block_end) {
    // A walk goes on with the next block, of about 4096 records; a visit
    // elsewhere gathers just its own entry.
    const bool walking_on = entry_index == type_.block_end || type_.block_start == type_.block_end;
    const size_t stride = std::max<size_t>(type_.readable.size(), 1);
    const size_t rows = walking_on ? std::clamp<size_t>(kBlockRecords / stride, 1, kBlockRows) : 1;
    FillBlock(spec, entry_index, static_cast<uint32_t>(std::min<size_t>(entry_index + rows, count)));
  }
  const uint32_t row = entry_index - type_.block_start;
  present_ = {type_.block.data() + row * type_.readable.size(), type_.block_counts[row]};
  return !present_.empty();
}

void ResourceEncoder::ProcessSingleResource(const BndAssets& assets, const LoadedRtbl& table,
                                            uint8_t package_id,
                                            bool single_chunk, uint8_t type_id,
                                            uint16_t entry_index, DedupPolicy policy) {
  const TypeSpec* spec = type_.spec;
  if (spec == nullptr || !CollectPresent(*spec, entry_index)) return;
  if (!SpecFlagsReadable(*spec, entry_index, &type_.flags_window)) return;
  uint32_t spec_flags = spec->GetFlagsForEntryIndex(entry_index);
  const uint32_t key = uint32_t{type_id} << 16 | entry_index;
  if (policy == DedupPolicy::kByKey && !processed_.Insert(key)) return;
  if (!single_chunk) {
    for (const auto& chunk : table.GetPackages()) {
      if (chunk->GetPackageId() != package_id || !chunk->HasTypeId(type_id)) continue;
      const TypeSpec& other = *chunk->GetTypeSpecByTypeIndex(type_id - chunk->GetTypeIdOffset() - 1);
      // Flags that cannot be read leave the record's flags unknown: no record.
      const uint8_t* window = &other == spec ? type_.flags_window
                                             : reinterpret_cast<const uint8_t*>(other.type_spec);
      if (!SpecFlagsReadable(other, entry_index, &window)) return;
      spec_flags |= other.GetFlagsForEntryIndex(entry_index);
    }
  }
  const ResTable_entry* first = present_[0].entry;
  const uint16_t primary = type_.config_indices[present_[0].ordinal];
  EntryRecord record{key, 0, spec_flags, primary, first->key(),
                     static_cast<uint32_t>(first->flags() & 0x3F) << 11};
  const uint32_t per_config_flags = spec_flags & ~kSpecFlagsNotPerConfig;
  ConfigSetLayout& layout = type_.GetOrBuildLayout(primary);
  StartListing(primary);
  if (first->is_complex()) {
    if (!EncodeBags(assets, &record, layout, per_config_flags)) return;
    Finish(&record, layout, per_config_flags, /*mixed=*/false);
    return;
  }
  SimpleValue v = ValueOf(first);
  if (!StorableType(v.type)) v = {Res_value::TYPE_NULL, 0};  // never another type
  record.value = v.data;
  record.bits |= v.type;
  // One pass over the other configurations: a value of another storable
  // type makes the types mixed. Without mixed types every storable value has
  // the primary's type, so "storable" is the whole test either way; the type
  // bytes are kept only when mixed.
  bool mixed = false;
  const uint16_t weak = first->flags() & ResTable_entry::FLAG_WEAK;
  for (size_t i = 1; i < present_.size(); ++i) {
    const ResTable_entry* e = present_[i].entry;
    if (e->is_complex()) {
      List(layout, present_[i].ordinal, false, 0, 0);
      continue;
    }
    const SimpleValue ev = ValueOf(e);
    const bool storable = StorableType(ev.type);
    mixed = mixed || (storable && ev.type != v.type);
    List(layout, present_[i].ordinal,
         storable && (e->flags() & ResTable_entry::FLAG_WEAK) == weak, ev.data, ev.type);
  }
  if (mixed) record.bits |= kRecordMixedTypes;
  Finish(&record, layout, per_config_flags, mixed);
}

void ResourceEncoder::StartListing(uint16_t primary) {
  listed_configs_[0] = primary;
  listed_slots_[0] = 0;
  listed_ = 1;
  sequential_ = true;
}

// Present entries come in type-chunk order, and so in layout order: each
// configuration's slot is the next value's number, its list position when
// every earlier one got its value. A chunk of the primary's configuration
// adds nothing, its place being the primary's.
void ResourceEncoder::List(const ConfigSetLayout& layout, uint16_t ordinal, bool usable,
                           uint32_t value, uint8_t type) {
  const uint16_t pos = layout.position[ordinal];
  if (pos == 0) return;
  const size_t n = listed_ - 1;  // values so far
  const bool take = usable && n < 0xFFFD;
  values_[n] = take ? value : 0;
  types_[n] = take ? type : 0;
  listed_configs_[listed_] = layout.order[pos];
  listed_slots_[listed_] = take ? static_cast<uint16_t>(listed_) : 0xFFFE;
  ++listed_;
  sequential_ = sequential_ && take;
}

// Steps shared by values and bags: a single record, or a configuration set
// and an overflow block of the other configurations' values.
void ResourceEncoder::Finish(EntryRecord* record, ConfigSetLayout& layout,
                             uint32_t per_config_flags, bool mixed) {
  if (present_.size() == 1) {
    if (per_config_flags != 0) {
      if (layout.single_flags != per_config_flags) {
        const uint32_t set = pools_.AddConfigSet(per_config_flags, {&layout.primary, 1}, {}, true);
        layout.single_overflow = pools_.AddOverflowBlock(set, {}, {}).first;
        layout.single_flags = per_config_flags;
      }
      record->bits |= kRecordMulti;  // mode 0
      record->config_or_overflow = layout.single_overflow;
    }
    records_.push_back(*record);
    return;
  }
  if (listed_ == 1 && per_config_flags == 0) {
    records_.push_back(*record);
    return;
  }
  const std::span<const uint16_t> configs(listed_configs_.data(), listed_);
  uint32_t set;
  if (sequential_ && listed_ == layout.order.size()) {
    if (layout.all_listed_flags != per_config_flags) {
      layout.all_listed_reference = pools_.AddConfigSet(per_config_flags, configs, {}, true);
      layout.all_listed_flags = per_config_flags;
    }
    set = layout.all_listed_reference;
  } else {
    set = pools_.AddConfigSet(per_config_flags, configs, {listed_slots_.data(), listed_},
                              sequential_);
  }
  const size_t values = listed_ - 1;
  const auto [offset, mode] = pools_.AddOverflowBlock(
      set, {values_.data(), values},
      mixed ? std::span<const uint8_t>(types_.data(), values) : std::span<const uint8_t>());
  record->bits |= kRecordMulti | static_cast<uint32_t>(mode) << 9;
  record->config_or_overflow = offset;
  records_.push_back(*record);
}

bool ResourceEncoder::EncodeBags(const BndAssets& assets, EntryRecord* record,
                                 const ConfigSetLayout& layout, uint32_t per_config_flags) {
  // Parse every configuration's bag; agree on one format and type class.
  if (bags_.size() < present_.size()) bags_.resize(present_.size());
  std::optional<BagFormat> format;
  std::optional<uint8_t> type_class;
  bool formats_agree = true, classes_agree = true, refs_and_strings = true;
  for (size_t i = 0; i < present_.size(); ++i) {
    ParsedBag& bag = bags_[i];
    if (!ParseBagEntryGated(readwrite_flags_, assets, present_[i].entry, &marks_, &bag)) continue;
    // An empty bag has no format of its own unless it has a parent.
    if (!bag.items.empty() || bag.parent != 0) {
      const BagFormat f = BagFormatOf(bag.parent, bag.items);
      formats_agree = formats_agree && (!format || *format == f);
      format = f;
    }
    if (!bag.items.empty()) {
      const uint8_t c = BagTypeClassOf(bag.items);
      classes_agree = classes_agree && (!type_class || *type_class == c);
      refs_and_strings = refs_and_strings && (c == 1 || c == 3);
      type_class = c;
    }
  }
  if (!bags_[0].valid) return false;
  BagFormat common = formats_agree ? format.value_or(BagFormat::kGeneric) : BagFormat::kGeneric;
  uint8_t common_class = classes_agree ? type_class.value_or(0) : (refs_and_strings ? 3 : 0);
  // A class the record cannot hold is stored as mixed (with type bytes),
  // never truncated into another type.
  if (!StorableType(common_class)) common_class = 0;
  if (common == BagFormat::kQuantity && common_class == 0) common = BagFormat::kGeneric;

  // A lone plain attribute: stored inline.
  const ParsedBag& only = bags_[0];
  const bool l10n_one = only.items.size() == 2 && only.items[1].name == ResTable_map::ATTR_L10N &&
                        only.items[1].value.dataType == Res_value::TYPE_INT_DEC &&
                        only.items[1].value.data == 1;
  if (present_.size() == 1 && per_config_flags == 0 && only.parent == 0 && !only.items.empty() &&
      only.items[0].name == ResTable_map::ATTR_TYPE && (only.items.size() == 1 || l10n_one)) {
    record->value = only.items[0].value.data;
    record->bits |= only.items[0].value.dataType | 1u << 18 | (l10n_one ? 1u << 17 : 0);
    records_.push_back(*record);
    return false;
  }
  // Every valid bag is stored, a bag of the primary's configuration too.
  record->value = StoreBag(bags_[0], common_class, common);
  for (size_t i = 1; i < present_.size(); ++i) {
    const bool valid = bags_[i].valid;
    List(layout, present_[i].ordinal, valid, valid ? StoreBag(bags_[i], common_class, common) : 0,
         0);
  }
  record->bits |= common_class;
  return true;
}

uint32_t ResourceEncoder::StoreBag(const ParsedBag& bag, uint8_t type_class, BagFormat format) {
  const auto [written, cls] = SerializeBagInto(bag.parent, bag.items, &bag_bytes_, type_class, format);
  (void)cls;
  const size_t start = bag_pool_.size();
  if (start + bag_bytes_.size() >= 0xFFFFFFFBull) {
    pools_.set_capacity_exceeded();
    return 0xFFFFFFFCu | static_cast<uint32_t>(written);
  }
  const uint32_t offset = bag_pool_.CommitOrRollback(bag_bytes_, static_cast<uint32_t>(start));
  return offset | static_cast<uint32_t>(written);
}

ResourceEncoder::ResourceEncoder(bool (*readwrite_flags)())
    : readwrite_flags_(readwrite_flags), bag_pool_(kBagReserveBytes, kBagBuckets) {}

void ResourceEncoder::Reset() {
  pools_.Reset();
  bag_pool_.Clear();
  records_.clear();
  processed_.Clear();
  // Forget the prepared type but keep its buffers for the next package.
  type_.spec = nullptr;
  type_.walk = false;
  type_.layouts.clear();
}

namespace {
// Keys differ mostly in their low 16 bits (the entry index) and the type id
// above them: mix both into the low bits the table uses.
size_t KeyHash(uint32_t key) {
  const uint32_t h = key * 0x9E3779B1u;
  return h ^ (h >> 15);
}
}  // namespace

bool KeySet::Insert(uint32_t key) {
  if (2 * (size_ + 1) > slots_.size()) Grow();
  const size_t mask = slots_.size() - 1;
  for (size_t i = KeyHash(key) & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.generation != generation_) {
      slot = Slot{key, generation_};
      ++size_;
      return true;
    }
    if (slot.key == key) return false;
  }
}

void KeySet::Grow() {
  std::vector<Slot> old(std::max<size_t>(64, slots_.size() * 2), Slot{0, 0});
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.generation != generation_) continue;
    size_t i = KeyHash(s.key) & mask;
    while (slots_[i].generation == generation_) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void KeySet::Clear() {
  size_ = 0;
  if (++generation_ == 0) {
    generation_ = 1;
    std::fill(slots_.begin(), slots_.end(), Slot{0, 0});
  }
}

}  // namespace korvane
