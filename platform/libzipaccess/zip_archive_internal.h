// Shared between the sources of the zip library.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <span>
#include <string_view>

// Visits the central records of `directory` in order, with each record's
// offset and name, until `visit` returns false. Every record visited lies
// wholly inside the directory. Returns false when the walk met bytes that
// are not a whole record (a bad signature or a record running past the
// end); true when it stopped on request or consumed the directory exactly.
bool WalkCentralDirectory(std::span<const uint8_t> directory,
                          const std::function<bool(size_t offset, std::string_view name)>& visit);

#include <vector>

struct ZipArchive;
struct ZipEntry64;
struct CentralDirectoryRecord;

// The two halves of FindEntryInternalNoSigbus: what the central record
// alone gives (offset and extra length left 0; the local header's offset
// stored), and the data offset and local extra length from the local
// header, checked against the record.
int32_t ParseCentralRecord(const ZipArchive* archive, std::string_view name,
                           const CentralDirectoryRecord* record, ZipEntry64* entry,
                           uint64_t* local_header_offset);
int32_t CompleteFromLocalHeader(ZipArchive* archive, std::string_view name, uint64_t local,
                                ZipEntry64* entry, std::vector<uint8_t>* name_buffer,
                                std::vector<uint8_t>* extra_buffer);

// FindEntry through an installed index.
int32_t FindEntryInCache(ZipArchive* archive, std::string_view name, ZipEntry64* entry);
