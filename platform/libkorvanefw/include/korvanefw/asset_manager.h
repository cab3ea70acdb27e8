// Lookups across the packages an application sees: resource ids by name and
// bags (styles, arrays, plurals, attributes) by id.
#pragma once

#include <stdint.h>

#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvanefw/bnd_assets.h"

namespace korvane {

// A bag's own items (not merged with its parent's) in the default
// configuration, or the first configuration that defines it. Items whose
// feature flag is resolved to hide them are left out.
struct ResolvedBag {
  struct Entry {
    uint32_t key = 0;
    Res_value value{};
  };
  uint32_t parent = 0;
  std::vector<Entry> entries;
};

class AssetManager2 {
 public:
  AssetManager2() = default;
  AssetManager2(const AssetManager2&) = delete;
  AssetManager2& operator=(const AssetManager2&) = delete;

  // The packages to look in, in order; they must outlive the manager.
  bool SetBndAssets(std::span<const BndAssets* const> assets);

  // The id of "[package:][type/]entry", with the defaults for the omitted
  // parts (no package at all: the first package); 0 when absent.
  uint32_t GetResourceId(std::string_view name, std::string_view default_type = {},
                         std::string_view default_package = {}) const;

  // The bag of `resid`, or null when it is not a bag. Stays valid as long as
  // the manager and its packages.
  const ResolvedBag* GetMapEntry(uint32_t resid);

 private:
  std::vector<const BndAssets*> assets_;
  std::unordered_map<uint32_t, std::unique_ptr<ResolvedBag>> bags_;
};

}  // namespace korvane
