/*
 * Serialises zip entries into one payload: a header, a radix tree over block keys,
 * prefix-compressed name blocks with their records, then an optional offset table and overflow
 * profiles. Build drives the work: it ranks the profiles, packs names into blocks and builds the
 * tree over the block keys, repeating the last two steps until the tree's size agrees with where
 * the first block starts. Only then does it write bytes. The steps share one Scratch, whose
 * entries must be filled beforehand in name order. Entries are also chained in central-directory
 * order through page and slot links.
 */
#include "cache_chunk_builder.h"

#include <string.h>

#include <algorithm>

#include "korvane-base/logging.h"

namespace korvane::bndcache::zipcache {
namespace {

constexpr uint32_t kFirstPayloadFileOffset = kPayloadFileOffset + kHeaderSize;  // 224
constexpr int kMaxAttempts = 6;
// Bytes withheld from block 0 on the first attempt, so that the tree can grow a little without
// another packing.
constexpr uint32_t kFirstAttemptSlack = 64;
// Past this offset within a page, block 0 moves to the next page instead of using the short
// remainder.
constexpr uint32_t kLatePageOffset = 3584;

uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

size_t CommonPrefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Whether [start, start + length) lies within one page.
bool WithinOnePage(uint64_t start, uint64_t length) {
  // The zero test keeps start + length - 1 from naming a byte before the range. With a page of
  // 4096, start 4000 and length 96 end at byte 4095 and fit; length 97 does not.
  return length == 0 || start / kPage == (start + length - 1) / kPage;
}

// These store in host byte order through memcpy, so `p` may be unaligned. The link step in Build
// patches the first byte of a stored word as its low byte, which holds on little-endian hosts.
void Put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
void Put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void Put64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

// FNV-1a over the profile bytes. The hash picks the probe start and nothing else, so changing it
// does not alter the payload.
uint32_t HashProfile(const uint8_t* p) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < kProfileSize; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

uint32_t NodeCountIndexSize(size_t nodes) {
  return static_cast<uint32_t>(AlignUp(kNodeSize * nodes, 16));
}

}  // namespace

void CacheChunkBuilder::Scratch::Clear() {
  entries.clear();
  blocks.clear();
  nodes.clear();
  locations.clear();
  inline_profiles.clear();
  overflow.clear();
  name_buffer.clear();
  extra_buffer.clear();
  frequencies.clear();
  profile_ids.clear();
  profile_table.clear();
  profile_rank.clear();
  stack.clear();
}

// Sums the 16-byte head plus n prefix lengths, rounded up to even, then n suffix ends and n
// profile words of 2 bytes each, the suffix bytes, and 24-byte records aligned to 8. For n = 1 and
// a 5-byte name: 18 + 4 + 5 = 27, aligned to 32, plus 24 gives 56. The offsets computed while
// writing blocks in Build must match this sum.
uint32_t CacheChunkBuilder::LayoutSize(uint32_t n, uint32_t suffix_total) {
  return static_cast<uint32_t>(AlignUp(((n + 17) & ~1u) + 4 * n + suffix_total, 8) + 24 * n);
}

// Numbers the distinct profiles through an open-addressing hash table, ranks them by use, and
// gives each entry the rank as its slot. Profiles ranked beyond the inline limit are copied per
// entry into the overflow list.
void CacheChunkBuilder::BuildProfileDictionary(Scratch& s) {
  const size_t n = s.entries.size();
  s.frequencies.clear();
  s.frequencies.reserve(8);
  s.profile_ids.resize(n);
  size_t table_size = 16;
  while (table_size < 2 * n) table_size *= 2;
  // The table has at least 2n slots, so it is at most half full and the linear probe below ends.
  // Its size is a power of two, which the mask relies on.
  s.profile_table.assign(table_size, 0);  // distinct id + 1; 0 is empty
  const size_t mask = table_size - 1;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* profile = s.entries[i].profile;
    size_t at = HashProfile(profile) & mask;
    for (;;) {
      const uint32_t slot = s.profile_table[at];
      if (slot == 0) {
        s.profile_table[at] = static_cast<uint32_t>(s.frequencies.size()) + 1;
        ProfileFrequency f;
        memcpy(f.profile, profile, kProfileSize);
        f.count = 1;
        s.profile_ids[i] = static_cast<uint32_t>(s.frequencies.size());
        s.frequencies.push_back(f);
        break;
      }
      if (memcmp(s.frequencies[slot - 1].profile, profile, kProfileSize) == 0) {
        s.profile_ids[i] = slot - 1;
        ++s.frequencies[slot - 1].count;
        break;
      }
      at = (at + 1) & mask;
    }
  }
  // Rank the distinct profiles by use, first appearance breaking ties.
  const size_t distinct = s.frequencies.size();
  s.stack.clear();
  // This only shrinks the table, since there are at most n distinct profiles. The hash contents
  // are dead from here on.
  s.profile_table.resize(distinct);  // reused as the ranking order
  for (uint32_t id = 0; id < distinct; ++id) s.profile_table[id] = id;
  std::stable_sort(s.profile_table.begin(), s.profile_table.end(), [&](uint32_t a, uint32_t b) {
    return s.frequencies[a].count > s.frequencies[b].count;
  });
  s.profile_rank.resize(distinct);
  // Inverts the order into id to rank. Use counts 2, 5, 5 give the order 1, 2, 0 and therefore
  // ranks 2, 0, 1.
  for (uint32_t rank = 0; rank < distinct; ++rank) s.profile_rank[s.profile_table[rank]] = rank;
  s.inline_profiles.clear();
  for (uint32_t rank = 0; rank < std::min<size_t>(distinct, kMaxInlineProfiles); ++rank) {
    std::array<uint8_t, kProfileSize> p;
    memcpy(p.data(), s.frequencies[s.profile_table[rank]].profile, kProfileSize);
    s.inline_profiles.push_back(p);
  }
  s.overflow.clear();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t rank = s.profile_rank[s.profile_ids[i]];
    if (rank < kMaxInlineProfiles) {
      s.entries[i].profile_slot = static_cast<uint8_t>(rank);
    } else {
      // This slot value marks an overflow entry. The list is filled in ascending entry index, and
      // that order is kept in the payload.
      s.entries[i].profile_slot = kMaxInlineProfiles;
      OverflowProfile o;
      o.index = static_cast<uint32_t>(i);
      memcpy(o.profile, s.entries[i].profile, kProfileSize);
      s.overflow.push_back(o);
    }
  }
}

