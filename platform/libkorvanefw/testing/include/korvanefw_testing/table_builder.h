// Writes compiled resource tables and compiled XML documents for tests,
// with every record kind the loader knows: simple, compact and bag entries
// (flagged 14-byte items included), all three entry offset encodings, UTF-8
// and UTF-16 pools, several package chunks, overlayables, staged aliases,
// by-name targets, dynamic references and flags.
//
//   TableBuilder table;
//   auto& pkg = table.AddPackage(0x7f, "com.example");
//   auto& str = pkg.AddType(3, "string", 2);
//   str.AddConfig(DefaultConfig())
//       .Simple(0, "app_name", Res_value::TYPE_STRING, table.String("Example"))
//       .Compact(1, "title", Res_value::TYPE_INT_DEC, 7);
//   std::string bytes = table.Build();
//
// The builder writes what it is told, so tests can also make tables the
// loader must refuse (FindChunks locates chunks to damage).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvanefw/asset.h"
#include "korvanefw/bnd_assets.h"
#include "korvanefw/res_types.h"

namespace korvane::restest {

// A string pool's bytes.
std::string BuildStringPool(const std::vector<std::string>& strings, bool utf8);

ResTable_config DefaultConfig();
ResTable_config LocaleConfig(const char* language, const char* region = "");
ResTable_config DensityConfig(uint16_t dpi);

enum class OffsetEncoding { kDense32, kOffset16, kSparse };

struct BagItem {
  uint32_t name = 0;
  uint8_t type = Res_value::TYPE_INT_DEC;
  uint32_t data = 0;
  uint16_t flag_reference = kNoFlagReference;  // written only in flagged bags
};
// A flag reference: bits 1-15 the flag index, bit 0 negation.
inline uint16_t FlagRef(uint16_t index, bool negated = false) {
  return static_cast<uint16_t>((index << 1) | (negated ? 1 : 0));
}

class ConfigBuilder {
 public:
  ConfigBuilder& Simple(uint16_t index, std::string key, uint8_t type, uint32_t data,
                        uint16_t flags = 0);
  ConfigBuilder& Compact(uint16_t index, std::string key, uint8_t type, uint32_t data,
                         uint16_t flags = 0);
  // A bag; `flagged` writes 14-byte items with their flag references.
  ConfigBuilder& Bag(uint16_t index, std::string key, uint32_t parent, std::vector<BagItem> items,
                     bool flagged = false, uint16_t flags = 0);

 private:
  friend class TypeBuilder;
  friend class PackageBuilder;
  enum class Kind { kSimple, kCompact, kBag };
  struct Entry {
    Kind kind;
    std::string key;
    uint16_t flags;
    uint8_t type;
    uint32_t data;
    uint32_t parent;
    std::vector<BagItem> items;
    bool flagged;
  };
  ResTable_config config_{};
  OffsetEncoding encoding_ = OffsetEncoding::kDense32;
  std::map<uint16_t, Entry> entries_;
};

class TypeBuilder {
 public:
  ConfigBuilder& AddConfig(const ResTable_config& config,
                           OffsetEncoding encoding = OffsetEncoding::kDense32);
  // Type-spec flags per entry index (entry_count of them).
  std::vector<uint32_t>& spec_flags() { return spec_flags_; }

 private:
  friend class PackageBuilder;
  uint8_t id_ = 0;
  std::string name_;
  std::vector<uint32_t> spec_flags_;
  std::deque<ConfigBuilder> configs_;
};

class PackageBuilder {
 public:
  struct Policy {
    uint32_t flags = 0;
    std::vector<uint32_t> resids;
  };
  struct ByNameEntry {
    uint32_t value = 0;
    std::string name;
  };

  TypeBuilder& AddType(uint8_t type_id, std::string name, uint32_t entry_count);
  PackageBuilder& AddOverlayable(std::string name, std::string actor, std::vector<Policy> policies);
  PackageBuilder& AddStagedAlias(uint32_t staged, uint32_t finalized);
  PackageBuilder& AddByNameTarget(std::string name, std::vector<ByNameEntry> entries);
  PackageBuilder& AddDynamicRef(std::string name, uint8_t id);
  PackageBuilder& SetUtf8Pools(bool utf8) {
    utf8_pools_ = utf8;
    return *this;
  }

 private:
  friend class TableBuilder;
  std::string Build() const;

  uint8_t id_ = 0;
  std::string name_;
  uint8_t type_id_offset_ = 0;
  bool utf8_pools_ = true;
  std::map<uint8_t, TypeBuilder> types_;
  std::string side_chunks_;
};

class TableBuilder {
 public:
  explicit TableBuilder(bool utf8_global_pool = true) : utf8_(utf8_global_pool) {}

  // The global pool index of `s`, added on first use.
  uint32_t String(std::string_view s);
  PackageBuilder& AddPackage(uint8_t id, std::string name, uint8_t type_id_offset = 0);
  TableBuilder& AddFlag(uint32_t index, std::string name);
  std::string Build() const;

 private:
  bool utf8_;
  std::vector<std::string> strings_;
  std::map<std::string, uint32_t, std::less<>> string_index_;
  std::deque<PackageBuilder> packages_;
  std::vector<std::pair<uint32_t, std::string>> flags_;
};

// Compiled XML. Attributes carry a typed value and, optionally, raw text.
struct XmlAttr {
  XmlAttr(std::string name, uint8_t type = Res_value::TYPE_STRING, uint32_t data = 0,
          std::string ns = {})
      : name(std::move(name)), type(type), data(data), ns(std::move(ns)) {}
  std::string name;
  uint8_t type = Res_value::TYPE_STRING;
  uint32_t data = 0;
  std::string ns;  // empty: none
};

class XmlBuilder {
 public:
  XmlBuilder& Start(std::string name, std::vector<XmlAttr> attrs = {});
  XmlBuilder& End();
  XmlBuilder& Text(std::string text);
  std::string Build(bool utf8 = true) const;

 private:
  struct Node {
    uint16_t type;
    std::string name;
    std::vector<XmlAttr> attrs;
  };
  std::vector<Node> nodes_;
  std::vector<std::string> open_;
};

// Offsets of every chunk of `type` in a table or XML document, depth first.
std::vector<size_t> FindChunks(std::string_view bytes, uint16_t type);

// A package whose files are held in memory.
class MemoryAssetsProvider : public AssetsProvider {
 public:
  explicit MemoryAssetsProvider(std::map<std::string, std::string> files)
      : files_(files.begin(), files.end()) {}
  std::unique_ptr<Asset> Open(std::string_view path) const override;

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

std::shared_ptr<BndAssets> MemoryBndAssets(std::map<std::string, std::string> files,
                                           FeatureFlagResolver resolver = {});

}  // namespace korvane::restest
