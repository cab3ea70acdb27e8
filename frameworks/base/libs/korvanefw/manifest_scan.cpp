#include "rescache/manifest_scan.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "korvanefw/xml.h"

namespace korvane {
namespace {

constexpr char kManifestPath[] = "KorvaneManifest.xml";
// Strings libraries commonly read at start-up.
constexpr const char* kFixedStrings[] = {"korvanex_startup",
                                         "common_quorabel_marlo_services_unknown_issue"};

// The string value of `resid` in the first configuration (in stored order)
// that holds one.
std::optional<std::string> ReadStringValue(const BndAssets& package, uint32_t resid) {
  package.EnsureFullBndLoaded();
  const LoadedRtbl* table = package.GetLoadedRtbl();
  if (table == nullptr) return std::nullopt;
  const LoadedPackage* chunk = table->GetPackageForType(get_package_id(resid), get_type_id(resid));
  if (chunk == nullptr) return std::nullopt;
  const TypeSpec* spec =
      chunk->GetTypeSpecByTypeIndex(size_t{get_type_id(resid)} - chunk->GetTypeIdOffset() - 1);
  if (spec == nullptr) return std::nullopt;
  const ResStringPool& strings = *table->GetStringPool();
  for (const ResTable_type* type : spec->type_entries) {
    const ResTable_entry* entry = LoadedPackage::GetEntry(type, get_entry_id(resid));
    if (entry == nullptr || entry->is_complex()) continue;
    uint8_t data_type;
    uint32_t data;
    if (entry->is_compact()) {
      data_type = static_cast<uint8_t>(entry->flags() >> 8);
      data = entry->compact.data;
    } else {
      const auto* value = reinterpret_cast<const Res_value*>(
          reinterpret_cast<const uint8_t*>(entry) + entry->full.size);
      data_type = value->dataType;
      data = value->data;
    }
    if (data_type != Res_value::TYPE_STRING) continue;
    if (auto s = strings.string8At(data)) return std::string(*s);
    if (auto s = strings.string8ObjectAt(data)) return s;
  }
  return std::nullopt;
}

bool NamesXmlFile(const std::string& s) {
  return s.size() > 4 && s.compare(s.size() - 4, 4, ".xml") == 0;
}

class Scanner {
 public:
  Scanner(AssetManager2& am, const BndAssets& package, uint32_t max_depth)
      : am_(am), package_(package), max_depth_(max_depth) {}

  ManifestScanResult Run() {
    EnterXml(kManifestPath, 0, /*manifest=*/true);
    while (!files_.empty()) StepFile();
    package_.EnsureFullBndLoaded();
    const LoadedRtbl* table = package_.GetLoadedRtbl();
    if (table != nullptr && !table->GetPackages().empty()) {
      const std::string& name = table->GetPackages()[0]->GetPackageName();
      for (const char* fixed : kFixedStrings) {
        if (uint32_t id = am_.GetResourceId(fixed, "string", name)) {
          result_.linked_resources[id] = 0;
        }
      }
    }
    return std::move(result_);
  }

 private:
  // A compiled XML file being read; files opened from its references are
  // read to their end before it resumes, as a recursive walk would.
  struct File {
    std::unique_ptr<Asset> asset;
    ResXMLTree tree;
    uint32_t depth = 0;
    bool manifest = false;
    size_t next_attribute = 0;  // within the current start tag
  };

  void EnterXml(const std::string& path, uint32_t depth, bool manifest) {
    if (depth > max_depth_) return;
    if (!visited_.insert(path).second) return;
    auto file = std::make_unique<File>();
    file->asset = package_.Open(path, Asset::ACCESS_BUFFER);
    if (!file->asset ||
        file->tree.setTo(file->asset->getBuffer(true), file->asset->getLength()) != kResNoError) {
      return;
    }
    file->depth = depth;
    file->manifest = manifest;
    files_.push_back(std::move(file));
  }

  // Advances the innermost file up to its next reference (handling it) or
  // its end.
  void StepFile() {
    File& f = *files_.back();
    if (f.tree.getEventType() != ResXMLParser::START_TAG ||
        f.next_attribute >= f.tree.getAttributeCount()) {
      const auto event = f.tree.next();
      if (event == ResXMLParser::END_DOCUMENT || event == ResXMLParser::BAD_DOCUMENT) {
        files_.pop_back();  // closes the document and its asset
        return;
      }
      f.next_attribute = 0;
      if (event != ResXMLParser::START_TAG) return;
      if (f.manifest) CheckSplitOrOverlay(f.tree);
    }
    while (f.next_attribute < f.tree.getAttributeCount()) {
      Res_value value;
      const size_t i = f.next_attribute++;
      if (!f.tree.getAttributeValue(i, &value) || value.dataType != Res_value::TYPE_REFERENCE ||
          value.data == 0) {
        continue;
      }
      // May push a file; `f` stays valid (files are heap objects) and
      // resumes after it.
      HandleReference(value.data, f.depth);
      return;
    }
  }

  void CheckSplitOrOverlay(const ResXMLParser& p) {
    const auto name = p.getElementName();
    if (!name) return;
    if (*name == "overlay") {
      result_.split_or_overlay = true;
    } else if (*name == "manifest") {
      for (size_t i = 0; i < p.getAttributeCount(); ++i) {
        if (p.getAttributeName(i) == "split") result_.split_or_overlay = true;
      }
    }
  }

  void HandleReference(uint32_t resid, uint32_t depth) {
    // Remembered per id: a reference repeated across files costs one walk of
    // its type's configurations.
    auto [it, added] = string_values_.try_emplace(resid);
    if (added) it->second = ReadStringValue(package_, resid);
    const std::optional<std::string>& path = it->second;
    if (path && NamesXmlFile(*path)) {
      result_.linked_resources[resid] = depth;
      EnterXml(*path, depth + 1, /*manifest=*/false);
      return;
    }
    ResolveStyles(resid, depth);
  }

  // Records `resid` and, depth first, its bag's parent and referenced items.
  // Ids already recorded end a branch, which also ends cycles.
  void ResolveStyles(uint32_t resid, uint32_t depth) {
    std::vector<std::pair<uint32_t, uint32_t>>& stack = style_stack_;
    stack.assign(1, {resid, depth});
    while (!stack.empty()) {
      const auto [id, d] = stack.back();
      stack.pop_back();
      if (!result_.linked_resources.emplace(id, d).second) continue;
      const ResolvedBag* bag = am_.GetMapEntry(id);
      if (bag == nullptr) continue;
      // Pushed in reverse, so the parent comes off first, then the items in
      // order.
      for (auto it = bag->entries.rbegin(); it != bag->entries.rend(); ++it) {
        if (it->value.dataType == Res_value::TYPE_REFERENCE && it->value.data != 0) {
          stack.emplace_back(it->value.data, d + 1);
        }
      }
      if (bag->parent != 0) stack.emplace_back(bag->parent, d + 1);
    }
  }

  AssetManager2& am_;
  const BndAssets& package_;
  const uint32_t max_depth_;
  ManifestScanResult result_;
  std::unordered_set<std::string> visited_;
  std::vector<std::unique_ptr<File>> files_;
  std::vector<std::pair<uint32_t, uint32_t>> style_stack_;
  std::unordered_map<uint32_t, std::optional<std::string>> string_values_;
};

}  // namespace

ManifestScanResult ScanManifestForLinkedResources(AssetManager2& asset_manager,
                                                  const BndAssets& package, uint32_t max_depth) {
  return Scanner(asset_manager, package, max_depth).Run();
}

}  // namespace korvane
