// Writes zip archives byte by byte for tests: stored and deflated entries,
// separate local and central extra fields, alignment and marker fields,
// entry and archive comments, data descriptors and zip64 records. Every
// field can be set, so malformed archives are as easy to build as good
// ones. Independent of the reader on purpose.
//
//   ZipWriter zip;
//   zip.Add("res/a.xml", "<a/>").Deflate();
//   zip.Add("lib/x.so", bytes).Align(4096);
//   zip.WriteTo(dir.Join("app.bnd"));
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace korvane::ziptest {

struct ZipEntrySpec {
  std::string name;
  std::string data;  // uncompressed
  uint16_t method = 0;  // 0 stored, 8 deflated (written compressed); others stored as given
  std::string local_extra;
  std::optional<std::string> central_extra;  // default: the local extra field
  std::string comment;
  bool data_descriptor = false;       // flag bit 3, zero CRC and sizes in the local header
  bool descriptor_signature = true;   // write the optional descriptor signature
  bool zip64 = false;                 // zip64 extra fields and 0xFFFFFFFF in the records
  uint32_t mod_time = 0x5A8C6000;     // MS-DOS time and date word
  uint16_t version_made_by = 0x0314;  // Unix, 2.0
  uint16_t version_needed = 20;
  uint16_t flags = 0;                 // general-purpose bits besides bit 3
  uint16_t internal_attributes = 0;
  uint32_t external_attributes = 0100644u << 16;
  // Overrides of the central record's fields, for malformed archives (a
  // zip64 entry's local extra field declares the same sizes).
  std::optional<uint32_t> central_crc;
  std::optional<uint64_t> central_compressed;
  std::optional<uint64_t> central_uncompressed;
  std::optional<uint64_t> central_local_offset;

  // Builders.
  ZipEntrySpec& Deflate() { method = 8; return *this; }
  // A 0xCAFE marker field, then (when `alignment` is not 0) a 0xD935
  // alignment field padded so that the data starts on a multiple of
  // `alignment`; both in the local and the central record.
  ZipEntrySpec& Align(uint16_t alignment, bool marker = false) {
    align = alignment;
    this->marker = marker;
    return *this;
  }
  uint16_t align = 0;
  bool marker = false;
};

struct ZipWriter {
  std::vector<ZipEntrySpec> entries;
  std::string prefix;           // bytes before the first local header
  std::string archive_comment;
  bool zip64_end = false;       // zip64 end record and locator, 0xFFFF counts
  // Overrides of the end record, for malformed archives.
  std::optional<uint64_t> end_entries;
  std::optional<uint64_t> end_directory_offset;
  std::optional<uint64_t> end_directory_size;

  ZipEntrySpec& Add(std::string name, std::string data) {
    entries.push_back({});
    entries.back().name = std::move(name);
    entries.back().data = std::move(data);
    return entries.back();
  }

  std::string Build() const;
  // Creates or replaces the file; false with errno set on failure.
  bool WriteTo(const std::string& path) const;

  // Where each entry's data landed in the last Build(), and the directory.
  mutable std::vector<uint64_t> data_offsets;
  mutable std::vector<uint64_t> record_offsets;  // from the start of the directory
  mutable uint64_t directory_offset = 0;
  mutable uint64_t directory_size = 0;
};

// The CRC-32 of the zip format.
uint32_t Crc32(const std::string& data);
// Raw deflate (no zlib header), as zip stores it.
std::string RawDeflate(const std::string& data);

}  // namespace korvane::ziptest