// Greedy packing in name order: an entry joins the current block while the padded layout stays
// within the target. Block 0 has its own target because it shares a page with the header and tree.
void CacheChunkBuilder::PackEntriesIntoBlocks(const std::vector<EntryInfo>& entries,
                                              uint32_t first_block_target,
                                              std::vector<Block>& blocks) {
  blocks.clear();
  blocks.reserve(entries.size() / 91 + 2);
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string_view name = entries[i].name;
    if (!blocks.empty() && blocks.back().count < kMaxBlockEntries) {
      Block& b = blocks.back();
      const uint32_t target = blocks.size() == 1 ? first_block_target : kPage;
      const size_t p = CommonPrefix(name, entries[i - 1].name);
      // Prefix lengths are stored in one byte, hence the cap; the bytes of a longer common prefix
      // beyond 255 are repeated in the suffix.
      const uint32_t stored = static_cast<uint32_t>(std::min<size_t>(p, 255));
      const uint32_t suffix = b.suffix_total + static_cast<uint32_t>(name.size()) - stored;
      const uint32_t size = LayoutSize(b.count + 1, suffix);
      if (AlignUp(size, 16) <= target) {
        ++b.count;
        b.suffix_total = suffix;
        b.size = size;
        // Keeps the smallest prefix between neighbours, which in sorted order is common to all
        // names of the block.
        if (p < b.shared_prefix) b.shared_prefix = static_cast<uint8_t>(stored);
        continue;
      }
    }
    Block b;
    // The key is a view of the entry's name, so the name storage must outlive the blocks.
    b.key = name;
    // A block's first entry is not checked against the target, so one long name can make a block
    // larger than a page.
    b.size = LayoutSize(1, static_cast<uint32_t>(name.size()));
    b.offset = 0;
    b.first = static_cast<uint32_t>(i);
    b.count = 1;
    b.suffix_total = static_cast<uint32_t>(name.size());
    b.shared_prefix = 255;
    blocks.push_back(b);
  }
  // Each key becomes the shortest prefix of its block's first name that
  // sorts after the previous block's last name.
  for (size_t k = blocks.size(); k-- > 1;) {
    const Block& previous = blocks[k - 1];
    const std::string_view q = entries[previous.first + previous.count - 1].name;
    std::string_view& key = blocks[k].key;
    // If the previous block ends with "res/a.png" and this one starts with "res/b.png", 4 bytes
    // are common and the key becomes "res/b".
    if (q < key) key = key.substr(0, std::min(key.size(), CommonPrefix(q, key) + 1));
  }
  // Nothing precedes block 0, so one byte is enough: "res/a" becomes "r". An empty first name
  // leaves an empty key.
  if (!blocks.empty()) blocks[0].key = blocks[0].key.substr(0, std::min<size_t>(blocks[0].key.size(), 1));
}

