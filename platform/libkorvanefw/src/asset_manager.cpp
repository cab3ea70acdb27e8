/*
 * Looks up resources across a list of loaded tables: a textual name becomes a resource id, and an
 * id becomes a decoded bag of keys and values. SetBndAssets must run first, since both lookups
 * walk the list it stores, in order. Decoded bags are cached by id after their items have been
 * filtered by feature flags, so a cached bag reflects the flag statuses at the time it was
 * decoded.
 */
#include "korvanefw/asset_manager.h"

#include <string.h>

namespace korvane {
namespace {

// The low bit of a reference negates it and the rest is the flag index: 7 means flag 3, negated,
// so the item shows when flag 3 is Disabled and hides when it is Enabled. A flag with no status,
// or with neither of these two, keeps the item.
bool ItemVisible(const BndAssets& assets, uint16_t reference) {
  if (reference == kNoFlagReference) return true;
  const bool negated = (reference & 1) != 0;
  const auto status = assets.GetFlagStatus(reference >> 1);
  if (!status) return true;
  switch (*status) {
    case FeatureFlagStatus::Enabled: return !negated;
    case FeatureFlagStatus::Disabled: return negated;
    default: return true;
  }
}

}  // namespace

bool AssetManager2::SetBndAssets(std::span<const BndAssets* const> assets) {
  assets_.assign(assets.begin(), assets.end());
  // Bags were decoded from the previous list. Clearing them also ends the life of the pointers
  // that GetMapEntry has handed out.
  bags_.clear();
  for (const BndAssets* a : assets_) {
    if (a == nullptr) return false;
    a->EnsureFullBndLoaded();
  }
  return true;
}

uint32_t AssetManager2::GetResourceId(std::string_view name, std::string_view default_type,
                                      std::string_view default_package) const {
  std::string_view package = default_package;
  std::string_view type = default_type;
  // A prefix in the name overrides the defaults: "a:string/title" gives package "a", type "string"
  // and name "title".
  if (auto colon = name.find(':'); colon != std::string_view::npos) {
    package = name.substr(0, colon);
    name.remove_prefix(colon + 1);
  }
  if (auto slash = name.find('/'); slash != std::string_view::npos) {
    type = name.substr(0, slash);
    name.remove_prefix(slash + 1);
  }
  if (type.empty() || name.empty()) return 0;
  for (const BndAssets* assets : assets_) {
    const LoadedRtbl* table = assets->GetLoadedRtbl();
    if (table == nullptr) continue;
    for (const auto& chunk : table->GetPackages()) {
      if (!package.empty() && chunk->GetPackageName() != package) continue;
      if (auto id = chunk->FindResourceId(type, name)) return *id;
      if (package.empty()) break;  // only the first package stands for "no package"
    }
    if (package.empty()) break;
  }
  return 0;
}

const ResolvedBag* AssetManager2::GetMapEntry(uint32_t resid) {
  if (auto it = bags_.find(resid); it != bags_.end()) return it->second.get();
  for (const BndAssets* assets : assets_) {
    const LoadedRtbl* table = assets->GetLoadedRtbl();
    if (table == nullptr) continue;
    const LoadedPackage* chunk = table->GetPackageForType(get_package_id(resid), get_type_id(resid));
    // The first table whose package holds the type decides; if the entry is missing there, the
    // result is null and later tables are not tried.
    if (chunk == nullptr) continue;
    const TypeSpec* spec = chunk->GetTypeSpecByTypeIndex(
        size_t{get_type_id(resid)} - chunk->GetTypeIdOffset() - 1);
    const ResTable_entry* chosen = nullptr;
    for (const ResTable_type* type : spec->type_entries) {
      const ResTable_entry* entry = LoadedPackage::GetEntry(type, get_entry_id(resid));
      if (entry == nullptr) continue;
      // The default configuration wins; without one, the first type chunk that has the entry does.
      if (chosen == nullptr || type->config.isDefault()) chosen = entry;
      if (type->config.isDefault()) break;
    }
    if (chosen == nullptr || !chosen->is_complex()) return nullptr;
    const auto* map = reinterpret_cast<const ResTable_map_entry*>(chosen);
    const bool flagged = (map->flags & ResTable_entry::FLAG_FLAGGED_ITEMS) != 0;
    const size_t item_size = flagged ? kFlaggedMapSize : sizeof(ResTable_map);
    const auto* items = reinterpret_cast<const uint8_t*>(map) + map->size;
    auto bag = std::make_unique<ResolvedBag>();
    bag->parent = map->parent;
    bag->entries.reserve(map->count);
    for (uint32_t i = 0; i < map->count; ++i) {
      const uint8_t* item = items + size_t{i} * item_size;
      uint16_t reference = kNoFlagReference;
      // A flagged item carries its 16-bit flag reference right after the plain map item.
      if (flagged) memcpy(&reference, item + sizeof(ResTable_map), 2);
      if (!ItemVisible(*assets, reference)) continue;
      ResolvedBag::Entry entry;
      memcpy(&entry.key, item, 4);
      memcpy(&entry.value, item + 4, sizeof(Res_value));
      bag->entries.push_back(entry);
    }
    return bags_.emplace(resid, std::move(bag)).first->second.get();
  }
  return nullptr;
}

}  // namespace korvane
