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

uint32_t ReadOffset(const ResTable_type* type, uint32_t slot, uint32_t* entry_index) {
  const uint8_t* table = type->offsets();
  if (type->flags & ResTable_type::FLAG_SPARSE) {
    uint16_t pair[2];
    memcpy(pair, table + size_t{slot} * 4, 4);
    *entry_index = pair[0];
    return uint32_t{pair[1]} * 4;
  }
  *entry_index = slot;
  if (type->flags & ResTable_type::FLAG_OFFSET16) {
    uint16_t v;
    memcpy(&v, table + size_t{slot} * 2, 2);
    return v == 0xFFFF ? ResTable_type::NO_ENTRY : uint32_t{v} * 4;
  }
  uint32_t v;
  memcpy(&v, table + size_t{slot} * 4, 4);
  return v;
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
  layout.slots.assign(layout.order.size(), -1);
  layout.slots[0] = 0;
  return layout;
}

const TypeSpec* ResourceEncoder::EnsurePrecomputedTypeSpec(const LoadedPackage& chunk,
                                                           size_t type_index, bool build_index) {
  if (type_index < chunk.GetTypeIdOffset() || type_index - chunk.GetTypeIdOffset() >= 255) {
    return nullptr;
  }
  const TypeSpec* spec = chunk.GetTypeSpecByTypeIndex(type_index - chunk.GetTypeIdOffset());
  if (spec == nullptr) return nullptr;
  if (type_.spec == spec && (!build_index || type_.index_built)) return spec;
  type_.spec = spec;
  type_.index_built = false;
  type_.layouts.clear();
  type_.config_indices.clear();
  type_.readable.clear();
  type_.flags_window = reinterpret_cast<const uint8_t*>(spec->type_spec);
  for (const ResTable_type* type : spec->type_entries) {
    type_.config_indices.push_back(pools_.GetOrAddConfig(type->config));
    type_.readable.push_back(OffsetTableReadable(*spec, type));
  }
  if (!build_index) return spec;
  // Counting sort of every present entry by entry index.
  const uint32_t count = spec->entry_count();
  type_.first.assign(size_t{count} + 1, 0);
  for (size_t ordinal = 0; ordinal < spec->type_entries.size(); ++ordinal) {
    if (!type_.readable[ordinal]) continue;
    const ResTable_type* type = spec->type_entries[ordinal];
    for (uint32_t slot = 0; slot < type->entryCount; ++slot) {
      uint32_t e;
      if (ReadOffset(type, slot, &e) != ResTable_type::NO_ENTRY && e < count) ++type_.first[e + 1];
    }
  }
  for (uint32_t e = 0; e < count; ++e) type_.first[e + 1] += type_.first[e];
  type_.present.assign(type_.first[count], PresentEntry{0, nullptr});
  std::vector<uint32_t> fill(type_.first.begin(), type_.first.end() - 1);
  for (size_t ordinal = 0; ordinal < spec->type_entries.size(); ++ordinal) {
    if (!type_.readable[ordinal]) continue;
    const ResTable_type* type = spec->type_entries[ordinal];
    for (uint32_t slot = 0; slot < type->entryCount; ++slot) {
      uint32_t e;
      const uint32_t offset = ReadOffset(type, slot, &e);
      if (offset == ResTable_type::NO_ENTRY || e >= count) continue;
      // An entry that does not resolve leaves its slot {0, none}: absent.
      type_.present[fill[e]++] = {static_cast<uint16_t>(ordinal),
                                  LoadedPackage::GetEntryFromOffset(type, offset)};
    }
  }
  type_.index_built = true;
  return spec;
}

void ResourceEncoder::ProcessSingleResource(const BndAssets& assets, const LoadedRtbl& table,
                                            uint8_t package_id,
                                            bool single_chunk, uint8_t type_id,
                                            uint16_t entry_index, DedupPolicy policy) {
  const TypeSpec* spec = type_.spec;
  if (spec == nullptr) return;
  present_.clear();
  if (type_.index_built) {
    if (entry_index >= spec->entry_count()) return;
    present_.assign(type_.present.begin() + type_.first[entry_index],
                    type_.present.begin() + type_.first[entry_index + 1]);
  } else {
    for (size_t ordinal = 0; ordinal < spec->type_entries.size(); ++ordinal) {
      if (!type_.readable[ordinal]) continue;
      if (const ResTable_entry* e = LoadedPackage::GetEntry(spec->type_entries[ordinal], entry_index)) {
        present_.push_back({static_cast<uint16_t>(ordinal), e});
      }
    }
  }
  if (present_.empty() || present_[0].entry == nullptr) return;
  if (!SpecFlagsReadable(*spec, entry_index, &type_.flags_window)) return;
  uint32_t spec_flags = spec->GetFlagsForEntryIndex(entry_index);
  const uint32_t key = uint32_t{type_id} << 16 | entry_index;
  if (policy == DedupPolicy::kByKey && !processed_.insert(key).second) return;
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
  candidates_.assign(present_.size(), Candidate{});
  if (first->is_complex()) {
    if (!EncodeBags(assets, &record, per_config_flags)) return;
    Finish(&record, layout, per_config_flags, /*mixed=*/false);
    return;
  }
  SimpleValue v = ValueOf(first);
  if (!StorableType(v.type)) v = {Res_value::TYPE_NULL, 0};  // never another type
  record.value = v.data;
  record.bits |= v.type;
  bool mixed = false;
  for (size_t i = 1; i < present_.size(); ++i) {
    const ResTable_entry* e = present_[i].entry;
    if (e == nullptr || e->is_complex()) continue;
    const uint8_t t = ValueOf(e).type;
    if (StorableType(t) && t != v.type) mixed = true;
  }
  for (size_t i = 1; i < present_.size(); ++i) {
    const ResTable_entry* e = present_[i].entry;
    if (e == nullptr || e->is_complex() ||
        (e->flags() & ResTable_entry::FLAG_WEAK) != (first->flags() & ResTable_entry::FLAG_WEAK)) {
      continue;
    }
    const SimpleValue ev = ValueOf(e);
    if (StorableType(ev.type) && (mixed || ev.type == v.type)) {
      candidates_[i] = Candidate{true, ev.data, ev.type};
    }
  }
  if (mixed) record.bits |= kRecordMixedTypes;
  Finish(&record, layout, per_config_flags, mixed);
}

