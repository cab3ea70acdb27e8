// The zip index payload of the package cache, read back as an archive's
// entry lookup. The payload is decoded and checked in full before it is
// installed: its structure, its bounds, that it describes this archive, that
// its decision tree leads every listed name to the name's own block, and
// that every entry matches the central directory. This reader shares no
// code with the writer of the payload.

#include <string.h>

#include <algorithm>
#include <string>

#include "zip_archive_internal.h"
#include "zip_format.h"
#include "zipaccess/zip_archive.h"

using namespace zipaccess;

namespace {

// Turns a payload of bytes into a ZipCacheIndex and answers name lookups from it.
// InitializeCacheFromChunk compares the fixed header with the archive, unpacks the name blocks
// into entries, has DecodeNodes read the tree, sends each name through Lookup, then walks the
// central directory along the entries' links. The index reaches archive->cache as the last step,
// and FindEntryInCache dereferences that pointer untested, so a successful initialization has to
// come first. A lookup descends the tree to one block, searches it by halves and confirms the hit
// against the local header.
constexpr size_t kHeader = 160;
constexpr size_t kNode = 12;
constexpr size_t kRecord = 24;
constexpr size_t kProfile = 12;
constexpr uint32_t kPage = 4096;
// kNoPage and kNoSlot together end the chain of links. Neither can be a real position: page
// numbers are kept below 0xFFFF, and a block holds at most 127 names, in slots 0 to 126.
constexpr uint16_t kNoPage = 0xFFFF;
constexpr uint8_t kNoSlot = 0x7F;
constexpr size_t kMaxName = 4095;

// Set through RefuseCaches. While true, InitializeCacheFromChunk turns payloads away before
// reading them; an index that is already installed keeps answering.
bool cache_refused_for_testing = false;

bool AllZero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

size_t CommonPrefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

struct ZipCacheIndex {
  // Nodes are stored parent first: the child for branch_byte is the next node, and else_index
  // names a later node for greater bytes, 0 meaning there is none. leaf and branch are
  // independent, so a node can own a block and still lead on to others.
  struct Node {
    uint8_t key[6];
    uint8_t key_length;
    bool leaf;
    bool branch;
    uint8_t branch_byte;
    uint32_t else_index;
    uint32_t first_block;  // leaves before this node
    uint32_t end;          // one past the last node of this subtree
  };
  struct Block {
    uint32_t first;
    uint32_t count;
  };
  struct Entry {
    ZipEntry64 entry;
    // Set when the record's extra class is 2 or 3; the lookup then starts from cd_offset and
    // ignores the decoded fields.
    bool from_directory;  // the record cannot describe it: read the central record
    uint32_t cd_offset;
    // Not part of the payload: ParseCentralRecord fills it in during the directory walk, so it
    // holds the central record's own value.
    uint64_t local_offset;  // of the local header, checked at each lookup
    uint16_t page;
    uint8_t slot;
    uint16_t next_page;
    uint8_t next_slot;
  };

  std::vector<Node> nodes;
  std::vector<Block> blocks;
  std::string names;                // all names, back to back, in name order
  // Entry i spans from the end of entry i - 1 to its own end. For the names "a" and "bcd" the ends
  // are 1 and 4, and Name(1) is the 3 bytes from position 1.
  std::vector<uint32_t> name_ends;  // per entry
  std::vector<Entry> entries;

  std::string_view Name(size_t i) const {
    const uint32_t begin = i == 0 ? 0 : name_ends[i - 1];
    return std::string_view(names).substr(begin, name_ends[i] - begin);
  }

