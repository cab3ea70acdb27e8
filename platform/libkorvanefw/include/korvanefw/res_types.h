// The raw records of compiled resource tables and compiled XML documents.
//
// Every record here lies in the table buffer exactly as declared (little
// endian, 4-byte aligned starts inside a word-aligned buffer), because the
// resource cache writer reads them straight out of memory. The loaders
// (LoadedRtbl, ResXMLTree, ResStringPool) check every offset and size against
// its chunk before handing a pointer out, so holders of such a pointer may
// read the whole record without further checks.
//
// Container format: a sequence of chunks, each starting with ResChunk_header
// {type, header size, total size}; sizes are multiples of 4 and a chunk's
// children follow its header. See README.md for the chunk tree.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace korvane {

using ResStatus = int32_t;
inline constexpr ResStatus kResNoError = 0;
inline constexpr ResStatus kResNoMemory = -12;
inline constexpr ResStatus kResNoInit = -19;
inline constexpr ResStatus kResBadType = static_cast<ResStatus>(0x80000001u);

struct ResChunk_header {
  uint16_t type;
  uint16_t headerSize;  // bytes of this chunk's own header; children follow it
  uint32_t size;        // bytes of the whole chunk, header and children
};
static_assert(sizeof(ResChunk_header) == 8);

// Chunk type codes.
enum : uint16_t {
  kChunkStringPool = 0x4B01,
  kChunkTable = 0x4B02,
  kChunkXml = 0x4B03,
  kChunkXmlStartElement = 0x4B10,
  kChunkXmlEndElement = 0x4B11,
  kChunkXmlText = 0x4B12,
  kChunkPackage = 0x4B20,
  kChunkTypeSpec = 0x4B21,
  kChunkType = 0x4B22,
  kChunkOverlayable = 0x4B23,
  kChunkStagedAlias = 0x4B24,
  kChunkByName = 0x4B25,
  kChunkDynamicRefs = 0x4B26,
  kChunkFlags = 0x4B27,
};

// A typed value: resource references, strings (global pool index), integers.
struct Res_value {
  uint16_t size;  // 8
  uint8_t res0;   // 0
  uint8_t dataType;
  uint32_t data;

  enum : uint8_t {
    TYPE_NULL = 0x00,
    TYPE_REFERENCE = 0x01,
    TYPE_ATTRIBUTE = 0x02,
    TYPE_STRING = 0x03,
    TYPE_FLOAT = 0x04,
    TYPE_DIMENSION = 0x05,
    TYPE_FRACTION = 0x06,
    TYPE_DYNAMIC_REFERENCE = 0x07,
    TYPE_DYNAMIC_ATTRIBUTE = 0x08,
    TYPE_INT_DEC = 0x10,
    TYPE_INT_HEX = 0x11,
    TYPE_INT_BOOLEAN = 0x12,
    TYPE_INT_COLOR_ARGB8 = 0x1c,
    TYPE_INT_COLOR_RGB8 = 0x1d,
    TYPE_INT_COLOR_ARGB4 = 0x1e,
    TYPE_INT_COLOR_RGB4 = 0x1f,
  };
};
static_assert(sizeof(Res_value) == 8);

// One resource value in one configuration. Three shapes share the first
// word's flags field:
//  - normal simple entry: {size, flags, key}, then a Res_value at +size;
//  - bag (flags bit 0): ResTable_map_entry, then `count` items at +size, 12
//    bytes each (ResTable_map), or 14 bytes each when flags bit 5 is set
//    (the map followed by a u16 feature-flag reference);
//  - compact entry (flags bit 3): {u16 key, u16 flags with the value's data
//    type in the high byte, u32 data}, 8 bytes, never a bag.
struct ResTable_entry {
  enum : uint16_t {
    FLAG_COMPLEX = 0x0001,
    FLAG_PUBLIC = 0x0002,
    FLAG_COMPACT = 0x0008,
    FLAG_WEAK = 0x0010,
    FLAG_FLAGGED_ITEMS = 0x0020,
  };

  union {
    struct {
      uint16_t size;
      uint16_t flags;
      uint32_t key;
    } full;
    struct {
      uint16_t key;
      uint16_t flags;
      uint32_t data;
    } compact;
  };

  uint16_t flags() const { return full.flags; }
  bool is_compact() const { return (full.flags & FLAG_COMPACT) != 0; }
  bool is_complex() const { return (full.flags & FLAG_COMPLEX) != 0; }
  uint32_t key() const { return is_compact() ? compact.key : full.key; }
};
static_assert(sizeof(ResTable_entry) == 8);

