// The resources of one package file: its files by path and its compiled
// resource table ("resources.rtbl"), loaded on first need.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvanefw/asset.h"
#include "korvanefw/feature_flags.h"
#include "korvanefw/loaded_rtbl.h"
#include "zipaccess/zip_archive.h"

namespace korvane {

inline constexpr char kResourcesTableName[] = "resources.rtbl";

// Where a package's files come from (its zip archive, in the platform).
class AssetsProvider {
 public:
  virtual ~AssetsProvider() = default;
  // The whole file `path` of the package, or null when it is absent or
  // cannot be read.
  virtual std::unique_ptr<Asset> Open(std::string_view path) const = 0;
};

class BndAssets {
 public:
  // Reader of the package cache's resource-table payload (resource_cache_view.h).
  class ResourceCacheView;

  // A package read from an open zip archive, which the assets close when
  // `own_archive` (also when the load fails). Null for a null archive.
  static std::shared_ptr<BndAssets> LoadFromHandle(ZipArchiveHandle archive, std::string path,
                                                   FeatureFlagResolver resolver,
                                                   uint32_t property_flags, bool own_archive);
  // Null without a provider. The table is not read until
  // EnsureFullBndLoaded.
  static std::shared_ptr<BndAssets> Load(std::unique_ptr<AssetsProvider> provider,
                                         std::string path, FeatureFlagResolver resolver,
                                         uint32_t property_flags);

  BndAssets(const BndAssets&) = delete;
  BndAssets& operator=(const BndAssets&) = delete;

  const std::string& GetPath() const { return path_; }
  uint32_t GetPropertyFlags() const { return property_flags_; }

  // Reads and checks the resource table once; safe to call from several
  // threads.
  void EnsureFullBndLoaded() const;
  // Null until EnsureFullBndLoaded, and when the package has no usable
  // table (absent or malformed).
  const LoadedRtbl* GetLoadedRtbl() const { return loaded_.get(); }
  // The table file whose word-aligned buffer the loaded table points into;
  // null when the package has none.
  const Asset* GetOrOpenResourcesAsset() const;

  // Asks the resolver for the status of every flag of the table. Without a
  // resolver no flag gets a status.
  void ResolveFlags();
  void ForEachFlag(const std::function<void(uint32_t index, std::string_view name)>& f) const;
  // The resolved status of flag `index`, or nothing when the table has no
  // such flag or it was never resolved.
  std::optional<FeatureFlagStatus> GetFlagStatus(uint32_t index) const;

  // Another file of the package; never the file system.
  std::unique_ptr<Asset> Open(std::string_view path, Asset::AccessMode mode) const;

 private:
  BndAssets() = default;

  std::unique_ptr<AssetsProvider> provider_;
  std::string path_;
  FeatureFlagResolver resolver_;
  uint32_t property_flags_ = 0;
  mutable std::once_flag load_once_;
  mutable std::unique_ptr<Asset> table_asset_;
  mutable std::unique_ptr<LoadedRtbl> loaded_;
  std::vector<std::pair<uint32_t, FeatureFlagStatus>> statuses_;  // ascending index
};

}  // namespace korvane
