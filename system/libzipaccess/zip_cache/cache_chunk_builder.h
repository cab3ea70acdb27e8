// Turns the checked, name-sorted entry list of one archive into the zip
// index payload: shared attribute profiles, page-sized name blocks with
// prefix-compressed names, a radix decision tree from names to blocks, and
// a placement that lines the blocks up with the pages of the cache file.
//
// Payload layout (little-endian; offsets from the payload start):
//   header        160 bytes
//   master index  12-byte tree nodes in pre-order, zero-padded to the index size
//   block data    the name blocks
//   [offset table one 32-bit central-directory record offset per entry in
//                 name order, padded to 8; only when an entry needs it]
//   [overflow     16-byte records: name-order index, 12-byte profile]
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "bnd_cache/chunk_handler.h"

namespace korvane::bndcache::zipcache {

inline constexpr size_t kHeaderSize = 160;
inline constexpr size_t kNodeSize = 12;
inline constexpr size_t kRecordSize = 24;
inline constexpr size_t kProfileSize = 12;
inline constexpr size_t kOverflowSize = 16;
inline constexpr size_t kBlockHeadSize = 16;
inline constexpr uint32_t kMaxBlockEntries = 127;
inline constexpr uint32_t kPage = 4096;
inline constexpr uint32_t kMaxInlineProfiles = 7;
inline constexpr uint16_t kNoPage = 0xFFFF;
inline constexpr uint8_t kNoSlot = 0x7F;
// The payload of the index starts at this offset of the cache file (the
// container's first payload when the file has one or two chunks).
inline constexpr uint32_t kPayloadFileOffset = 64;

// Extra classes of an entry.
enum ExtraClass : uint8_t {
  kNoExtra = 0,
  kOnlyDescribedFields = 1,  // marker and alignment fields the record describes
  kNotCompact = 2,           // attributes the record and profile cannot describe
  kOtherExtra = 3,           // the extra field holds other data
};

struct EntryInfo {
  std::string_view name;           // into the archive's copied directory
  uint8_t record[kRecordSize];     // complete but for the link field
  uint8_t profile[kProfileSize];
  uint32_t cd_offset;              // of the central record, from the directory start
  uint32_t cd_index;               // position in central-directory order
  uint8_t profile_slot;
  uint8_t extra_class;
};

struct Block {
  std::string_view key;  // a prefix of the first name
  uint32_t size;         // layout size while packing, padded size once placed
  uint32_t offset;       // within the block data
  uint32_t first;        // name-order index of the first entry
  uint32_t count;
  uint32_t suffix_total;
  uint8_t shared_prefix;
};

struct RadixBuilderNode {
  uint16_t key_length;
  uint8_t key[6];
  uint8_t branch_byte;
  uint8_t has_branch;
  uint32_t else_index;  // 0: none
  int32_t leaf_block;   // -1: none
};

struct Location {
  uint16_t page = kNoPage;
  uint8_t slot = kNoSlot;
  uint32_t profile_word_at = 0;  // payload offsets
  uint32_t record_at = 0;
};

struct ProfileFrequency {
  uint8_t profile[kProfileSize];
  uint32_t count;
};

// A pending step of the tree build: a subtree to build, or the else link
// of `node` to set before building blocks [lo, hi) at `depth`.
struct TreeFrame {
  uint32_t lo;
  uint32_t hi;
  uint32_t depth;
  uint32_t node;  // UINT32_MAX for a plain subtree
};

struct OverflowProfile {
  uint32_t index;
  uint8_t profile[kProfileSize];
};

class BNDCACHE_EXPORT CacheChunkBuilder {
 public:
  // The working storage of one build. Kept in a per-worker context, so
  // that its arrays keep their capacity from one package to the next.
  struct Scratch {
    std::vector<EntryInfo> entries;
    std::vector<Block> blocks;
    std::vector<RadixBuilderNode> nodes;
    std::vector<Location> locations;  // by central-directory index
    std::vector<std::array<uint8_t, kProfileSize>> inline_profiles;
    std::vector<OverflowProfile> overflow;
    std::vector<uint8_t> name_buffer;   // lent to the zip library's entry lookup
    std::vector<uint8_t> extra_buffer;
    // Working arrays of the profile dictionary and the tree builder.
    std::vector<ProfileFrequency> frequencies;
    std::vector<uint32_t> profile_ids;    // per entry, its distinct profile
    std::vector<uint32_t> profile_table;  // hash table of distinct profiles
    std::vector<uint32_t> profile_rank;   // per distinct profile, its rank by use
    std::vector<TreeFrame> stack;

    void Clear();
  };

  // What the header copies from the opened archive.
  struct ArchiveValues {
    bool flag;
    uint64_t values[3];
    uint16_t value16;
  };

  // Fills the inline and overflow profiles and each entry's profile slot.
  static void BuildProfileDictionary(Scratch& scratch);
  // Groups the name-sorted entries into blocks and sets the blocks' keys.
  static void PackEntriesIntoBlocks(const std::vector<EntryInfo>& entries,
                                    uint32_t first_block_target, std::vector<Block>& blocks);
  // Builds the decision nodes of all blocks, in pre-order, with an explicit
  // stack (a hostile archive must not exhaust a worker's stack).
  static void BuildRadixTree(const std::vector<Block>& blocks,
                             std::vector<RadixBuilderNode>& nodes, std::vector<TreeFrame>& stack);

  // Profiles, packing, tree, placement and serialization of the entries in
  // `scratch` (sorted, no duplicates). Returns false (payload left empty)
  // when a limit is hit or no placement is found; limits are logged.
  static bool Build(Scratch& scratch, const ArchiveValues& archive, std::string* payload);

  // Layout size of a block with `n` entries and `suffix_total` suffix bytes.
  static uint32_t LayoutSize(uint32_t n, uint32_t suffix_total);
};

}  // namespace korvane::bndcache::zipcache

// The one tag of the scratch slot, shared with the tests.
extern template struct korvane::bndcache::ChunkOperationContext::TypeTag<
    korvane::bndcache::zipcache::CacheChunkBuilder::Scratch>;