struct ResTable_map_entry {
  uint16_t size;  // at least 16; items start at +size
  uint16_t flags;
  uint32_t key;
  uint32_t parent;  // resource id of the parent bag, 0 for none
  uint32_t count;   // number of items
};
static_assert(sizeof(ResTable_map_entry) == 16);

struct ResTable_map {
  uint32_t name;  // attribute resource id or one of the special names below
  Res_value value;

  enum : uint32_t {
    ATTR_TYPE = 0x01000000,
    ATTR_MIN = 0x01000001,
    ATTR_MAX = 0x01000002,
    ATTR_L10N = 0x01000003,
    ATTR_OTHER = 0x01000004,
    ATTR_ZERO = 0x01000005,
    ATTR_ONE = 0x01000006,
    ATTR_TWO = 0x01000007,
    ATTR_FEW = 0x01000008,
    ATTR_MANY = 0x01000009,
  };
};
static_assert(sizeof(ResTable_map) == 12);
inline constexpr size_t kFlaggedMapSize = 14;  // ResTable_map + u16 flag reference
inline constexpr uint16_t kNoFlagReference = 0xFFFF;

// A device configuration a type chunk's values apply to. 64 bytes; all zero
// but `size` is the default configuration. Unused bytes must be zero.
struct ResTable_config {
  uint32_t size;  // 64
  uint16_t mcc;
  uint16_t mnc;
  char language[4];  // ISO 639 code, NUL padded
  char region[4];    // ISO 3166-1 or UN M.49 code, NUL padded
  char script[4];    // ISO 15924 code
  char variant[8];   // BCP 47 variant
  uint16_t density;  // dpi, 0 = any
  uint16_t sdkVersion;
  uint16_t screenWidthDp;
  uint16_t screenHeightDp;
  uint16_t smallestScreenWidthDp;
  uint8_t orientation;
  uint8_t touchscreen;
  uint8_t keyboard;
  uint8_t navigation;
  uint8_t uiMode;
  uint8_t screenLayout;
  uint8_t colorMode;
  uint8_t grammaticalGender;
  uint8_t reserved[18];

  // A total order: 0 exactly when all 64 bytes are equal.
  int compare(const ResTable_config& o) const;
  bool isDefault() const;
};
static_assert(sizeof(ResTable_config) == 64);

// Type spec: {header, id, 0, 0, entryCount} then entryCount u32 type-spec flags.
struct ResTable_typeSpec {
  ResChunk_header header;  // headerSize 16
  uint8_t id;
  uint8_t res0;
  uint16_t res1;
  uint32_t entryCount;

  enum : uint32_t {
    SPEC_PUBLIC = 0x40000000u,
    SPEC_STAGED_API = 0x20000000u,
  };
  const uint32_t* flags() const {
    return reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint8_t*>(this) +
                                             header.headerSize);
  }
};
static_assert(sizeof(ResTable_typeSpec) == 16);

// Type chunk: the values of one type in one configuration. The entry offset
// table starts at +headerSize and depends on `flags`:
//  - FLAG_SPARSE: entryCount {u16 entry index, u16 offset / 4} pairs, indices
//    strictly ascending;
//  - FLAG_OFFSET16: entryCount u16 (offset / 4), 0xFFFF for absent;
//  - neither: entryCount u32 offsets, NO_ENTRY for absent.
// Offsets count from +entriesStart.
struct ResTable_type {
  ResChunk_header header;  // headerSize 84
  uint8_t id;
  uint8_t flags;
  uint16_t reserved;
  uint32_t entryCount;
  uint32_t entriesStart;
  ResTable_config config;

  enum : uint8_t { FLAG_SPARSE = 0x01, FLAG_OFFSET16 = 0x02 };
  static constexpr uint32_t NO_ENTRY = 0xFFFFFFFFu;

  const uint8_t* offsets() const {
    return reinterpret_cast<const uint8_t*>(this) + header.headerSize;
  }
  const uint8_t* entries() const { return reinterpret_cast<const uint8_t*>(this) + entriesStart; }
};
static_assert(sizeof(ResTable_type) == 84);

// Resource id: package id in the top byte, type id next (0 = no type), entry
// index in the low 16 bits.
inline constexpr uint8_t get_package_id(uint32_t resid) { return static_cast<uint8_t>(resid >> 24); }
inline constexpr uint8_t get_type_id(uint32_t resid) { return static_cast<uint8_t>(resid >> 16); }
inline constexpr uint16_t get_entry_id(uint32_t resid) { return static_cast<uint16_t>(resid); }
inline constexpr uint32_t make_resid(uint8_t package, uint8_t type, uint16_t entry) {
  return (uint32_t{package} << 24) | (uint32_t{type} << 16) | entry;
}

}  // namespace korvane
