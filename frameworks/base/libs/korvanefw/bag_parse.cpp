/*
 * Reads one bag entry of a loaded table into a ParsedBag and a parallel vector of marks.
 * ParseBagEntry passes BagReadWriteFlags as the gate, and ParseBagEntryGated does the work with
 * whichever gate it is given. An unflagged bag is copied in one block, while a flagged one is
 * walked item by item and merged by name.
 */
#include "bag_parse.h"

#include <string.h>

#include <unordered_map>

#include "korvane_content_res.h"

namespace korvane {
namespace {

// Whether an item with flag reference `reference` stays.
bool FlagShowsItem(const BndAssets& assets, uint16_t reference) {
  // The low bit negates and the rest is the flag's index: reference 7 asks for flag 3, negated, so
  // an enabled flag 3 hides the item.
  const auto status = assets.GetFlagStatus(reference >> 1);
  if (!status) return false;
  const bool negated = (reference & 1) != 0;
  switch (*status) {
    case FeatureFlagStatus::Enabled: return !negated;
    case FeatureFlagStatus::Disabled: return negated;
    case FeatureFlagStatus::Undefined: return true;
    default: return false;
  }
}

}  // namespace

bool ParseBagEntryGated(bool (*readwrite_flags)(), const BndAssets& assets,
                        const ResTable_entry* entry, std::vector<uint8_t>* marks, ParsedBag* bag) {
  // Reset ahead of the checks, so a refused entry leaves an empty bag, not the previous call's
  // contents.
  bag->valid = false;
  bag->parent = 0;
  bag->items.clear();
  marks->clear();
  if (entry == nullptr || !entry->is_complex() || entry->is_compact()) return false;
  const auto* map = reinterpret_cast<const ResTable_map_entry*>(entry);
  if (map->count > 0xFFFF) return false;
  bag->parent = map->parent;
  const uint8_t* items = reinterpret_cast<const uint8_t*>(map) + map->size;
  if (!(map->flags & ResTable_entry::FLAG_FLAGGED_ITEMS)) {
    bag->items.resize(map->count);
    memcpy(bag->items.data(), items, size_t{map->count} * sizeof(ResTable_map));
    marks->assign(map->count, 0);
  } else {
    std::unordered_map<uint32_t, size_t> by_name;
    for (uint32_t i = 0; i < map->count; ++i) {
      // A flagged record is a ResTable_map followed by a 16-bit flag reference; memcpy reads both
      // at any alignment.
      const uint8_t* p = items + size_t{i} * kFlaggedMapSize;
      ResTable_map item;
      uint16_t reference;
      memcpy(&item, p, sizeof(item));
      memcpy(&reference, p + sizeof(item), 2);
      uint8_t mark = 0;
      if (reference != kNoFlagReference) {
        // A hidden item is dropped before the name lookup, so an earlier item of its name stays.
        if (!readwrite_flags() || !FlagShowsItem(assets, reference)) continue;
        mark = 1;
      }
      auto [it, added] = by_name.try_emplace(item.name, bag->items.size());
      if (added) {
        bag->items.push_back(item);
        marks->push_back(mark);
      } else if (mark == 1 || (*marks)[it->second] == 0) {
        // Overwriting in place keeps the indices held in by_name valid.
        bag->items[it->second] = item;
        (*marks)[it->second] = mark;
      }
    }
  }
  bag->valid = true;
  return true;
}

bool BagReadWriteFlags() { return korvane_content_res_bag_readwrite_flags(); }

bool ParseBagEntry(const BndAssets& assets, const ResTable_entry* entry,
                   std::vector<uint8_t>* marks, ParsedBag* bag) {
  return ParseBagEntryGated(BagReadWriteFlags, assets, entry, marks, bag);
}

}  // namespace korvane