// Walks ranges of blocks whose keys agree up to `depth`, using an explicit stack in place of
// recursion. The keys must be distinct and ascending. Keys "r", "res/b", "res/m" give node 0 "r"
// with leaf 0 and branch 'e', node 1 "s/" with branch 'b', node 2 with an empty key and leaf 1,
// and node 3 "m" with leaf 2 as the else of node 1.
void CacheChunkBuilder::BuildRadixTree(const std::vector<Block>& blocks,
                                       std::vector<RadixBuilderNode>& nodes,
                                       std::vector<TreeFrame>& stack) {
  nodes.clear();
  stack.clear();
  stack.push_back({0, static_cast<uint32_t>(blocks.size()), 0, UINT32_MAX});
  while (!stack.empty()) {
    TreeFrame f = stack.back();
    stack.pop_back();
    if (f.node != UINT32_MAX) {
      // The branch subtree of `node` is complete: its else subtree follows.
      nodes[f.node].else_index = static_cast<uint32_t>(nodes.size());
    }
    uint32_t lo = f.lo;
    const uint32_t hi = f.hi;
    uint32_t depth = f.depth;
    if (lo >= hi) continue;
    const std::string_view a = blocks[lo].key.substr(depth);
    const std::string_view b = blocks[hi - 1].key.substr(depth);
    // In sorted order, bytes common to the first and last key are common to the whole range.
    const size_t c = CommonPrefix(a, b);
    // A leaf's block number takes the space of key bytes 5 and 6 in the written node, so a key
    // that would end here with 5 or 6 bytes is split after 4. Longer keys cannot end in this node
    // and may use 6.
    const size_t max_key = a.size() < 7 && c == a.size() ? 4 : 6;
    const size_t key_length = std::min(max_key, c);
    RadixBuilderNode node = {};
    node.key_length = static_cast<uint16_t>(key_length);
    memcpy(node.key, a.data(), key_length);
    node.leaf_block = -1;
    const uint32_t index = static_cast<uint32_t>(nodes.size());
    depth += static_cast<uint32_t>(key_length);
    // At most one key ends at this depth, and it sorts first in the range.
    if (blocks[lo].key.size() == depth) node.leaf_block = static_cast<int32_t>(lo++);
    nodes.push_back(node);
    if (lo >= hi) continue;
    const uint8_t g = static_cast<uint8_t>(blocks[lo].key[depth]);
    uint32_t p = lo + 1;
    while (p < hi && static_cast<uint8_t>(blocks[p].key[depth]) == g) ++p;
    nodes[index].branch_byte = g;
    nodes[index].has_branch = 1;
    // The else subtree runs after the whole branch subtree: push it first.
    if (p < hi) stack.push_back({p, hi, depth, index});
    // Popped next, so the branch child is the node right after its parent; that is why only the
    // else child needs a stored index.
    stack.push_back({lo, p, depth + 1, UINT32_MAX});
  }
}

