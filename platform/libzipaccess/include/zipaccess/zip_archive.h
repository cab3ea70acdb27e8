// Reading zip archives (PKWARE APPNOTE): open an archive, find and list its
// entries, check data descriptors and extract entry data.
//
// Robust against hostile and changing files: every count and offset of the
// end records and of the central directory is checked against the file, the
// central directory is copied into memory when the archive is opened (a file
// truncated afterwards cannot fault the process), and entry data is read
// with pread, never through a mapping. Deflated data is inflated by zlib.
//
//   ZipArchive* archive = nullptr;
//   if (OpenArchive(path, &archive) == 0) {
//     ZipEntry64 entry;
//     if (FindEntry(archive, "KorvaneManifest.xml", &entry) == 0) {
//       std::vector<uint8_t> bytes;
//       ExtractEntryToVector(archive, entry, &bytes);
//     }
//   }
//   CloseArchive(archive);  // also after a failed open
//
// Results are 32-bit status codes: 0 on success, a negative ZipError else.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

// The library's interface is visible from every module that includes it,
// whatever that module's default symbol visibility.
#pragma GCC visibility push(default)

enum ZipError : int32_t {
  kZipSuccess = 0,
  kZipInvalidFile = -1,             // no end record, or records that do not fit the file
  kZipIoError = -2,                 // open, stat or read failed
  kZipInvalidHandle = -3,           // null archive or descriptor
  kZipDuplicateEntry = -4,          // two central records with one name
  kZipEntryNotFound = -5,
  kZipInvalidOffset = -6,           // a local header or data outside the file
  kZipInconsistentInformation = -7, // local and central records disagree
  kZipInvalidEntryName = -8,
  kZipUnsupportedMethod = -9,
  kZipDataError = -10,              // corrupt compressed data, CRC or size mismatch
  kZipBufferTooSmall = -11,
  kZipInvalidCache = -12,           // an index payload that does not describe this archive
};

// A fixed English description of a status code.
const char* ErrorCodeString(int32_t error);

// Flags of OpenArchiveRaw.
inline constexpr uint32_t kZipOpenDefault = 0;
// Skip building the name table (and with it the duplicate-name check): the
// caller walks the central directory itself and installs an index of its
// own with InitializeCacheFromChunk. Until then lookups scan the directory.
inline constexpr uint32_t kZipOpenRaw = 16;

// One entry, as the central record (completed by the local header) gives it.
struct ZipEntry64 {
  uint16_t method = 0;               // 0 stored, 8 deflated, others unsupported
  uint32_t mod_time = 0;             // MS-DOS time (low 16 bits) and date (high 16 bits)
  bool has_data_descriptor = false;  // general-purpose flag bit 3
  uint32_t crc32 = 0;
  bool zip64_sizes = false;          // a size came from a zip64 extra field
  int64_t offset = 0;                // of the entry's data in the file
  uint16_t version_made_by = 0;      // host byte high, version low
  uint32_t external_file_attributes = 0;
  uint16_t gpbf = 0;                 // general-purpose bit flags
  bool is_text = false;              // internal attributes bit 0
  uint16_t extra_field_length = 0;   // of the local header's extra field
  uint64_t compressed_length = 0;
  uint64_t uncompressed_length = 0;
};

// The archive file: a descriptor and the length seen at open. Reads are
// bounded by that length and never fault.
class MappedZipFile {
 public:
  MappedZipFile(int fd, bool owns_fd, int64_t file_length)
      : fd_(fd), owns_fd_(owns_fd), file_length_(file_length) {}
  ~MappedZipFile();
  MappedZipFile(const MappedZipFile&) = delete;
  MappedZipFile& operator=(const MappedZipFile&) = delete;

  int GetFileDescriptor() const { return fd_; }
  int64_t GetFileLength() const { return file_length_; }
  // Reads exactly `len` bytes at `offset`; false when the range leaves the
  // file or the read comes up short (the file shrank).
  bool ReadAtOffset(uint8_t* buf, size_t len, int64_t offset) const;

 private:
  int fd_;
  bool owns_fd_;
  int64_t file_length_;
};

// The fixed 46-byte part of a central directory record, as stored.
struct __attribute__((packed)) CentralDirectoryRecord {
  static constexpr uint32_t kSignature = 0x02014B50;
  uint32_t signature;
  uint16_t version_made_by;
  uint16_t version_needed;
  uint16_t gpbf;
  uint16_t method;
  uint32_t mod_time;
  uint32_t crc32;
  uint32_t compressed_size;
  uint32_t uncompressed_size;
  uint16_t name_length;
  uint16_t extra_length;
  uint16_t comment_length;
  uint16_t disk_number;
  uint16_t internal_attributes;
  uint32_t external_attributes;
  uint32_t local_header_offset;
};
static_assert(sizeof(CentralDirectoryRecord) == 46);