  // The last block whose key does not sort after `name`, or -1.
  int64_t Lookup(std::string_view name) const {
    // Take two blocks split at "m": node 0 has an empty key, is a leaf and branches on 'm'; node 1
    // is a leaf with an empty key. "a" stops at node 0 and gives block 0, "m2" moves to node 1 and
    // gives block 1, and "x" is past the branch byte with no else node, giving 0 + 2 - 1 = block
    // 1.
    if (nodes.empty()) return -1;
    size_t i = 0, depth = 0;
    for (;;) {
      const Node& node = nodes[i];
      const std::string_view rest = depth < name.size() ? name.substr(depth) : std::string_view();
      const std::string_view key(reinterpret_cast<const char*>(node.key), node.key_length);
      const int cmp = rest.substr(0, key.size()).compare(key);
      // The name sorts before this whole subtree, also when it ends inside the key, as "re" does
      // against "res". The answer is the block just before the subtree, which is -1 at the very
      // start.
      if (cmp < 0) return static_cast<int64_t>(node.first_block) - 1;
      // The name sorts after everything under this node, so the subtree's last block is the
      // answer.
      if (cmp > 0) return static_cast<int64_t>(node.first_block) + LeavesIn(i) - 1;
      depth += key.size();
      const int64_t here = node.leaf ? node.first_block : static_cast<int64_t>(node.first_block) - 1;
      if (!node.branch) return here;
      if (depth >= name.size()) return here;
      // The unsigned cast keeps this comparison in step with string_view, which orders char as
      // unsigned bytes: 0xC3 comes after 'z' in both.
      const uint8_t b = static_cast<uint8_t>(name[depth]);
      if (b < node.branch_byte) return here;
      if (b == node.branch_byte) {
        i = i + 1;
        depth += 1;
      } else if (node.else_index != 0) {
        // depth stays as it is, because the else node's key is matched from the very byte that was
        // just compared with branch_byte.
        i = node.else_index;
      } else {
        return static_cast<int64_t>(node.first_block) + LeavesIn(i) - 1;
      }
    }
  }

  // Counts the blocks under node i as the difference of two running counts: leaves before the node
  // that follows the subtree, less leaves before i. A subtree reaching the last node uses the
  // total number of blocks instead.
  int64_t LeavesIn(size_t i) const {
    const uint32_t end_first = nodes[i].end < nodes.size() ? nodes[nodes[i].end].first_block
                                                           : static_cast<uint32_t>(blocks.size());
    return static_cast<int64_t>(end_first) - nodes[i].first_block;
  }
};

namespace {

struct Decoder {
  ZipArchive* archive;
  const uint8_t* p;
  size_t size;
  ZipCacheIndex* index;

  bool Fail() const { return false; }