// Steps shared by values and bags: a single record, or a configuration set
// and an overflow block of the other configurations' candidates.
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
  values_.clear();
  types_.clear();
  slots_ = layout.slots;
  for (size_t i = 1; i < present_.size(); ++i) {
    const uint16_t pos = layout.position[present_[i].ordinal];
    if (present_[i].entry == nullptr || slots_[pos] != -1) continue;
    const bool take = candidates_[i].usable && values_.size() + 1 <= 0xFFFD;
    values_.push_back(take ? candidates_[i].value : 0);
    if (mixed) types_.push_back(take ? candidates_[i].type : 0);
    slots_[pos] = take ? static_cast<int32_t>(values_.size()) : 0xFFFE;
  }
  listed_configs_.clear();
  listed_slots_.clear();
  bool sequential = true;
  for (size_t pos = 0; pos < slots_.size(); ++pos) {
    if (slots_[pos] == -1) continue;
    sequential = sequential && slots_[pos] == static_cast<int32_t>(listed_slots_.size());
    listed_configs_.push_back(layout.order[pos]);
    listed_slots_.push_back(static_cast<uint16_t>(slots_[pos]));
  }
  if (listed_configs_.size() == 1 && sequential && per_config_flags == 0) {
    records_.push_back(*record);
    return;
  }
  uint32_t set;
  if (sequential && listed_configs_.size() == layout.order.size()) {
    if (layout.all_listed_flags != per_config_flags) {
      layout.all_listed_reference = pools_.AddConfigSet(per_config_flags, listed_configs_, {}, true);
      layout.all_listed_flags = per_config_flags;
    }
    set = layout.all_listed_reference;
  } else {
    set = pools_.AddConfigSet(per_config_flags, listed_configs_, listed_slots_, sequential);
  }
  const auto [offset, mode] = pools_.AddOverflowBlock(set, values_, types_);
  record->bits |= kRecordMulti | static_cast<uint32_t>(mode) << 9;
  record->config_or_overflow = offset;
  records_.push_back(*record);
}

bool ResourceEncoder::EncodeBags(const BndAssets& assets, EntryRecord* record,
                                 uint32_t per_config_flags) {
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
  for (size_t i = 0; i < present_.size(); ++i) {
    if (!bags_[i].valid) continue;
    const uint32_t ref = StoreBag(bags_[i], common_class, common);
    if (i == 0) {
      record->value = ref;
    } else {
      candidates_[i] = Candidate{true, ref, 0};
    }
  }
  record->bits |= common_class;
  return true;
}

uint32_t ResourceEncoder::StoreBag(const ParsedBag& bag, uint8_t type_class, BagFormat format) {
  const auto [written, cls] = SerializeBagInto(bag.parent, bag.items, &bag_bytes_, type_class, format);
  (void)cls;
  std::vector<uint8_t>& pool = bag_pool_.data();
  if (pool.size() + bag_bytes_.size() >= 0xFFFFFFFBull) {
    pools_.set_capacity_exceeded();
    return 0xFFFFFFFCu | static_cast<uint32_t>(written);
  }
  const size_t start = pool.size();
  pool.insert(pool.end(), bag_bytes_.begin(), bag_bytes_.end());
  const uint32_t offset = bag_pool_.CommitOrRollback(start, static_cast<uint32_t>(start));
  return offset | static_cast<uint32_t>(written);
}

ResourceEncoder::ResourceEncoder(bool (*readwrite_flags)())
    : readwrite_flags_(readwrite_flags), bag_pool_(kBagReserveBytes, kBagBuckets) {}

void ResourceEncoder::Reset() {
  pools_.Reset();
  bag_pool_.Clear();
  records_.clear();
  processed_.clear();
  // Forget the prepared type but keep its buffers for the next package.
  type_.spec = nullptr;
  type_.index_built = false;
  type_.layouts.clear();
}

}  // namespace korvane
