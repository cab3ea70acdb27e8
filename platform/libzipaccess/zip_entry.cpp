// One entry: its central record completed by the local header, its data
// descriptor, and extraction of its data.

#include <zlib.h>

#include <algorithm>

#include "zip_archive_internal.h"
#include "zip_format.h"
#include "zipaccess/zip_archive.h"

using namespace zipaccess;

namespace {

// Locates an entry's data and unpacks it. ParseCentralRecord fills a ZipEntry64 from the central
// record and hands the local header's offset to CompleteFromLocalHeader, which adds the data
// offset; FindEntryInternalNoSigbus runs the two in that order. The finished entry is what
// ValidateDataDescriptorNoSigbus and ExtractToMemory work from, and ExtractEntryToVector wraps the
// latter with a size limit and an allocation. Sizes and offsets are checked against the directory
// or the file before data is read through them.
constexpr uint32_t kZip32Max = 0xFFFFFFFF;

// Reads the zip64 values of an extra field for the fields whose 32-bit
// value is saturated, in the order the format gives them. False when a
// needed value is missing.
bool ReadZip64Extra(const uint8_t* extra, size_t length, uint64_t* uncompressed,
                    uint64_t* compressed, uint64_t* local_offset, bool* found) {
  *found = false;
  // at never passes length, because each field's size is compared with what is left before it is
  // skipped, so the unsigned subtraction cannot wrap.
  size_t at = 0;
  while (length - at >= 4) {
    const uint16_t id = Le16(extra + at), size = Le16(extra + at + 2);
    at += 4;
    if (size > length - at) return true;  // a malformed tail holds nothing we need
    if (id == kZip64ExtraId) {
      const uint8_t* p = extra + at;
      size_t left = size;
      // Values that are not saturated take no room in the field, so positions shift: if only the
      // compressed size and the offset are saturated, they are at bytes 0 and 8. A null
      // local_offset is for local headers, which carry none.
      for (uint64_t* field : {uncompressed, compressed, local_offset}) {
        if (field == nullptr || *field != kZip32Max) continue;
        if (left < 8) return false;
        *field = Le64(p);
        p += 8;
        left -= 8;
        *found = true;
      }
      return true;
    }
    at += size;
  }
  return true;
}

}  // namespace

// Works only on the directory held in memory. The caller supplies the name, which must equal the
// record's, and *entry and *local_header_offset are written only after every check has passed.
int32_t ParseCentralRecord(const ZipArchive* archive, std::string_view name,
                           const CentralDirectoryRecord* record, ZipEntry64* entry,
                           uint64_t* local_header_offset) {
  // The record must lie, with its variable parts, inside the copied directory.
  const std::span<const uint8_t> directory = archive->central_directory();
  const auto* at = reinterpret_cast<const uint8_t*>(record);
  // The order matters: the distance is unsigned, so a pointer before the start is excluded first,
  // and the subtraction from the size follows only once the distance is known not to exceed it.
  if (at < directory.data() || static_cast<size_t>(at - directory.data()) > directory.size() ||
      directory.size() - static_cast<size_t>(at - directory.data()) < kCentralSize) {
    return kZipInvalidOffset;
  }
  const size_t room = directory.size() - static_cast<size_t>(at - directory.data());
  if (Le32(at) != kCentralSignature) return kZipInvalidFile;
  const CentralLengths lengths = CentralLengthsAt(at);
  if (lengths.total() > room) return kZipInvalidFile;
  if (name.size() != lengths.name ||
      (!name.empty() && memcmp(name.data(), at + kCentralSize, name.size()) != 0)) {
    return kZipInconsistentInformation;
  }

  uint64_t uncompressed = Le32(at + 24), compressed = Le32(at + 20), local = Le32(at + 42);
  bool zip64 = false;
  if (uncompressed == kZip32Max || compressed == kZip32Max || local == kZip32Max) {
    const uint64_t plain_uncompressed = uncompressed, plain_compressed = compressed;
    if (!ReadZip64Extra(at + kCentralSize + lengths.name, lengths.extra, &uncompressed,
                        &compressed, &local, &zip64)) {
      return kZipInvalidFile;
    }
    // Counts only the sizes. A record whose local offset alone was saturated keeps zip64 false,
    // although it did use the extra field.
    zip64 = uncompressed != plain_uncompressed || compressed != plain_compressed;
  }
  const uint16_t gpbf = Le16(at + 8), method = Le16(at + 10);
  // Stored data is not transformed, so its two sizes have to agree.
  if (method == kMethodStored && compressed != uncompressed) return kZipInconsistentInformation;

  entry->method = method;
  entry->mod_time = Le32(at + 12);
  entry->has_data_descriptor = (gpbf & kDataDescriptorFlag) != 0;
  entry->crc32 = Le32(at + 16);
  entry->zip64_sizes = zip64;
  entry->offset = 0;
  entry->version_made_by = Le16(at + 4);
  entry->external_file_attributes = Le32(at + 38);
  entry->gpbf = gpbf;
  entry->is_text = (Le16(at + 36) & 1) != 0;
  entry->extra_field_length = 0;
  entry->compressed_length = compressed;
  entry->uncompressed_length = uncompressed;
  *local_header_offset = local;
  return kZipSuccess;
}

