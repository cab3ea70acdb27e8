// Which resources a package's manifest reaches at start-up: the ids its
// compiled XML files reference, the XML files those ids name (followed
// down to a depth limit), the parents and referenced items of their bags,
// and two strings libraries commonly read at start-up.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "bnd_cache/bnd_cache.h"
#include "korvanefw/asset_manager.h"
#include "korvanefw/bnd_assets.h"

namespace korvane {

struct ManifestScanResult {
  // Resource id -> depth at which it was recorded (0: the manifest's own
  // references and the fixed strings).
  std::unordered_map<uint32_t, uint32_t> linked_resources;
  // The manifest declares a split or an overlay: the caller caches the whole
  // table instead.
  bool split_or_overlay = false;

  // The linked ids of `package_id`, ascending. The cache's pools fill in the
  // order resources are visited, so visiting in this order keeps the hash
  // map's iteration order out of the written bytes.
  std::vector<uint32_t> IdsOfPackage(uint8_t package_id) const {
    std::vector<uint32_t> ids;
    for (const auto& [id, depth] : linked_resources) {
      if (get_package_id(id) == package_id) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

// `asset_manager` must already hold `package`. XML files at depths 0 to
// `max_depth` are read. Never fails: unreadable files and unresolvable ids
// end their branch. Works without recursion, so neither long chains of bags
// nor deep file references can exhaust the caller's stack.
BNDCACHE_EXPORT ManifestScanResult ScanManifestForLinkedResources(AssetManager2& asset_manager,
                                                                  const BndAssets& package,
                                                                  uint32_t max_depth);

}  // namespace korvane
