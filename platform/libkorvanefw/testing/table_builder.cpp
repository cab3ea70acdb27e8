/*
 * Turns builder calls into the bytes of a compiled table or XML document, and finds chunks in such
 * bytes. Types, entries and XML nodes are only recorded until Build lays them out, while
 * overlayables, aliases and similar side records become chunks as soon as they are added. A
 * table's Build writes the global pool and the flags, then has each package lay out its pools,
 * types and side chunks. Cross-references are pool positions, so an index from one TableBuilder
 * means nothing in another. Integers go out in host byte order.
 */
#include "korvanefw_testing/table_builder.h"

#include <string.h>

#include <algorithm>

#include <utils/Unicode.h>

#include "korvanefw/string_pool.h"
#include "korvanefw/xml.h"

namespace korvane::restest {
namespace {

void Put16(std::string* out, uint16_t v) { out->append(reinterpret_cast<const char*>(&v), 2); }
void Put32(std::string* out, uint32_t v) { out->append(reinterpret_cast<const char*>(&v), 4); }
// The outer remainder turns a full 4 into 0: size 5 gets 3 zero bytes, size 8 none. Padding counts
// from the start of this string, not of the final document.
void Pad4(std::string* out) { out->append((4 - out->size() % 4) % 4, '\0'); }
void PutString(std::string* out, std::string_view s) {
  Put32(out, static_cast<uint32_t>(s.size()));
  out->append(s);
  Pad4(out);
}

// A chunk with `header_extra` after the common header and `body` after that.
std::string Chunk(uint16_t type, const std::string& header_extra, const std::string& body) {
  std::string out;
  Put16(&out, type);
  // The header size leaves out the body, the total includes it. Nothing is padded here, so callers
  // pass parts whose lengths keep the next chunk aligned.
  Put16(&out, static_cast<uint16_t>(8 + header_extra.size()));
  Put32(&out, static_cast<uint32_t>(8 + header_extra.size() + body.size()));
  out += header_extra;
  out += body;
  return out;
}

}  // namespace

// Offsets count from the start of the string data, not of the chunk. The stored length leaves out
// the terminator and counts bytes in UTF-8 but 16-bit units in UTF-16. So the string ab takes 4 +
// 2 + 1 bytes, padded to 8, or 4 + 4 + 2, padded to 12.
std::string BuildStringPool(const std::vector<std::string>& strings, bool utf8) {
  std::string offsets, data;
  for (const std::string& s : strings) {
    Put32(&offsets, static_cast<uint32_t>(data.size()));
    if (utf8) {
      Put32(&data, static_cast<uint32_t>(s.size()));
      data += s;
      data.push_back('\0');
    } else {
      std::u16string u;
      unicode::Utf8ToUtf16(s, &u);
      Put32(&data, static_cast<uint32_t>(u.size()));
      data.append(reinterpret_cast<const char*>(u.data()), u.size() * 2);
      Put16(&data, 0);
    }
    Pad4(&data);
  }
  std::string header;
  Put32(&header, static_cast<uint32_t>(strings.size()));
  Put32(&header, utf8 ? uint32_t{ResStringPool_header::UTF8_FLAG} : 0u);
  Put32(&header, static_cast<uint32_t>(sizeof(ResStringPool_header) + offsets.size()));
  return Chunk(kChunkStringPool, header, offsets + data);
}

ResTable_config DefaultConfig() {
  ResTable_config c;
  // Clears any padding bytes too, because PackageBuilder::Build copies the whole struct into the
  // table byte for byte.
  memset(&c, 0, sizeof(c));
  c.size = sizeof(c);
  return c;
}

ResTable_config LocaleConfig(const char* language, const char* region) {
  ResTable_config c = DefaultConfig();
  memcpy(c.language, language, std::min(strlen(language), sizeof(c.language)));
  memcpy(c.region, region, std::min(strlen(region), sizeof(c.region)));
  return c;
}

ResTable_config DensityConfig(uint16_t dpi) {
  ResTable_config c = DefaultConfig();
  c.density = dpi;
  return c;
}

ConfigBuilder& ConfigBuilder::Simple(uint16_t index, std::string key, uint8_t type,
                                     uint32_t data, uint16_t flags) {
  // A second entry with the same index replaces the first, whatever its kind, and Build meets the
  // entries in ascending index order whatever the order of calls.
  entries_[index] = Entry{Kind::kSimple, std::move(key), flags, type, data, 0, {}, false};
  return *this;
}

ConfigBuilder& ConfigBuilder::Compact(uint16_t index, std::string key, uint8_t type,
                                      uint32_t data, uint16_t flags) {
  entries_[index] = Entry{Kind::kCompact, std::move(key), flags, type, data, 0, {}, false};
  return *this;
}

ConfigBuilder& ConfigBuilder::Bag(uint16_t index, std::string key, uint32_t parent,
                                  std::vector<BagItem> items, bool flagged, uint16_t flags) {
  entries_[index] =
      Entry{Kind::kBag, std::move(key), flags, 0, 0, parent, std::move(items), flagged};
  return *this;
}

ConfigBuilder& TypeBuilder::AddConfig(const ResTable_config& config, OffsetEncoding encoding) {
  // A deque leaves its elements in place when it grows at the end, so builders returned earlier
  // stay usable after further AddConfig calls.
  ConfigBuilder& c = configs_.emplace_back();
  c.config_ = config;
  c.encoding_ = encoding;
  return c;
}

TypeBuilder& PackageBuilder::AddType(uint8_t type_id, std::string name, uint32_t entry_count) {
  // Asking again for the same id returns the same type with its configurations kept, but renames
  // it and sets its flags back to entry_count zeros.
  TypeBuilder& t = types_[type_id];
  t.id_ = type_id;
  t.name_ = std::move(name);
  t.spec_flags_.assign(entry_count, 0);
  return t;
}

PackageBuilder& PackageBuilder::AddOverlayable(std::string name, std::string actor,
                                               std::vector<Policy> policies) {
  std::string body;
  PutString(&body, name);
  PutString(&body, actor);
  Put32(&body, static_cast<uint32_t>(policies.size()));
  for (const Policy& p : policies) {
    Put32(&body, p.flags);
    Put32(&body, static_cast<uint32_t>(p.resids.size()));
    for (uint32_t id : p.resids) Put32(&body, id);
  }
  // The chunk is finished here and queued; Build appends the queue after the type chunks, in the
  // order of the Add calls.
  side_chunks_ += Chunk(kChunkOverlayable, "", body);
  return *this;
}

PackageBuilder& PackageBuilder::AddStagedAlias(uint32_t staged, uint32_t finalized) {
  std::string body;
  Put32(&body, 1);
  Put32(&body, staged);
  Put32(&body, finalized);
  side_chunks_ += Chunk(kChunkStagedAlias, "", body);
  return *this;
}

PackageBuilder& PackageBuilder::AddByNameTarget(std::string name,
                                                std::vector<ByNameEntry> entries) {
  std::string body;
  Put32(&body, 1);
  PutString(&body, name);
  Put32(&body, static_cast<uint32_t>(entries.size()));
  for (const ByNameEntry& e : entries) {
    Put32(&body, e.value);
    PutString(&body, e.name);
  }
  side_chunks_ += Chunk(kChunkByName, "", body);
  return *this;
}

PackageBuilder& PackageBuilder::AddDynamicRef(std::string name, uint8_t id) {
  std::string body;
  Put32(&body, 1);
  Put32(&body, id);
  PutString(&body, name);
  side_chunks_ += Chunk(kChunkDynamicRefs, "", body);
  return *this;
}

std::string PackageBuilder::Build() const {
  // Type names by index relative to the offset; keys in first-use order.
  std::vector<std::string> type_names;
  std::vector<std::string> keys;
  std::map<std::string, uint32_t> key_index;
  for (const auto& [id, type] : types_) {
    // Type ids start one above the offset: id 3 with offset 0 is index 2, and names 0 and 1 stay
    // empty if those types were never added. Ids must therefore exceed the offset.
    const size_t index = id - type_id_offset_ - 1;
    if (type_names.size() <= index) type_names.resize(index + 1);
    type_names[index] = type.name_;
    for (const ConfigBuilder& c : type.configs_) {
      for (const auto& [e, entry] : c.entries_) {
        // One key pool serves the whole package, so equal keys in different types or
        // configurations share an index.
        if (key_index.emplace(entry.key, keys.size()).second) keys.push_back(entry.key);
      }
    }
  }
  std::string body = BuildStringPool(type_names, utf8_pools_) + BuildStringPool(keys, utf8_pools_);
  for (const auto& [id, type] : types_) {
    std::string spec_header;
    spec_header.push_back(static_cast<char>(id));
    spec_header.append(3, '\0');
    Put32(&spec_header, static_cast<uint32_t>(type.spec_flags_.size()));
    std::string flags;
    for (uint32_t f : type.spec_flags_) Put32(&flags, f);
    body += Chunk(kChunkTypeSpec, spec_header, flags);

    for (const ConfigBuilder& c : type.configs_) {
      std::string entries;
      std::vector<std::pair<uint16_t, uint32_t>> offsets;
      for (const auto& [e, entry] : c.entries_) {
        // Taken before the entry is written, so it is the entry's start within the entries block.
        // Each kind ends on a multiple of 4 (8 bytes compact, 16 simple, bags padded), which the
        // short encodings rely on when they store off / 4.
        offsets.emplace_back(e, static_cast<uint32_t>(entries.size()));
        const uint32_t key = key_index.at(entry.key);
        switch (entry.kind) {
          case ConfigBuilder::Kind::kCompact:
            // A compact entry has no separate value record: its type sits in the high byte of the
            // flags word. The key index must fit in 16 bits and the caller's flags in the low
            // byte, or they would mix with the type.
            Put16(&entries, static_cast<uint16_t>(key));
            Put16(&entries, static_cast<uint16_t>((entry.flags | ResTable_entry::FLAG_COMPACT) |
                                                  (entry.type << 8)));
            Put32(&entries, entry.data);
            break;
          case ConfigBuilder::Kind::kSimple:
            Put16(&entries, 8);
            Put16(&entries, entry.flags);
            Put32(&entries, key);
            Put16(&entries, 8);
            entries.push_back('\0');
            entries.push_back(static_cast<char>(entry.type));
            Put32(&entries, entry.data);
            break;
          case ConfigBuilder::Kind::kBag: {
            uint16_t flags = entry.flags | ResTable_entry::FLAG_COMPLEX;
            if (entry.flagged) flags |= ResTable_entry::FLAG_FLAGGED_ITEMS;
            Put16(&entries, 16);
            Put16(&entries, flags);
            Put32(&entries, key);
            Put32(&entries, entry.parent);
            Put32(&entries, static_cast<uint32_t>(entry.items.size()));
            for (const BagItem& item : entry.items) {
              Put32(&entries, item.name);
              Put16(&entries, 8);
              entries.push_back('\0');
              entries.push_back(static_cast<char>(item.type));
              Put32(&entries, item.data);
              if (entry.flagged) Put16(&entries, item.flag_reference);
            }
            // Flagged items are 14 bytes, so a bag with one takes 16 + 14 = 30 bytes, padded to
            // 32; without this the next entry's offset would not divide by 4.
            Pad4(&entries);
            break;
          }
        }
      }
      std::string table;
      uint8_t flags = 0;
      uint32_t count = 0;
      switch (c.encoding_) {
        case OffsetEncoding::kSparse:
          flags = ResTable_type::FLAG_SPARSE;
          for (auto [e, off] : offsets) {
            // Only present entries are listed, in ascending index order because the map is sorted.
            // Here count is the number of pairs, not the last index plus one.
            Put16(&table, e);
            Put16(&table, static_cast<uint16_t>(off / 4));
          }
          count = static_cast<uint32_t>(offsets.size());
          break;
        case OffsetEncoding::kOffset16:
        case OffsetEncoding::kDense32: {
          const bool narrow = c.encoding_ == OffsetEncoding::kOffset16;
          flags = narrow ? ResTable_type::FLAG_OFFSET16 : 0;
          // The last offset has the highest index. Entries 0 and 3 give 4 slots, with 1 and 2 left
          // as NO_ENTRY; a configuration without entries gives none.
          count = offsets.empty() ? 0 : offsets.back().first + 1u;
          std::vector<uint32_t> slots(count, ResTable_type::NO_ENTRY);
          for (auto [e, off] : offsets) slots[e] = off;
          for (uint32_t off : slots) {
            if (narrow) {
              Put16(&table, off == ResTable_type::NO_ENTRY ? 0xFFFF : static_cast<uint16_t>(off / 4));
            } else {
              Put32(&table, off);
            }
          }
          // An odd number of 16-bit slots, say 3 in 6 bytes, needs 2 more so that the entries
          // start aligned. The padding is part of table.size(), so the entries' start written
          // below accounts for it.
          Pad4(&table);
          break;
        }
      }
      std::string header;
      header.push_back(static_cast<char>(id));
      header.push_back(static_cast<char>(flags));
      Put16(&header, 0);
      Put32(&header, count);
      Put32(&header, static_cast<uint32_t>(sizeof(ResTable_type) + table.size()));
      header.append(reinterpret_cast<const char*>(&c.config_), sizeof(ResTable_config));
      body += Chunk(kChunkType, header, table + entries);
    }
  }
  body += side_chunks_;
  std::string header;
  Put32(&header, id_);
  header.push_back(static_cast<char>(type_id_offset_));
  header.append(3, '\0');
  Put32(&header, static_cast<uint32_t>(name_.size()));
  header += name_;
  // The header's length varies with the name: com.example gives 4 + 4 + 4 + 11 = 23 bytes, padded
  // to 24. The pools behind it can be found only through the header size.
  Pad4(&header);
  return Chunk(kChunkPackage, header, body);
}

uint32_t TableBuilder::String(std::string_view s) {
  auto it = string_index_.find(s);
  if (it != string_index_.end()) return it->second;
  const auto index = static_cast<uint32_t>(strings_.size());
  strings_.emplace_back(s);
  string_index_.emplace(std::string(s), index);
  return index;
}

PackageBuilder& TableBuilder::AddPackage(uint8_t id, std::string name, uint8_t type_id_offset) {
  PackageBuilder& p = packages_.emplace_back();
  p.id_ = id;
  p.name_ = std::move(name);
  p.type_id_offset_ = type_id_offset;
  return p;
}

TableBuilder& TableBuilder::AddFlag(uint32_t index, std::string name) {
  flags_.emplace_back(index, std::move(name));
  return *this;
}

std::string TableBuilder::Build() const {
  std::string body = BuildStringPool(strings_, utf8_);
  if (!flags_.empty()) {
    std::string flags;
    Put32(&flags, static_cast<uint32_t>(flags_.size()));
    for (const auto& [index, name] : flags_) {
      Put32(&flags, index);
      PutString(&flags, name);
    }
    body += Chunk(kChunkFlags, "", flags);
  }
  for (const PackageBuilder& p : packages_) body += p.Build();
  std::string header;
  Put32(&header, static_cast<uint32_t>(packages_.size()));
  return Chunk(kChunkTable, header, body);
}

XmlBuilder& XmlBuilder::Start(std::string name, std::vector<XmlAttr> attrs) {
  open_.push_back(name);
  nodes_.push_back(Node{kChunkXmlStartElement, std::move(name), std::move(attrs)});
  return *this;
}

XmlBuilder& XmlBuilder::End() {
  // Call only while an element is open, since back() and pop_back() on an empty vector are
  // undefined.
  nodes_.push_back(Node{kChunkXmlEndElement, open_.back(), {}});
  open_.pop_back();
  return *this;
}

XmlBuilder& XmlBuilder::Text(std::string text) {
  nodes_.push_back(Node{kChunkXmlText, std::move(text), {}});
  return *this;
}

std::string XmlBuilder::Build(bool utf8) const {
  std::vector<std::string> strings;
  std::map<std::string, uint32_t> index;
  // Gives each distinct string one index in order of first use, so the pool can be built only
  // after the loop has seen every node. An element a with an attribute x yields a = 0 and x = 1.
  auto ref = [&](const std::string& s) {
    auto [it, added] = index.emplace(s, static_cast<uint32_t>(strings.size()));
    if (added) strings.push_back(s);
    return it->second;
  };
  std::string nodes;
  uint32_t line = 1;
  for (const Node& n : nodes_) {
    std::string header;
    Put32(&header, line++);
    std::string body;
    if (n.type == kChunkXmlText) {
      Put32(&body, ref(n.name));
      Put16(&body, 8);
      body.push_back('\0');
      body.push_back(static_cast<char>(Res_value::TYPE_NULL));
      Put32(&body, 0);
    } else {
      Put32(&body, kNoXmlString);
      Put32(&body, ref(n.name));
      if (n.type == kChunkXmlStartElement) {
        Put16(&body, static_cast<uint16_t>(n.attrs.size()));
        Put16(&body, sizeof(ResXMLTree_attribute));
        for (const XmlAttr& a : n.attrs) {
          Put32(&body, a.ns.empty() ? kNoXmlString : ref(a.ns));
          Put32(&body, ref(a.name));
          Put32(&body, kNoXmlString);
          Put16(&body, 8);
          body.push_back('\0');
          body.push_back(static_cast<char>(a.type));
          Put32(&body, a.data);
        }
      }
    }
    nodes += Chunk(n.type, header, body);
  }
  return Chunk(kChunkXml, "", BuildStringPool(strings, utf8) + nodes);
}

namespace {

void Walk(std::string_view bytes, size_t begin, size_t end, uint16_t type,
          std::vector<size_t>* out) {
  while (begin + 8 <= end) {
    ResChunk_header h;
    memcpy(&h, bytes.data() + begin, sizeof(h));
    // A chunk of size 0 would keep the loop in place forever, and one larger than the enclosing
    // range would lead outside it. A bad chunk ends the search at its own level only: offsets
    // already found stay, and the caller goes on after the parent chunk.
    if (h.size < 8 || h.size > end - begin || h.headerSize > h.size) return;
    if (h.type == type) out->push_back(begin);
    if (h.type == kChunkTable || h.type == kChunkPackage || h.type == kChunkXml) {
      Walk(bytes, begin + h.headerSize, begin + h.size, type, out);
    }
    begin += h.size;
  }
}

}  // namespace

std::vector<size_t> FindChunks(std::string_view bytes, uint16_t type) {
  std::vector<size_t> out;
  Walk(bytes, 0, bytes.size(), type, &out);
  return out;
}

std::unique_ptr<Asset> MemoryAssetsProvider::Open(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return nullptr;
  // Each call hands the asset a fresh copy of the bytes, so it does not share storage with files_.
  return std::make_unique<Asset>(std::vector<uint8_t>(it->second.begin(), it->second.end()));
}

std::shared_ptr<BndAssets> MemoryBndAssets(std::map<std::string, std::string> files,
                                           FeatureFlagResolver resolver) {
  return BndAssets::Load(std::make_unique<MemoryAssetsProvider>(std::move(files)), "/memory.bnd",
                         std::move(resolver), 0);
}

}  // namespace korvane::restest