// What an index payload records of the archive it was built from, so that
// it is never installed on another one.
struct ZipCacheIndex;
struct ZipCacheDeleter {
  void operator()(ZipCacheIndex* index) const;
};

struct ZipArchiveSummary {
  bool zip64 = false;            // the end records were the zip64 ones
  uint64_t directory_offset = 0; // of the central directory in the file
  uint64_t directory_size = 0;   // of the central directory in bytes
  uint64_t end_offset = 0;       // of the end of central directory record
  uint16_t comment_length = 0;   // of the archive comment
};

// An opened archive. Its state is public for readers of the central
// directory (the cache writer walks it and copies the summary into its
// index); do not modify it.
struct ZipArchive {
  ZipArchive(int fd, bool owns_fd, int64_t file_length);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // The central directory, copied from the file.
  std::span<const uint8_t> central_directory() const { return directory; }

  MappedZipFile mapped_zip;
  std::vector<uint8_t> directory;
  uint64_t num_entries = 0;
  ZipArchiveSummary summary;
  uint32_t open_flags = 0;
  // Name lookup: offsets of the central records by name (absent for a raw
  // open), or the index installed by InitializeCacheFromChunk, which takes
  // precedence.
  struct NameTable;
  std::unique_ptr<NameTable> names;
  std::unique_ptr<ZipCacheIndex, ZipCacheDeleter> cache;
};

using ZipArchiveHandle = ZipArchive*;

// Opens an archive by path, or over a descriptor (owned by the archive when
// `assume_ownership`). `*handle` is set in every case except a null handle
// pointer, and must be given to CloseArchive even when the open failed.
int32_t OpenArchive(const char* path, ZipArchiveHandle* handle);
int32_t OpenArchiveRaw(const char* path, ZipArchiveHandle* handle, uint32_t flags);
int32_t OpenArchiveFd(int fd, const char* debug_name, ZipArchiveHandle* handle,
                      bool assume_ownership, uint32_t flags = kZipOpenDefault);
// Frees the archive and closes its descriptor when owned. Null is allowed.
void CloseArchive(ZipArchiveHandle handle);

// The archive's descriptor (owned by the archive).
int GetFileDescriptor(const ZipArchive* archive);

// Fills `entry` from the central record `record` (which must lie in the
// archive's copied directory, followed by its name) and the entry's local
// header. `name` is the record's name. The two buffers are scratch space for
// the local header's name and extra field; passing the same ones for every
// call of a walk avoids allocating.
int32_t FindEntryInternalNoSigbus(ZipArchive* archive, std::string_view name,
                                  const CentralDirectoryRecord* record, ZipEntry64* entry,
                                  std::vector<uint8_t>* name_buffer,
                                  std::vector<uint8_t>* extra_buffer);

// Checks the data descriptor that follows the data of an entry that has one
// (with or without its optional signature; 32- or 64-bit sizes) against the
// central record's CRC and sizes.
int32_t ValidateDataDescriptorNoSigbus(const MappedZipFile& file, const ZipEntry64& entry);

// Finds an entry by its exact name.
int32_t FindEntry(ZipArchive* archive, std::string_view name, ZipEntry64* entry);

// Calls `visit` for each entry in central-directory order until it returns
// false. Returns the status of the first entry that cannot be read, else 0.
int32_t ForEachEntry(ZipArchive* archive,
                     const std::function<bool(std::string_view name, const ZipEntry64& entry)>& visit);

// Extracts an entry's data into exactly `size` bytes (its uncompressed
// length), checking length and CRC.
int32_t ExtractToMemory(ZipArchive* archive, const ZipEntry64& entry, uint8_t* begin,
                        size_t size);
int32_t ExtractEntryToVector(ZipArchive* archive, const ZipEntry64& entry,
                             std::vector<uint8_t>* out);

// Installs a zip index payload, as the package cache writer builds it from
// this archive's central directory, as the archive's name lookup. The
// payload is decoded and checked in full first: structure and bounds, that
// it was built from this archive, that its decision tree leads every name
// to the name's block, and that every entry matches its central record. On
// success the archive keeps what it decoded (not the span); otherwise
// nothing changes and kZipInvalidCache is returned.
int32_t InitializeCacheFromChunk(ZipArchive* archive, std::span<const uint8_t> payload);

#pragma GCC visibility pop