// Returns false if no layout settles or a size exceeds its field, and then leaves the payload
// empty. With no entries it writes just a header.
bool CacheChunkBuilder::Build(Scratch& s, const ArchiveValues& archive, std::string* payload) {
  payload->clear();
  const std::vector<EntryInfo>& entries = s.entries;
  const uint32_t n = static_cast<uint32_t>(entries.size());
  std::vector<Block>& blocks = s.blocks;
  std::vector<RadixBuilderNode>& nodes = s.nodes;

  uint32_t index_size = 0;
  uint32_t first_size = 0;  // padded size of block 0
  bool placed = n == 0;
  if (n == 0) {
    blocks.clear();
    nodes.clear();
    s.inline_profiles.clear();
    s.overflow.clear();
  } else {
    BuildProfileDictionary(s);
    PackEntriesIntoBlocks(entries, kPage, blocks);
    BuildRadixTree(blocks, nodes, s.stack);
    uint32_t w = NodeCountIndexSize(nodes.size());
    if (blocks.size() == 1) {
      const uint32_t t = static_cast<uint32_t>(AlignUp(blocks[0].size, 16));
      // A lone block may stay right behind the tree if it crosses no page boundary, or if it is
      // larger than a page and would cross one anyway.
      if (t > kPage || WithinOnePage(kFirstPayloadFileOffset + w, t)) {
        placed = true;
        index_size = w;
        first_size = t;
      }
    }
    // The tree's size decides where block 0 starts and how much room it has, yet the packing
    // decides the tree's size. Each round assumes size `w`, packs, and checks the assumption
    // against the resulting tree.
    for (int attempt = 1; !placed && attempt <= kMaxAttempts; ++attempt) {
      const uint32_t slack = attempt == 1 ? kFirstAttemptSlack : 0;
      // The smallest size block 0 can have, holding the first entry alone.
      const uint32_t o =
          static_cast<uint32_t>(AlignUp(LayoutSize(1, static_cast<uint32_t>(entries[0].name.size())), 16));
      uint64_t start = kFirstPayloadFileOffset + uint64_t{w};
      const uint32_t page_offset = static_cast<uint32_t>(start % kPage) & ~15u;
      const uint32_t room = kPage - page_offset;
      uint32_t budget, target;
      // Start on a fresh page on the last attempt, when little of this page is left, or when the
      // first entry fits a page but not the remaining room.
      if (attempt == kMaxAttempts || page_offset > kLatePageOffset || (o > room && o <= kPage)) {
        if (page_offset != 0) {
          w += room;  // zero padding after the nodes up to the next page
          start += room;
        }
        budget = target = kPage;
      } else if (page_offset == 0) {
        budget = target = kPage;
      } else {
        budget = room;
        // With room 3392 and slack 64 the target is 3328. The slack is dropped if it would not
        // leave more than the first entry needs.
        target = room > o + slack ? room - slack : room;
      }
      PackEntriesIntoBlocks(entries, target, blocks);
      BuildRadixTree(blocks, nodes, s.stack);
      const uint32_t w2 = NodeCountIndexSize(nodes.size());
      const uint32_t s0 = static_cast<uint32_t>(AlignUp(blocks[0].size, 16));
      if (w2 <= w) {
        placed = true;
        // The assumed size is kept even if the tree came out smaller, since the packing relied on
        // that start; the gap stays zero.
        index_size = w;
      } else {
        const uint32_t grown = w2 - w;
        // The tree outgrew the guess, but block 0 can slide back by the difference and still fit.
        // Reducing the budget by the same amount keeps its end in place: growth of 16 turns 3392
        // into 3376.
        if (blocks.size() >= 2 && s0 + grown <= budget) {
          placed = true;
          index_size = w2;
          budget -= grown;
        } else if (blocks.size() == 1 && WithinOnePage(start + grown, s0)) {
          placed = true;
          index_size = w2;
        } else {
          // Retry with the larger size, which moves the start of block 0 and so changes its room.
          w = w2;
          continue;
        }
      }
      // When other blocks follow and block 0 fits its budget, it is padded to the end of its page
      // so that block 1 starts on a page boundary.
      first_size = blocks.size() == 1 ? s0
                   : s0 <= budget     ? budget
                                      : static_cast<uint32_t>(AlignUp(s0, kPage));
    }
    if (!placed) return false;

    // Offsets and padded sizes.
    blocks[0].offset = 0;
    blocks[0].size = first_size;
    for (size_t k = 1; k < blocks.size(); ++k) {
      blocks[k].offset = blocks[k - 1].offset + blocks[k - 1].size;
      const uint32_t layout = blocks[k].size;
      if (k + 1 < blocks.size()) {
        // Whole pages let a block be addressed by page number; the last block has no successor and
        // is padded to 16 bytes only.
        blocks[k].size = layout > kPage ? static_cast<uint32_t>(AlignUp(layout, kPage)) : kPage;
      } else {
        blocks[k].size = static_cast<uint32_t>(AlignUp(layout, 16));
      }
    }

    // The header holds this size in 16 bits.
    if (index_size >= 65536) {
      LOG(ERROR) << "ZipCache: Master index size exceeds 16-bit limit (" << index_size << " bytes)";
      return false;
    }
    const Block& last = blocks.back();
    const uint64_t last_payload_offset = kHeaderSize + uint64_t{index_size} + last.offset;
    // Offsets ascend, so checking the last block covers the others. The first limit bounds the
    // 16-bit page number; 0xFFFFF0 is 0xFFFFF * 16, the largest offset a tree leaf can hold.
    if ((blocks.size() > 1 && last.offset - uint64_t{first_size} >= 0xFFFE000) ||
        last_payload_offset > 0xFFFFF0) {
      LOG(ERROR) << "ZipCache: Data block offset exceeds bitfield limit (" << last_payload_offset
                 << " bytes)";
      return false;
    }
  }

  // Sizes of the parts.
  uint64_t block_data = 0;
  for (const Block& b : blocks) block_data += b.size;
  // One entry of this class is enough to add the table, which then has a central-directory offset
  // for every entry.
  bool needs_table = false;
  for (const EntryInfo& e : entries) needs_table |= e.extra_class >= kNotCompact;
  const uint64_t blocks_at = kHeaderSize + uint64_t{index_size};
  const uint64_t table_at = blocks_at + block_data;
  const uint64_t table_size = needs_table ? AlignUp(4 * uint64_t{n}, 8) : 0;
  const uint64_t overflow_at = table_at + table_size;
  const uint64_t total = overflow_at + kOverflowSize * s.overflow.size();
  if (total > UINT32_MAX) return false;
  // The zero fill supplies all padding, so later steps write only real data.
  payload->assign(static_cast<size_t>(total), '\0');
  uint8_t* out = reinterpret_cast<uint8_t*>(payload->data());

  // Master index.
  for (size_t i = 0; i < nodes.size(); ++i) {
    const RadixBuilderNode& node = nodes[i];
    uint8_t* p = out + kHeaderSize + kNodeSize * i;
    memcpy(p, node.key, std::min<size_t>(node.key_length, 4));
    uint32_t word = 0;
    if (node.leaf_block >= 0) {
      // Leaf word: bits 0 to 19 hold the block's payload offset in 16-byte units (offset 4096 is
      // stored as 256), bit 20 marks the leaf, bit 21 a branch, and bits 24 to 31 the branch byte.
      word = static_cast<uint32_t>((blocks_at + blocks[node.leaf_block].offset) / 16) & 0xFFFFF;
      word |= 1u << 20;
      p[9] = blocks[node.leaf_block].count >= 2 ? blocks[node.leaf_block].shared_prefix : 255;
    } else {
      // Without a leaf, the low 16 bits are free for key bytes 5 and 6.
      if (node.key_length > 4) word |= node.key[4];
      if (node.key_length > 5) word |= uint32_t{node.key[5]} << 8;
    }
    if (node.has_branch) word |= (1u << 21) | (uint32_t{node.branch_byte} << 24);
    Put32(p + 4, word);
    p[8] = static_cast<uint8_t>(node.key_length);
    Put16(p + 10, static_cast<uint16_t>(node.else_index));
  }

  // Blocks.
  s.locations.assign(n, Location());
  for (const Block& b : blocks) {
    uint8_t* head = out + blocks_at + b.offset;
    // Page 0 is block 0, and later pages count from its padded end. If block 1 spans two pages, it
    // is page 1 and block 2 is page 3.
    const uint16_t page =
        b.offset == 0 ? 0 : static_cast<uint16_t>((b.offset - first_size) / kPage + 1);
    const std::string_view last_name = entries[b.first + b.count - 1].name;
    Put16(head, static_cast<uint16_t>(b.count));
    head[2] = b.count >= 2 ? b.shared_prefix : 0;
    // For "res/a", "res/c" and "res/f" the shared prefix is 4 and this byte is 'f'.
    head[3] = b.count >= 2 && last_name.size() > b.shared_prefix
                  ? static_cast<uint8_t>(last_name[b.shared_prefix])
                  : 0xFF;
    Put32(head + 4, b.size);
    Put32(head + 8, b.first);
    Put32(head + 12, b.suffix_total);
    const uint32_t ends_at = (b.count + 17) & ~1u;
    const uint32_t words_at = ends_at + 2 * b.count;
    uint32_t suffix_at = words_at + 2 * b.count;
    const uint32_t records_at =
        static_cast<uint32_t>(AlignUp(suffix_at + b.suffix_total, 8));
    uint32_t suffix_end = 0;
    for (uint32_t k = 0; k < b.count; ++k) {
      const EntryInfo& e = entries[b.first + k];
      // The first name is stored whole, so a block decodes without its predecessor. This must
      // mirror PackEntriesIntoBlocks, or the suffixes would not add up to suffix_total and the
      // records would be misplaced.
      const size_t prefix =
          k == 0 ? 0 : std::min<size_t>(255, CommonPrefix(e.name, entries[b.first + k - 1].name));
      head[kBlockHeadSize + k] = static_cast<uint8_t>(prefix);
      const std::string_view suffix = e.name.substr(prefix);
      memcpy(head + suffix_at + suffix_end, suffix.data(), suffix.size());
      suffix_end += static_cast<uint32_t>(suffix.size());
      // Ends are cumulative: suffixes of 9 and 5 bytes store 9 and 14.
      Put16(head + ends_at + 2 * k, static_cast<uint16_t>(suffix_end));
      // The profile slot starts at bit 9, the extra class takes bits 7 and 8, and the low 7 bits
      // are for the next entry's slot, filled in by the link step.
      const uint16_t word = static_cast<uint16_t>(e.profile_slot * 512 + e.extra_class * 128 + kNoSlot);
      Put16(head + words_at + 2 * k, word);
      memcpy(head + records_at + kRecordSize * k, e.record, kRecordSize);
      // Indexed by directory position so that the links can follow that order; cd_index must be a
      // distinct value below n.
      Location& loc = s.locations[e.cd_index];
      loc.page = page;
      loc.slot = static_cast<uint8_t>(k);
      loc.profile_word_at = static_cast<uint32_t>(blocks_at + b.offset + words_at + 2 * k);
      loc.record_at = static_cast<uint32_t>(blocks_at + b.offset + records_at + kRecordSize * k);
      if (needs_table) Put32(out + table_at + 4 * (b.first + k), e.cd_offset);
    }
  }
  for (size_t i = 0; i < s.overflow.size(); ++i) {
    uint8_t* p = out + overflow_at + kOverflowSize * i;
    Put32(p, s.overflow[i].index);
    memcpy(p + 4, s.overflow[i].profile, kProfileSize);
  }

  // Links in central-directory order.
  for (uint32_t i = 0; i + 1 < n; ++i) {
    const Location& here = s.locations[i];
    const Location& next = s.locations[i + 1];
    Put16(out + here.record_at + 13, next.page);
    // Bit 7 belongs to the extra class and is preserved: with class 1 and next slot 5 the byte
    // becomes 0x85.
    out[here.profile_word_at] = static_cast<uint8_t>((out[here.profile_word_at] & 0x80) | next.slot);
  }

  // Header.
  Put32(out + 0, n | (archive.flag ? 0x80000000u : 0));
  Put32(out + 4, static_cast<uint32_t>(blocks.size()));
  Put64(out + 8, archive.values[0]);
  Put64(out + 16, archive.values[1]);
  Put64(out + 24, archive.values[2]);
  Put32(out + 32, kHeaderSize);
  Put32(out + 36, static_cast<uint32_t>(blocks_at));
  Put32(out + 40, static_cast<uint32_t>(block_data));
  Put32(out + 44, needs_table ? static_cast<uint32_t>(table_at) : 0);
  // Head of the directory-order chain.
  Put16(out + 48, n > 0 ? s.locations[0].page : kNoPage);
  out[50] = n > 0 ? s.locations[0].slot : kNoSlot;
  out[51] = static_cast<uint8_t>(s.inline_profiles.size());
  Put16(out + 52, static_cast<uint16_t>(index_size));
  Put16(out + 54, static_cast<uint16_t>(nodes.size()));
  Put16(out + 56, archive.value16);
  for (size_t i = 0; i < s.inline_profiles.size(); ++i) {
    memcpy(out + 60 + kProfileSize * i, s.inline_profiles[i].data(), kProfileSize);
  }
  // Zero means no overflow list; it cannot be a real offset, as the header is there.
  Put32(out + 144, s.overflow.empty() ? 0 : static_cast<uint32_t>(overflow_at));
  Put32(out + 148, static_cast<uint32_t>(s.overflow.size()));
  return true;
}

}  // namespace korvane::bndcache::zipcache