// Reads from the file, unlike ParseCentralRecord, and needs that function's results in *entry: the
// compressed length, CRC, sizes and descriptor flag are what the local header is held against.
// Both buffers are scratch space and are overwritten.
int32_t CompleteFromLocalHeader(ZipArchive* archive, std::string_view name, uint64_t local,
                                ZipEntry64* entry, std::vector<uint8_t>* name_buffer,
                                std::vector<uint8_t>* extra_buffer) {
  // The local header and everything it precedes must lie before the
  // directory.
  const uint64_t data_end = archive->summary.directory_offset;
  // Written as a subtraction because local may be any 64-bit value and adding to it could wrap.
  if (local > data_end || data_end - local < kLocalHeaderSize + name.size()) {
    return kZipInvalidOffset;
  }
  // The fixed part and the name come in with one read, sized by the expected name; the header's
  // own name length is compared afterwards.
  name_buffer->resize(kLocalHeaderSize + name.size());
  if (!archive->mapped_zip.ReadAtOffset(name_buffer->data(), name_buffer->size(),
                                        static_cast<int64_t>(local))) {
    return kZipIoError;
  }
  const uint8_t* header = name_buffer->data();
  if (Le32(header) != kLocalHeaderSignature) return kZipInvalidOffset;
  const uint16_t local_name = Le16(header + 26), local_extra = Le16(header + 28);
  if (local_name != name.size() ||
      (!name.empty() && memcmp(header + kLocalHeaderSize, name.data(), name.size()) != 0)) {
    return kZipInconsistentInformation;
  }
  // The local extra field can differ in length from the central one, so the data offset must come
  // from here. A header at 1000 with a 9-byte name and 3 extra bytes puts the data at 1000 + 30 +
  // 9 + 3 = 1042.
  const uint64_t data_offset = local + kLocalHeaderSize + local_name + local_extra;
  if (data_offset > data_end || entry->compressed_length > data_end - data_offset) {
    return kZipInvalidOffset;
  }

  // Without a data descriptor the local header repeats CRC and sizes; zip64
  // sizes are then in its own extra field.
  if (!entry->has_data_descriptor) {
    // Skipped for entries with a data descriptor, whose values follow the data instead;
    // ValidateDataDescriptorNoSigbus compares those.
    uint64_t local_uncompressed = Le32(header + 22), local_compressed = Le32(header + 18);
    if (local_uncompressed == kZip32Max || local_compressed == kZip32Max) {
      // The extra field costs a second read, made only when a size is saturated.
      extra_buffer->resize(local_extra);
      if (!archive->mapped_zip.ReadAtOffset(extra_buffer->data(), local_extra,
                                            static_cast<int64_t>(local + kLocalHeaderSize +
                                                                 local_name))) {
        return kZipIoError;
      }
      bool found;
      if (!ReadZip64Extra(extra_buffer->data(), local_extra, &local_uncompressed,
                          &local_compressed, nullptr, &found)) {
        return kZipInconsistentInformation;
      }
    }
    if (Le32(header + 14) != entry->crc32 || local_uncompressed != entry->uncompressed_length ||
        local_compressed != entry->compressed_length) {
      return kZipInconsistentInformation;
    }
  }
  // The entry is changed only here, after the last check.
  entry->offset = static_cast<int64_t>(data_offset);
  entry->extra_field_length = local_extra;
  return kZipSuccess;
}

