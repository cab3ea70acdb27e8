// Reading a bag entry of a loaded table for the cache, with the feature-flag
// gate of flagged items.
#pragma once

#include <stdint.h>

#include <vector>

#include "korvanefw/bnd_assets.h"
#include "korvanefw/res_types.h"

namespace korvane {

struct ParsedBag {
  bool valid = false;
  uint32_t parent = 0;
  std::vector<ResTable_map> items;
};

// Reads `entry` into `bag`, with one mark per item in `marks` (1 for an item
// kept because of its feature flag). Items of a flagged bag are kept only
// when `readwrite_flags()` (asked once per such item) and their flag's status in `assets` shows them; a
// kept item replaces an earlier one of the same name, but an unflagged item
// never replaces a flagged one. False for a missing, plain, compact or
// oversized (more than 65535 items) entry.
bool ParseBagEntryGated(bool (*readwrite_flags)(), const BndAssets& assets,
                        const ResTable_entry* entry, std::vector<uint8_t>* marks, ParsedBag* bag);

// The gate of flagged bag items: the read-write flag
// korvane.content.res.bag_readwrite_flags.
bool BagReadWriteFlags();

// ParseBagEntryGated with that gate.
bool ParseBagEntry(const BndAssets& assets, const ResTable_entry* entry,
                   std::vector<uint8_t>* marks, ParsedBag* bag);

}  // namespace korvane
