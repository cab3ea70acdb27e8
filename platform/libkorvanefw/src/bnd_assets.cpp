/*
 * Serves files and the resource table of one package through an AssetsProvider, here one backed by
 * a zip archive. The table is opened and parsed on first need, not in Load. ResolveFlags then asks
 * the resolver for the status of the table's flags and keeps the answers sorted by index, which is
 * what GetFlagStatus searches.
 */
#include "korvanefw/bnd_assets.h"

#include <algorithm>
#include <unordered_map>

namespace korvane {
namespace {

// Package files are zip entries, extracted whole.
class ZipAssetsProvider : public AssetsProvider {
 public:
  ZipAssetsProvider(ZipArchiveHandle archive, bool own) : archive_(archive), own_(own) {}
  ~ZipAssetsProvider() override {
    // The archive is closed with the provider when ownership was passed in; otherwise the caller
    // keeps the handle open for as long as the provider is used.
    if (own_) CloseArchive(archive_);
  }

  std::unique_ptr<Asset> Open(std::string_view path) const override {
    ZipEntry64 entry;
    std::vector<uint8_t> bytes;
    // A missing entry and a failed extraction look the same to the caller: null.
    if (FindEntry(archive_, path, &entry) != kZipSuccess ||
        ExtractEntryToVector(archive_, entry, &bytes) != kZipSuccess) {
      return nullptr;
    }
    return std::make_unique<Asset>(std::move(bytes));
  }

 private:
  ZipArchiveHandle archive_;
  bool own_;
};

}  // namespace

std::shared_ptr<BndAssets> BndAssets::LoadFromHandle(ZipArchiveHandle archive, std::string path,
                                                     FeatureFlagResolver resolver,
                                                     uint32_t property_flags, bool own_archive) {
  if (archive == nullptr) return nullptr;
  return Load(std::make_unique<ZipAssetsProvider>(archive, own_archive), std::move(path),
              std::move(resolver), property_flags);
}

std::shared_ptr<BndAssets> BndAssets::Load(std::unique_ptr<AssetsProvider> provider,
                                           std::string path, FeatureFlagResolver resolver,
                                           uint32_t property_flags) {
  if (!provider) return nullptr;
  std::shared_ptr<BndAssets> assets(new BndAssets());
  assets->provider_ = std::move(provider);
  assets->path_ = std::move(path);
  assets->resolver_ = std::move(resolver);
  assets->property_flags_ = property_flags;
  return assets;
}

void BndAssets::EnsureFullBndLoaded() const {
  // Runs once even with concurrent callers, who wait for it to finish. The parsed table keeps
  // pointers into the asset's buffer, so table_asset_ has to live as long as loaded_. If parsing
  // fails the asset is dropped too, and GetOrOpenResourcesAsset then returns null.
  std::call_once(load_once_, [this] {
    table_asset_ = provider_->Open(kResourcesTableName);
    if (table_asset_) {
      loaded_ = LoadedRtbl::Load(table_asset_->getBuffer(true), table_asset_->getLength());
    }
    if (!loaded_) table_asset_.reset();
  });
}

const Asset* BndAssets::GetOrOpenResourcesAsset() const {
  EnsureFullBndLoaded();
  return table_asset_.get();
}

void BndAssets::ResolveFlags() {
  EnsureFullBndLoaded();
  statuses_.clear();
  // Without a table, a resolver or flags, the list stays empty and GetFlagStatus answers nullopt
  // for any index.
  if (!loaded_ || !resolver_ || loaded_->GetFlags().empty()) return;
  std::unordered_map<uint32_t, FeatureFlagProperties> flags;
  for (const FlagDefinition& flag : loaded_->GetFlags()) {
    // Flags start as Unresolved, so one that the resolver leaves alone keeps that status.
    flags.emplace(flag.index, FeatureFlagProperties{flag.name, FeatureFlagStatus::Unresolved});
  }
  resolver_(flags);
  // Walks the table's flags, not the map, because they ascend by index and the map has no order;
  // the binary search in GetFlagStatus depends on it.
  for (const FlagDefinition& flag : loaded_->GetFlags()) {
    auto it = flags.find(flag.index);
    if (it != flags.end()) statuses_.emplace_back(flag.index, it->second.status);
  }
}

void BndAssets::ForEachFlag(
    const std::function<void(uint32_t index, std::string_view name)>& f) const {
  if (!loaded_) return;
  for (const FlagDefinition& flag : loaded_->GetFlags()) f(flag.index, flag.name);
}

std::optional<FeatureFlagStatus> BndAssets::GetFlagStatus(uint32_t index) const {
  auto it = std::lower_bound(statuses_.begin(), statuses_.end(), index,
                             [](const auto& s, uint32_t i) { return s.first < i; });
  if (it == statuses_.end() || it->first != index) return std::nullopt;
  return it->second;
}

std::unique_ptr<Asset> BndAssets::Open(std::string_view path, Asset::AccessMode) const {
  return provider_->Open(path);
}

}  // namespace korvane