// Both halves work on a local copy, so *entry keeps its old contents when either fails. The record
// must point into the archive's directory.
int32_t FindEntryInternalNoSigbus(ZipArchive* archive, std::string_view name,
                                  const CentralDirectoryRecord* record, ZipEntry64* entry,
                                  std::vector<uint8_t>* name_buffer,
                                  std::vector<uint8_t>* extra_buffer) {
  if (archive == nullptr || record == nullptr || entry == nullptr || name_buffer == nullptr ||
      extra_buffer == nullptr) {
    return kZipInvalidHandle;
  }
  ZipEntry64 parsed;
  uint64_t local = 0;
  int32_t status = ParseCentralRecord(archive, name, record, &parsed, &local);
  if (status == kZipSuccess) {
    status = CompleteFromLocalHeader(archive, name, local, &parsed, name_buffer, extra_buffer);
  }
  if (status == kZipSuccess) *entry = parsed;
  return status;
}

int32_t ValidateDataDescriptorNoSigbus(const MappedZipFile& file, const ZipEntry64& entry) {
  // Makes sure that offset plus compressed length fits a signed 64-bit position before the sum is
  // formed.
  if (entry.offset < 0 || entry.compressed_length > static_cast<uint64_t>(INT64_MAX) ||
      static_cast<uint64_t>(entry.offset) > static_cast<uint64_t>(INT64_MAX) - entry.compressed_length) {
    return kZipInvalidOffset;
  }
  const int64_t at = entry.offset + static_cast<int64_t>(entry.compressed_length);
  if (at > file.GetFileLength()) return kZipInvalidOffset;
  // 24 bytes hold the longest form: signature 4, CRC 4 and two sizes of 8. Near the end of the
  // file fewer are read, down to the 12 bytes of the shortest form.
  uint8_t bytes[24] = {};
  const size_t available = static_cast<size_t>(std::min<int64_t>(24, file.GetFileLength() - at));
  if (available < 12) return kZipInvalidOffset;
  if (!file.ReadAtOffset(bytes, available, at)) return kZipIoError;

  // Writers differ: the signature is optional and zip64 entries carry 8-byte
  // sizes. Accept any form whose CRC and sizes match.
  for (size_t skip : {size_t{4}, size_t{0}}) {
    // The form without a signature is still tried afterwards, so a CRC that happens to equal the
    // signature value is not misread.
    if (skip == 4 && Le32(bytes) != kDataDescriptorSignature) continue;
    const uint8_t* p = bytes + skip;
    if (Le32(p) != entry.crc32) continue;
    // The 32-bit values are compared with the full 64-bit lengths, so an entry of 4 GiB or more
    // can match only the 8-byte form below.
    if (available >= skip + 12 && Le32(p + 4) == entry.compressed_length &&
        Le32(p + 8) == entry.uncompressed_length) {
      return kZipSuccess;
    }
    if (available >= skip + 20 && Le64(p + 4) == entry.compressed_length &&
        Le64(p + 12) == entry.uncompressed_length) {
      return kZipSuccess;
    }
  }
  return kZipInconsistentInformation;
}

