/*
 * Turns a package's zip central directory into a cache chunk, and prints statistics about such a
 * chunk from its raw bytes. WriteChunk opens the archive; CollectEntries walks the directory in
 * file order and passes each record through Classify, FillRecord and FillProfile into the
 * scratch's entry list. The list is then sorted by name, checked for duplicates and handed to
 * CacheChunkBuilder::Build. Entry names stay views into the archive's directory, so the archive
 * must outlive their use. AnalyzeChunk shares no state with the writing side and does its own
 * bounds checks.
 */
#include "zip_chunk_handler.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <mutex>

#include "bnd_cache/cache_writer.h"
#include "bnd_cache/context_types.h"
#include "cache_chunk_builder.h"
#include "korvane-base/logging.h"
#include "zipaccess/zip_archive.h"

// Pairs with the extern template declaration in the builder's header, which keeps other users of
// the tag from instantiating it themselves.
template struct korvane::bndcache::ChunkOperationContext::TypeTag<
    korvane::bndcache::zipcache::CacheChunkBuilder::Scratch>;

namespace korvane::bndcache {
namespace {

using zipcache::CacheChunkBuilder;
using zipcache::EntryInfo;

constexpr uint32_t kOpenFlags = 16;  // raw: the index replaces the name table
// Offsets and sizes are stored as four low bytes plus one high byte, so values must stay below
// this limit.
constexpr uint64_t kLimit40 = uint64_t{1} << 40;
constexpr size_t kMaxNameLength = 4095;
constexpr uint16_t kAlignmentFieldId = 0xD935;
constexpr uint16_t kMarkerFieldId = 0xCAFE;

// Goes through memcpy because directory fields may lie at odd addresses. The bytes are taken in
// host order, which relies on a little-endian host.
uint16_t Le16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
uint32_t Le32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// Collection failures, as logged.
enum CollectStatus { kCollected = 0, kRecordOverrun = 1, kNameTooLong = 2, kEntryInvalid = 3 };

// An alignment_code of 0 means either alignment 4 or no alignment field. For described fields the
// extra length in the record tells them apart: at most 4 bytes without the field, at least 6 with
// it.
struct Classification {
  uint8_t extra_class = 0;
  uint8_t alignment_code = 0;
  bool marker = false;
};

// The codes must fit the three bits between the method and the marker bit in record byte 7. Any
// other alignment gives -1, which makes Classify treat the extra field as other data.
int AlignmentCode(uint16_t alignment) {
  switch (alignment) {
    case 4: return 0;
    case 8: return 1;
    case 16: return 2;
    case 4096: return 3;
    case 16384: return 4;
  }
  return -1;
}

Classification Classify(const uint8_t* record, const ZipEntry64& entry) {
  Classification c;
  const uint16_t extra_length = Le16(record + 30), comment_length = Le16(record + 32);
  const uint8_t host = static_cast<uint8_t>(entry.version_made_by >> 8);
  // These limits mirror the packed fields: four bits for the method, seven for the low version
  // byte and one for host 0 or 3. A comment length has no place in either structure.
  if (entry.method >= 16 || (entry.version_made_by & 0xFF) >= 128 || (host != 0 && host != 3) ||
      comment_length != 0) {
    c.extra_class = zipcache::kNotCompact;
    return c;
  }
  if (extra_length == 0) return c;
  // The record keeps only entry.extra_field_length, so a differing central length could not be
  // described.
  if (extra_length != entry.extra_field_length) {
    c.extra_class = zipcache::kNotCompact;
    return c;
  }
  // Set before parsing, so that each early return below leaves this class; only a complete parse
  // replaces it. For example, a lone alignment field of size 2 holding 16 has extra_length 6: the
  // header moves at to 4, the data gives code 2, at ends at 6, and the class becomes
  // kOnlyDescribedFields.
  c.extra_class = zipcache::kOtherExtra;
  if (extra_length < 4) return c;
  const uint8_t* extra = record + 46 + Le16(record + 28);
  size_t at = 0;
  bool alignment_seen = false;
  // The size check below keeps at from passing extra_length, so this subtraction cannot wrap.
  while (extra_length - at >= 4) {
    const uint16_t id = Le16(extra + at), size = Le16(extra + at + 2);
    at += 4;
    if (size > extra_length - at) return c;
    const uint8_t* data = extra + at;
    if (id == kAlignmentFieldId) {
      if (size < 2 || alignment_seen) return c;
      const int code = AlignmentCode(Le16(data));
      if (code < 0) return c;
      // Only the alignment code and the total length are kept, so nonzero padding would be lost.
      if (std::any_of(data + 2, data + size, [](uint8_t b) { return b != 0; })) return c;
      c.alignment_code = static_cast<uint8_t>(code);
      alignment_seen = true;
    } else if (id == kMarkerFieldId) {
      // The marker must be empty, appear once and precede the alignment field, so the record's
      // single bit is enough to describe it.
      if (size != 0 || c.marker || alignment_seen) return c;
      c.marker = true;
    } else {
      return c;
    }
    at += size;
  }
  // One to three leftover bytes end the loop with at short of extra_length, and the class stays
  // kOtherExtra.
  if (at == extra_length) c.extra_class = zipcache::kOnlyDescribedFields;
  return c;
}

// Writes all 24 bytes, because the caller's EntryInfo starts uninitialized. Bytes 13 and 14 are
// the link field and hold kNoPage for now. The 40-bit values are split: offset 0x123456789 becomes
// low word 0x23456789 and high byte 0x01.
void FillRecord(const ZipEntry64& entry, const Classification& c, uint8_t* r) {
  const uint64_t offset = static_cast<uint64_t>(entry.offset);
  const uint32_t offset_low = static_cast<uint32_t>(offset);
  const uint32_t uncompressed_low = static_cast<uint32_t>(entry.uncompressed_length);
  const uint32_t compressed_low = static_cast<uint32_t>(entry.compressed_length);
  const uint16_t no_page = zipcache::kNoPage;
  memcpy(r + 0, &offset_low, 4);
  r[4] = static_cast<uint8_t>(offset >> 32);
  memcpy(r + 5, &entry.extra_field_length, 2);
  // Method 8 with alignment code 2 and the marker gives 0x08 | 0x20 | 0x80 = 0xA8. Larger methods
  // lose bits here, but Classify has already marked them kNotCompact.
  r[7] = static_cast<uint8_t>((entry.method & 0x0F) | (c.alignment_code << 4) | (c.marker ? 0x80 : 0));
  memcpy(r + 8, &uncompressed_low, 4);
  r[12] = static_cast<uint8_t>(entry.uncompressed_length >> 32);
  memcpy(r + 13, &no_page, 2);
  r[15] = static_cast<uint8_t>(entry.compressed_length >> 32);
  memcpy(r + 16, &compressed_low, 4);
  memcpy(r + 20, &entry.crc32, 4);
}

// Fills all twelve profile bytes, leaving none uninitialized. Version bits that do not fit are
// dropped, which Classify has flagged as kNotCompact.
void FillProfile(const ZipEntry64& entry, uint8_t* p) {
  memcpy(p + 0, &entry.mod_time, 4);
  memcpy(p + 4, &entry.external_file_attributes, 4);
  memcpy(p + 8, &entry.gpbf, 2);
  p[10] = entry.version_made_by & 0x7F;
  p[11] = static_cast<uint8_t>(((entry.version_made_by >> 8) == 3 ? 1 : 0) |
                               (entry.is_text ? 2 : 0) | (entry.zip64_sizes ? 4 : 0));
}

// Walks the central directory record by record. On failure returns the
// status and stores the index of the failing record.
CollectStatus CollectEntries(ZipArchive* archive, CacheChunkBuilder::Scratch& s,
                             uint32_t* failed_index) {
  const std::span<const uint8_t> directory = archive->central_directory();
  const size_t size = directory.size();
  size_t offset = 0;
  auto fail = [&](CollectStatus status) {
    *failed_index = static_cast<uint32_t>(s.entries.size());
    return status;
  };
  while (size >= 46 && size - offset >= 46) {
    const uint8_t* record = directory.data() + offset;
    // A different signature ends the walk without an error; the count check after the loop decides
    // whether the directory was complete.
    if (Le32(record) != CentralDirectoryRecord::kSignature) break;
    const size_t name_length = Le16(record + 28);
    const size_t total = 46 + name_length + Le16(record + 30) + Le16(record + 32);
    // Keeping total within the remaining bytes also keeps size - offset from wrapping in the loop
    // condition. The second test is there because cd_offset has 32 bits.
    if (total > size - offset || offset > UINT32_MAX) return fail(kRecordOverrun);
    if (name_length > kMaxNameLength) return fail(kNameTooLong);
    const std::string_view name(reinterpret_cast<const char*>(record + 46), name_length);
    ZipEntry64 entry{};
    if (FindEntryInternalNoSigbus(archive, name,
                                  reinterpret_cast<const CentralDirectoryRecord*>(record), &entry,
                                  &s.name_buffer, &s.extra_buffer) != 0) {
      return fail(kEntryInvalid);
    }
    if (entry.has_data_descriptor &&
        ValidateDataDescriptorNoSigbus(archive->mapped_zip, entry) != 0) {
      return fail(kEntryInvalid);
    }
    if (entry.offset < 0 || static_cast<uint64_t>(entry.offset) >= kLimit40 ||
        entry.compressed_length >= kLimit40 || entry.uncompressed_length >= kLimit40) {
      return fail(kEntryInvalid);
    }
    EntryInfo info;
    info.name = name;
    const Classification c = Classify(record, entry);
    FillRecord(entry, c, info.record);
    FillProfile(entry, info.profile);
    info.cd_offset = static_cast<uint32_t>(offset);
    // Sorting by name later loses the directory order, so the position is recorded now.
    info.cd_index = static_cast<uint32_t>(s.entries.size());
    info.profile_slot = 0;
    info.extra_class = c.extra_class;
    s.entries.push_back(info);
    offset += total;
  }
  // If the archive claims three entries and the walk finds two, the reported index is 2, the first
  // missing record.
  if (s.entries.size() != archive->num_entries) return fail(kEntryInvalid);
  return kCollected;
}

void LogCollectFailure(uint32_t index, CollectStatus status) {
  LOG(ERROR) << "ZipCache: Failed to collect entry at index " << index << " (status="
             << static_cast<int>(status) << ")";
}

}  // namespace

int ZipChunkHandler::WriteChunk(BndCacheWriter& writer, ChunkOperationContext& context) const {
  // An archive parked by an earlier package of this context goes first.
  context.Remove<ZipArchivePtr>();

  // Scratch is per worker: only the context's own slot is used, never a
  // parent's, which all workers share.
  CacheChunkBuilder::Scratch* scratch = context.FindLocal<CacheChunkBuilder::Scratch>();
  if (scratch == nullptr) scratch = &context.Add(CacheChunkBuilder::Scratch());
  // Names left from an earlier build may view an archive that is already closed, so nothing may
  // read them before this point.
  scratch->Clear();

  ZipArchive* raw = nullptr;
  const int32_t open_status = OpenArchiveRaw(writer.bnd_path().c_str(), &raw, kOpenFlags);
  // Takes ownership before the status is tested, so a handle stored by a failed open is released
  // too.
  ZipArchivePtr archive(raw);
  if (open_status != 0 || archive == nullptr) return -EINVAL;

  // The payload's entry count has 31 bits; AnalyzeChunk masks off the top bit of that word.
  if (archive->num_entries > 0x7FFFFFFF) return -EINVAL;
  // The archive's count is only a claim: reserve no more than its
  // directory can hold.
  scratch->entries.reserve(static_cast<size_t>(
      std::min<uint64_t>(archive->num_entries, archive->central_directory().size() / 46)));

  uint32_t failed_index = 0;
  const CollectStatus status = CollectEntries(archive.get(), *scratch, &failed_index);
  if (status != kCollected) {
    LogCollectFailure(failed_index, status);
    scratch->entries.clear();
    return -EINVAL;
  }

  std::vector<EntryInfo>& entries = scratch->entries;
  // Build requires sorted, unique names. Sorting also puts equal names side by side, so one pass
  // over neighbours finds every duplicate.
  std::sort(entries.begin(), entries.end(),
            [](const EntryInfo& a, const EntryInfo& b) { return a.name < b.name; });
  for (size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].name == entries[i - 1].name) {
      LOG(ERROR) << "ZipCache: Duplicate entry name found in archive: " << entries[i].name;
      return -EINVAL;
    }
  }

  const ZipArchiveSummary& summary = archive->summary;
  const CacheChunkBuilder::ArchiveValues values = {
      summary.zip64,
      {summary.directory_offset, summary.directory_size, summary.end_offset},
      summary.comment_length};
  std::string payload;
  if (!CacheChunkBuilder::Build(*scratch, values, &payload) || payload.empty()) return -EINVAL;

  // The zip library must accept the payload before it is written: an index
  // no reader accepts is worse than none.
  const int32_t accepted = InitializeCacheFromChunk(
      archive.get(), {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
  if (accepted != 0) {
    LOG(ERROR) << "ZipCache: Zip library refused the index of " << writer.bnd_path() << ": "
               << ErrorCodeString(accepted);
    return -EINVAL;
  }
  const int added = writer.AddChunk(ChunkType::kZipCache, kVersion, std::move(payload));
  if (added < 0) return added;
  // Reached only once the chunk has been added; on earlier returns the archive is released with
  // its local owner.
  context.Add(std::move(archive));
  return added;
}

void ZipChunkHandler::AnalyzeChunk(std::ostream& out, const BndCache& cache) const {
  const std::span<const uint8_t> payload = cache.Chunk(ChunkType::kZipCache, kVersion);
  if (payload.empty()) return;
  if (payload.size() < zipcache::kHeaderSize) {
    out << "  Chunk too small for ZipCacheHeader\n";
    return;
  }
  const uint8_t* p = payload.data();
  const uint32_t entries = Le32(p) & 0x7FFFFFFF, blocks = Le32(p + 4);
  const uint32_t blocks_at = Le32(p + 36), index_at = Le32(p + 32);
  const uint16_t index_size = Le16(p + 52), nodes = Le16(p + 54);
  out << "  Total Entries: " << entries << "\n";
  out << "  Block Count: " << blocks << "\n";
  out << "  Decision Nodes: " << nodes << "\n";
  // The sum is taken in 64 bits so that a large index_at cannot wrap. The second test keeps the
  // leaf loop below inside the index.
  if (uint64_t{index_at} + index_size > payload.size() ||
      index_size < zipcache::kNodeSize * nodes) {
    out << "  Invalid master index bounds\n";
    return;
  }
  uint32_t leaves = 0;
  for (uint32_t i = 0; i < nodes; ++i) {
    // Bit 20 of a node's second word marks a leaf.
    leaves += (Le32(p + index_at + zipcache::kNodeSize * i + 4) >> 20) & 1;
  }
  out << "  Radix Tree: " << leaves << " / " << blocks << " blocks mapped to leaves\n";
  uint64_t at = blocks_at;
  uint32_t unprefixed = 0;
  for (uint32_t b = 0; b < blocks; ++b) {
    if (at > payload.size() || payload.size() - at < zipcache::kBlockHeadSize) break;
    const uint8_t* head = p + at;
    const uint32_t n = Le16(head), block_size = Le32(head + 4), suffix_total = Le32(head + 12);
    // Sixteen head bytes and n prefix-length bytes are rounded up to even, then four bytes per
    // entry and the suffixes follow. The next line rounds to 8 and adds 24-byte records. With n =
    // 3 and suffix_total = 20, content is 20 + 12 + 20 = 52 and laid_out is 56 + 72 = 128.
    const uint64_t content = ((uint64_t{n} + 17) & ~uint64_t{1}) + 4 * uint64_t{n} + suffix_total;
    const uint64_t laid_out = (content + 7) / 8 * 8 + 24 * uint64_t{n};
    // A block may be larger than its layout because of padding, but never smaller. Passing this
    // test also proves that the n prefix bytes read next are in bounds.
    if (laid_out > block_size || block_size > payload.size() - at) break;
    for (uint32_t k = 0; k < n; ++k) unprefixed += head[zipcache::kBlockHeadSize + k] == 0;
    if (block_size == 0) break;
    at += block_size;
  }
  // When the walk stops early, the first number covers only the blocks visited, while the total
  // still comes from the header.
  out << "  Block Data: " << unprefixed << " / " << entries << " entries with prefix_len 0\n";
}

}  // namespace korvane::bndcache

void RegisterZipChunkHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Static because the registry receives the handler's address, which must stay valid after this
    // lambda returns.
    static korvane::bndcache::ZipChunkHandler handler;
    korvane::bndcache::RegisterChunkHandler(korvane::bndcache::ChunkType::kZipCache, &handler);
  });
}