  // Reads the 12-byte nodes in storage order and pairs the n-th leaf with the n-th block, which is
  // why first_block is a running count. It needs the block offsets and shared prefixes, so the
  // blocks have to be decoded first, and it relies on the caller having checked that the node area
  // lies inside the payload.
  bool DecodeNodes(uint32_t node_count, uint32_t index_size, uint32_t blocks_at,
                   const std::vector<uint32_t>& block_offsets,
                   const std::vector<uint8_t>& shared_prefixes) {
    auto& nodes = index->nodes;
    nodes.resize(node_count);
    uint32_t leaves = 0;
    for (uint32_t i = 0; i < node_count; ++i) {
      const uint8_t* n = p + kHeader + kNode * i;
      const uint32_t word = Le32(n + 4);
      ZipCacheIndex::Node& node = nodes[i];
      node.key_length = n[8];
      node.leaf = (word >> 20) & 1;
      node.branch = (word >> 21) & 1;
      node.branch_byte = static_cast<uint8_t>(word >> 24);
      node.else_index = Le16(n + 10);
      node.first_block = leaves;
      if (node.key_length > 6 || (word & 0x00C00000) != 0) return false;
      if (!node.branch && node.branch_byte != 0) return false;
      if (node.branch && i + 1 >= node_count) return false;
      // Else links may only point forward, past the branch child. Lookup therefore moves to a
      // higher index at each step and must end, and the backward pass below finds the ends it
      // needs already computed.
      if (node.else_index != 0 && (node.else_index <= i + 1 || node.else_index >= node_count ||
                                   !node.branch)) {
        return false;
      }
      memset(node.key, 0, sizeof(node.key));
      memcpy(node.key, n, 4);
      if (node.leaf) {
        // A leaf gives the low 20 bits of the word to its block's position, which leaves room for
        // 4 key bytes; an inner node keeps key bytes 5 and 6 there.
        if (node.key_length > 4 || leaves >= block_offsets.size()) return false;
        // Positions count 16-byte units from the start of the payload, so a block at byte 4096 is
        // stored as 256. Twenty bits reach 16 MiB; a block beyond that fails this comparison.
        if ((word & 0xFFFFF) != (blocks_at + block_offsets[leaves]) / 16) return false;
        if (n[9] != shared_prefixes[leaves]) return false;
        ++leaves;
      } else {
        node.key[4] = static_cast<uint8_t>(word);
        node.key[5] = static_cast<uint8_t>(word >> 8);
        if ((word & 0xF0000) != 0 || n[9] != 0) return false;
      }
      for (size_t k = node.key_length; k < 6; ++k) {
        if (node.key[k] != 0) return false;
      }
    }
    if (leaves != block_offsets.size()) return false;
    if (!AllZero(p + kHeader + kNode * node_count, index_size - kNode * node_count)) return false;
    // Subtree ends, from the last node back.
    for (uint32_t i = node_count; i-- > 0;) {
      // A node's end is taken from its last child, which has a higher index, so the loop has to
      // run backwards.
      ZipCacheIndex::Node& node = nodes[i];
      node.end = node.else_index != 0 ? nodes[node.else_index].end
                 : node.branch         ? nodes[i + 1].end
                                       : i + 1;
    }
    return node_count == 0 || nodes[0].end == node_count;
  }
};

}  // namespace

// Returns kZipInvalidCache for any mismatch and leaves archive->cache as it was, since the index
// is built in a local pointer that is released only on success.
int32_t InitializeCacheFromChunk(ZipArchive* archive, std::span<const uint8_t> payload) {
  if (archive == nullptr) return kZipInvalidHandle;
  if (cache_refused_for_testing) return kZipInvalidCache;
  const uint8_t* p = payload.data();
  const size_t size = payload.size();
  if (size < kHeader) return kZipInvalidCache;
  auto index = std::make_unique<ZipCacheIndex>();

  const uint32_t count = Le32(p) & 0x7FFFFFFF;
  const bool flag = (Le32(p) >> 31) != 0;
  const uint32_t block_count = Le32(p + 4);
  const uint32_t index_at = Le32(p + 32), blocks_at = Le32(p + 36), data_size = Le32(p + 40);
  const uint32_t table_at = Le32(p + 44);
  const uint16_t first_page = Le16(p + 48);
  const uint8_t first_slot = p[50], inline_count = p[51];
  const uint16_t index_size = Le16(p + 52), node_count = Le16(p + 54);
  const uint32_t overflow_at = Le32(p + 144), overflow_count = Le32(p + 148);
  const ZipArchiveSummary& summary = archive->summary;
  // Ties the payload to this archive: entry count, zip64 flag, directory position and size, end
  // offset and comment length must all agree. The top bit of the first word is the flag, the other
  // 31 bits are the count.
  if (count != archive->num_entries || flag != summary.zip64 ||
      Le64(p + 8) != summary.directory_offset || Le64(p + 16) != summary.directory_size ||
      Le64(p + 24) != summary.end_offset || Le16(p + 56) != summary.comment_length) {
    return kZipInvalidCache;
  }
  // The inline_count test has to stand before the AllZero call, whose length would wrap for more
  // than 7 profiles. Seven profiles of 12 bytes fill the header from 60 to 144; unused ones must
  // be zero.
  if (index_at != kHeader || blocks_at != kHeader + index_size || index_size % 16 != 0 ||
      index_size < kNode * node_count || inline_count > 7 || Le16(p + 58) != 0 ||
      !AllZero(p + 60 + kProfile * inline_count, kProfile * (7 - inline_count)) ||
      !AllZero(p + 152, 8)) {
    return kZipInvalidCache;
  }
  // An archive without entries has one accepted form, a bare header. The installed index has no
  // nodes, so Lookup answers -1 for any name.
  if (count == 0) {
    const bool empty = block_count == 0 && node_count == 0 && index_size == 0 && data_size == 0 &&
                       table_at == 0 && first_page == kNoPage && first_slot == kNoSlot &&
                       inline_count == 0 && overflow_at == 0 && overflow_count == 0 &&
                       size == kHeader;
    if (!empty) return kZipInvalidCache;
    archive->cache.reset(index.release());
    return kZipSuccess;
  }
  // Besides the blocks this bounds the node area, which ends at blocks_at.
  if (block_count == 0 || block_count > count || uint64_t{blocks_at} + data_size > size) {
    return kZipInvalidCache;
  }

  // Blocks: names, profile words and records.
  std::vector<uint32_t> block_offsets;
  std::vector<uint8_t> shared_prefixes;
  std::vector<int32_t> page_blocks;  // block by page number
  std::vector<uint16_t> profile_words;
  std::vector<const uint8_t*> records;
  block_offsets.reserve(block_count);
  index->entries.resize(count);
  index->name_ends.reserve(count);
  uint64_t offset = 0;
  uint32_t first_size = 0;
  bool needs_table = false;
  uint32_t overflow_needed = 0;
  std::string_view previous;
  std::string name;
  for (uint32_t b = 0; b < block_count; ++b) {
    if (offset + 16 > data_size) return kZipInvalidCache;
    const uint8_t* head = p + blocks_at + offset;
    const uint32_t n = Le16(head), shared = head[2], last_byte = head[3];
    const uint32_t block_size = Le32(head + 4), first = Le32(head + 8), suffix_total = Le32(head + 12);
    // Layout for n = 3 and 10 suffix bytes: prefix lengths at 16, suffix ends at 20 after one pad
    // byte, words at 26, suffixes at 32, records at 48 (42 rounded up to 8), end of layout at 120.
    // block_size is then at least 128, being a multiple of 16.
    const uint32_t ends_at = (n + 17) & ~1u, words_at = ends_at + 2 * n, suffix_at = words_at + 2 * n;
    const uint64_t records_at = (uint64_t{suffix_at} + suffix_total + 7) / 8 * 8;
    const uint64_t laid_out = records_at + kRecord * uint64_t{n};
    // These limits make the reads below stay inside the block, and the limit of 127 names keeps
    // slot numbers within 7 bits.
    if (n == 0 || n > 127 || first != index->name_ends.size() || first + n > count ||
        block_size % 16 != 0 || laid_out > block_size || block_size > data_size - offset) {
      return kZipInvalidCache;
    }
    // Blocks after the first start on page multiples after its end.
    uint32_t page;
    if (b == 0) {
      first_size = block_size;
      page = 0;
    } else {
      if ((offset - first_size) % kPage != 0) return kZipInvalidCache;
      // With a first block of 1024 bytes, a block at offset 9216 gets page 8192 / 4096 + 1 = 3.
      // Page 0 is the first block, whatever its size.
      page = static_cast<uint32_t>((offset - first_size) / kPage + 1);
      if (page >= kNoPage) return kZipInvalidCache;
    }
    page_blocks.resize(page + 1, -1);
    page_blocks[page] = static_cast<int32_t>(b);
    block_offsets.push_back(static_cast<uint32_t>(offset));
    shared_prefixes.push_back(n >= 2 ? static_cast<uint8_t>(shared) : 255);
    if ((n % 2 == 1 && head[16 + n] != 0) ||
        !AllZero(head + suffix_at + suffix_total, records_at - suffix_at - suffix_total) ||
        !AllZero(head + laid_out, block_size - laid_out)) {
      return kZipInvalidCache;
    }
    uint32_t suffix_begin = 0;
    size_t block_shared = 255;
    std::string_view block_previous;
    for (uint32_t k = 0; k < n; ++k) {
      const uint32_t prefix = head[16 + k];
      const uint32_t suffix_end = Le16(head + ends_at + 2 * k);
      if (suffix_end < suffix_begin || suffix_end > suffix_total) return kZipInvalidCache;
      // Names are front coded within a block: "res/a.png" after "res/a.jpg" is stored as prefix 6
      // and suffix "png". The first name has no predecessor here, so it must be stored whole.
      if (k == 0 ? prefix != 0 : prefix > block_previous.size()) return kZipInvalidCache;
      name.assign(block_previous.substr(0, prefix));
      name.append(reinterpret_cast<const char*>(head + suffix_at + suffix_begin),
                  suffix_end - suffix_begin);
      suffix_begin = suffix_end;
      // An empty name is kept (it sorts first); FindEntry refuses to look
      // one up, so it is never answered for another name.
      if (name.size() > kMaxName) return kZipInvalidCache;
      if (k > 0) {
        const size_t common = CommonPrefix(name, block_previous);
        // Only the longest shared prefix is accepted, capped at 255 because it is stored in one
        // byte; a name sharing 300 bytes repeats the other 45 in its suffix.
        if (prefix != std::min<size_t>(common, 255)) return kZipInvalidCache;
        block_shared = std::min(block_shared, common);
      }
      // Strict order holds across block borders too and rules out duplicates. Both the tree and
      // the binary search depend on it.
      if (!index->name_ends.empty() && !(previous < std::string_view(name))) {
        return kZipInvalidCache;
      }
      index->names += name;
      index->name_ends.push_back(static_cast<uint32_t>(index->names.size()));
      const size_t i = index->name_ends.size() - 1;
      // Appending to names may move its buffer, so both views are taken afresh after each append,
      // before the next name uses them.
      previous = index->Name(i);
      block_previous = previous;

      const uint16_t word = Le16(head + words_at + 2 * k);
      const uint8_t* record = head + records_at + kRecord * k;
      if ((word & 0xF000) != 0) return kZipInvalidCache;
      // The word packs the next entry's slot in bits 0 to 6, the extra class in 7 and 8 and the
      // profile in 9 to 11. 0x0405 means next slot 5, class 0, profile 2; profile 7 sends the
      // entry to the overflow table.
      const uint32_t slot = (word >> 9) & 7, extra_class = (word >> 7) & 3;
      if (slot != 7 && slot >= inline_count) return kZipInvalidCache;
      overflow_needed += slot == 7;
      needs_table |= extra_class >= 2;
      ZipCacheIndex::Entry& e = index->entries[i];
      e.page = static_cast<uint16_t>(page);
      e.slot = static_cast<uint8_t>(k);
      e.next_slot = word & 0x7F;
      e.next_page = Le16(record + 13);
      e.from_directory = extra_class >= 2;
      const uint8_t* profile = slot < 7 ? p + 60 + kProfile * slot : nullptr;
      ZipEntry64& z = e.entry;
      // Offset and both lengths are 40-bit values, split into a 32-bit word and a separate high
      // byte.
      z.offset = static_cast<int64_t>(Le32(record) | (uint64_t{record[4]} << 32));
      z.extra_field_length = Le16(record + 5);
      z.method = record[7] & 0x0F;
      z.uncompressed_length = Le32(record + 8) | (uint64_t{record[12]} << 32);
      z.compressed_length = Le32(record + 16) | (uint64_t{record[15]} << 32);
      z.crc32 = Le32(record + 20);
      if ((record[7] >> 4 & 7) > 4) return kZipInvalidCache;
      if (profile != nullptr) {
        profile_words.push_back(0);  // filled from the header
        z.mod_time = Le32(profile);
        z.external_file_attributes = Le32(profile + 4);
        z.gpbf = Le16(profile + 8);
        // A profile can express only a high byte of 0 or 3. Other values need from_directory,
        // because the comparison with the central record is otherwise exact.
        z.version_made_by = static_cast<uint16_t>(profile[10] | ((profile[11] & 1) ? 0x0300 : 0));
        z.is_text = (profile[11] & 2) != 0;
        z.zip64_sizes = (profile[11] & 4) != 0;
      } else {
        profile_words.push_back(1);  // from the overflow table
      }
    }
    if (suffix_begin != suffix_total) return kZipInvalidCache;
    if (n >= 2) {
      // The smallest prefix shared by neighbours is the prefix shared by the whole block. For
      // "lib/a.so" and "lib/b.so" the header must say 4 and 'b'.
      const size_t capped = std::min<size_t>(block_shared, 255);
      const std::string_view last_name = index->Name(index->name_ends.size() - 1);
      const uint32_t expected_byte =
          last_name.size() > capped ? static_cast<uint8_t>(last_name[capped]) : 0xFF;
      if (shared != capped || last_byte != expected_byte) return kZipInvalidCache;
    } else if (shared != 0 || last_byte != 0xFF) {
      return kZipInvalidCache;
    }
    index->blocks.push_back({first, n});
    offset += block_size;
  }
  if (index->name_ends.size() != count || offset != data_size) return kZipInvalidCache;

  // Offset table and overflow profiles.
  const uint64_t data_end = uint64_t{blocks_at} + data_size;
  uint64_t at = data_end;
  if (needs_table != (table_at != 0) || (needs_table && table_at != data_end)) {
    return kZipInvalidCache;
  }
  if (needs_table) {
    // One 32-bit offset per entry, padded to 8 bytes: 3 entries take 12 bytes and 4 zero bytes.
    const uint64_t table_size = (4 * uint64_t{count} + 7) / 8 * 8;
    if (at + table_size > size || !AllZero(p + at + 4 * uint64_t{count}, table_size - 4 * count)) {
      return kZipInvalidCache;
    }
    for (uint32_t i = 0; i < count; ++i) index->entries[i].cd_offset = Le32(p + at + 4 * i);
    at += table_size;
  }
  // The overflow records must end exactly at the end of the payload, so no unexplained bytes can
  // follow.
  if (overflow_count != overflow_needed || (overflow_count == 0) != (overflow_at == 0) ||
      (overflow_count != 0 && overflow_at != at) || at + 16 * uint64_t{overflow_count} != size) {
    return kZipInvalidCache;
  }
  // Overflow records come in entry order, each naming its entry. Their number was matched above,
  // so o stays within the table.
  for (uint32_t i = 0, o = 0; i < count; ++i) {
    if (profile_words[i] == 0) continue;
    const uint8_t* record = p + at + 16 * uint64_t{o++};
    if (Le32(record) != i) return kZipInvalidCache;
    const uint8_t* profile = record + 4;
    ZipEntry64& z = index->entries[i].entry;
    z.mod_time = Le32(profile);
    z.external_file_attributes = Le32(profile + 4);
    z.gpbf = Le16(profile + 8);
    z.version_made_by = static_cast<uint16_t>(profile[10] | ((profile[11] & 1) ? 0x0300 : 0));
    z.is_text = (profile[11] & 2) != 0;
    z.zip64_sizes = (profile[11] & 4) != 0;
  }
  // Has to wait until the overflow profiles are in, since they supply gpbf for some entries.
  for (ZipCacheIndex::Entry& e : index->entries) {
    e.entry.has_data_descriptor = (e.entry.gpbf & kDataDescriptorFlag) != 0;
  }

  // The decision tree leads every name to its own block.
  Decoder decoder{archive, p, size, index.get()};
  if (!decoder.DecodeNodes(node_count, index_size, blocks_at, block_offsets, shared_prefixes)) {
    return kZipInvalidCache;
  }
  // FindEntryInCache searches a single block, so a listed name led to another block would be
  // reported as missing.
  for (uint32_t b = 0; b < index->blocks.size(); ++b) {
    const ZipCacheIndex::Block& block = index->blocks[b];
    for (uint32_t k = 0; k < block.count; ++k) {
      if (index->Lookup(index->Name(block.first + k)) != b) return kZipInvalidCache;
    }
  }

  // The links visit every entry once, in central-directory order, and every
  // entry matches its central record.
  std::vector<int32_t> by_location(page_blocks.size() * 128, -1);
  for (uint32_t i = 0; i < count; ++i) {
    // Each page gets 128 places, so page 2, slot 5 is place 261. Places without an entry stay -1
    // and expose links that lead nowhere.
    by_location[index->entries[i].page * 128u + index->entries[i].slot] = static_cast<int32_t>(i);
  }
  uint32_t page = first_page, slot = first_slot;
  uint32_t visited = 0;
  int32_t status = kZipSuccess;
  std::vector<bool> seen(count, false);
  const bool whole = WalkCentralDirectory(archive->central_directory(), [&](size_t cd_offset,
                                                                          std::string_view cd_name) {
    if (page >= page_blocks.size() || slot >= 128 || by_location[page * 128 + slot] < 0) {
      status = kZipInvalidCache;
      return false;
    }
    const uint32_t i = static_cast<uint32_t>(by_location[page * 128 + slot]);
    ZipCacheIndex::Entry& e = index->entries[i];
    ZipEntry64 actual;
    // An entry seen twice means the links loop. The walk reports a requested stop as success, so
    // each refusal in here is also recorded in status.
    if (seen[i] || index->Name(i) != cd_name ||
        ParseCentralRecord(archive, cd_name,
                           reinterpret_cast<const CentralDirectoryRecord*>(
                               archive->directory.data() + cd_offset),
                           &actual, &e.local_offset) != kZipSuccess) {
      status = kZipInvalidCache;
      return false;
    }
    // The data offset and local extra length need the local header: they
    // are checked when the entry is looked up.
    const ZipEntry64& z = e.entry;
    bool same = z.method == (actual.method & 0x0F) && z.crc32 == actual.crc32 &&
                z.compressed_length == actual.compressed_length &&
                z.uncompressed_length == actual.uncompressed_length &&
                z.mod_time == actual.mod_time &&
                z.external_file_attributes == actual.external_file_attributes &&
                z.gpbf == actual.gpbf && z.is_text == actual.is_text &&
                z.zip64_sizes == actual.zip64_sizes &&
                (z.version_made_by & 0x7F) == (actual.version_made_by & 0x7F);
    // An entry read from the directory may differ in the method's upper bits and the version's
    // high byte, but its stored offset must point at this very record.
    if (e.from_directory) {
      same = same && e.cd_offset == cd_offset;
    } else {
      same = same && z.version_made_by == actual.version_made_by && z.method == actual.method;
    }
    if (!same) {
      status = kZipInvalidCache;
      return false;
    }
    seen[i] = true;
    ++visited;
    page = e.next_page;
    slot = e.next_slot;
    return true;
  });
  // Exactly count distinct entries, with the last link being the end marker, means that the chain
  // covers the whole directory.
  if (status != kZipSuccess || !whole || visited != count || page != kNoPage || slot != kNoSlot) {
    return kZipInvalidCache;
  }
  archive->cache.reset(index.release());
  return kZipSuccess;
}

int32_t FindEntryInCache(ZipArchive* archive, std::string_view name, ZipEntry64* entry) {
  const ZipCacheIndex& index = *archive->cache;
  const int64_t b = index.Lookup(name);
  if (b < 0 || static_cast<size_t>(b) >= index.blocks.size()) return kZipEntryNotFound;
  const ZipCacheIndex::Block& block = index.blocks[static_cast<size_t>(b)];
  // Lookup gives a block even for unlisted names, so the name itself still has to be found among
  // the block's sorted entries.
  uint32_t lo = block.first, hi = block.first + block.count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const int cmp = index.Name(mid).compare(name);
    if (cmp == 0) {
      const ZipCacheIndex::Entry& e = index.entries[mid];
      std::vector<uint8_t> name_buffer, extra_buffer;
      if (e.from_directory) {
        return FindEntryInternalNoSigbus(
            archive, name,
            reinterpret_cast<const CentralDirectoryRecord*>(archive->directory.data() +
                                                            e.cd_offset),
            entry, &name_buffer, &extra_buffer);
      }
      // The copy supplies the CRC, sizes and descriptor flag to check against, and receives the
      // offset and extra length computed from the local header. Those two must equal the
      // payload's, which the directory walk could not verify; *entry is written only after that.
      ZipEntry64 checked = e.entry;
      const int32_t status = CompleteFromLocalHeader(archive, name, e.local_offset, &checked,
                                                     &name_buffer, &extra_buffer);
      if (status != kZipSuccess) return status;
      if (checked.offset != e.entry.offset ||
          checked.extra_field_length != e.entry.extra_field_length) {
        return kZipInconsistentInformation;
      }
      *entry = e.entry;
      return kZipSuccess;
    }
    if (cmp < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return kZipEntryNotFound;
}

// Defined here because delete needs the complete type, and ZipCacheIndex is complete only in this
// source.
void ZipCacheDeleter::operator()(ZipCacheIndex* index) const { delete index; }

namespace zipaccess::testing {
void RefuseCaches(bool refuse) { cache_refused_for_testing = refuse; }
}  // namespace zipaccess::testing