// size must be exactly the entry's uncompressed length; a larger buffer is refused as well. After
// a failure the buffer may hold part of the data.
int32_t ExtractToMemory(ZipArchive* archive, const ZipEntry64& entry, uint8_t* begin,
                        size_t size) {
  if (archive == nullptr || (begin == nullptr && size != 0)) return kZipInvalidHandle;
  if (entry.uncompressed_length != size) return kZipBufferTooSmall;
  if ((entry.gpbf & kEncryptedFlag) != 0) return kZipUnsupportedMethod;
  const MappedZipFile& file = archive->mapped_zip;
  if (entry.offset < 0 || entry.offset > file.GetFileLength() ||
      entry.compressed_length > static_cast<uint64_t>(file.GetFileLength() - entry.offset)) {
    return kZipInvalidOffset;
  }

  if (entry.method == kMethodStored) {
    if (entry.compressed_length != size) return kZipInconsistentInformation;
    if (!file.ReadAtOffset(begin, size, entry.offset)) return kZipIoError;
  } else if (entry.method == kMethodDeflated) {
    // Negative window bits select raw deflate, as zip entries carry no zlib header or trailer.
    z_stream stream = {};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return kZipDataError;
    uint8_t input[32768];
    uint64_t left = entry.compressed_length;
    int64_t offset = entry.offset;
    size_t produced = 0;
    int result = Z_OK;
    while (result != Z_STREAM_END) {
      if (stream.avail_in == 0) {
        // Input has run out before the end of the stream; result is still Z_OK, which the check
        // after the loop turns into an error.
        if (left == 0) break;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof(input)));
        if (!file.ReadAtOffset(input, n, offset)) {
          inflateEnd(&stream);
          return kZipIoError;
        }
        offset += static_cast<int64_t>(n);
        left -= n;
        stream.next_in = input;
        stream.avail_in = static_cast<uInt>(n);
      }
      // zlib counts in uInt; hand over the output in pieces it can hold.
      uint8_t spill;
      // Once the output is full, inflate gets one spare byte so that it can still reach the end of
      // the stream. If it writes that byte, the data is longer than the entry says. An empty
      // deflated entry takes this path from the start, where begin may be null.
      const size_t room = size - produced;
      stream.next_out = room > 0 ? begin + produced : &spill;
      stream.avail_out = room > 0 ? static_cast<uInt>(std::min<size_t>(room, 1u << 30)) : 1;
      const uInt before = stream.avail_out;
      result = inflate(&stream, Z_NO_FLUSH);
      if (room == 0 && stream.avail_out != before) result = Z_DATA_ERROR;  // more than promised
      produced += room > 0 ? before - stream.avail_out : 0;
      if (result != Z_OK && result != Z_STREAM_END) {
        inflateEnd(&stream);
        return kZipDataError;
      }
    }
    inflateEnd(&stream);
    if (result != Z_STREAM_END || produced != size) return kZipDataError;
  } else {
    return kZipUnsupportedMethod;
  }

  // Covers both methods. For an empty entry the loop does not run and the CRC must be 0. Pieces of
  // 1 GiB keep the length within uInt.
  uLong crc = crc32(0, Z_NULL, 0);
  for (size_t done = 0; done < size;) {
    const size_t n = std::min<size_t>(size - done, 1u << 30);
    crc = crc32(crc, begin + done, static_cast<uInt>(n));
    done += n;
  }
  return crc == entry.crc32 ? kZipSuccess : kZipDataError;
}

int32_t ExtractEntryToVector(ZipArchive* archive, const ZipEntry64& entry,
                             std::vector<uint8_t>* out) {
  if (archive == nullptr || out == nullptr) return kZipInvalidHandle;
  // Deflate expands at most about 1032:1, stored data not at all: a claimed
  // length beyond that cannot be honest and is refused before allocating.
  const uint64_t limit = entry.method == kMethodStored
                             ? entry.compressed_length
                             : entry.compressed_length * 1032 + 1024;
  // 100 compressed bytes allow at most 100 * 1032 + 1024 = 104224. The compressed length is tested
  // first, so a value large enough to wrap that product is refused before the limit counts.
  if (entry.compressed_length > static_cast<uint64_t>(archive->mapped_zip.GetFileLength()) ||
      entry.uncompressed_length > limit ||
      entry.uncompressed_length > static_cast<uint64_t>(PTRDIFF_MAX)) {
    return kZipDataError;
  }
  out->resize(static_cast<size_t>(entry.uncompressed_length));
  const int32_t status = ExtractToMemory(archive, entry, out->data(), out->size());
  // Partial data is not handed out: after a failed extraction the vector is empty, while the
  // refusals above leave it untouched.
  if (status != kZipSuccess) out->clear();
  return status;
}
