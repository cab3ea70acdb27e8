// Opening archives: the end records, the copied central directory and the
// name table.

#include "zipaccess/zip_archive.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <unordered_map>

#include "zip_archive_internal.h"
#include "zip_format.h"

using namespace zipaccess;

// The keys are views into the directory bytes that were walked, not copies, so those bytes must
// stay in place for as long as the table is used.
struct ZipArchive::NameTable {
  std::unordered_map<std::string_view, size_t> offsets;  // name -> central record offset
};

const char* ErrorCodeString(int32_t error) {
  switch (error) {
    case kZipSuccess: return "Success";
    case kZipInvalidFile: return "Invalid file";
    case kZipIoError: return "I/O error";
    case kZipInvalidHandle: return "Invalid handle";
    case kZipDuplicateEntry: return "Duplicate entry";
    case kZipEntryNotFound: return "Entry not found";
    case kZipInvalidOffset: return "Invalid offset";
    case kZipInconsistentInformation: return "Inconsistent information";
    case kZipInvalidEntryName: return "Invalid entry name";
    case kZipUnsupportedMethod: return "Unsupported compression method";
    case kZipDataError: return "Corrupt entry data";
    case kZipBufferTooSmall: return "Buffer too small";
    case kZipInvalidCache: return "Invalid index payload";
  }
  return "Unknown error";
}

// A borrowed descriptor is left open, and the archives made for paths that could not be opened
// hold -1, which is skipped.
MappedZipFile::~MappedZipFile() {
  if (owns_fd_ && fd_ >= 0) close(fd_);
}

// Reads all of len or fails; on failure part of the buffer may already be written. The range test
// subtracts rather than adds, so a huge len cannot wrap: with 100 bytes and offset 90, a len of 20
// exceeds the 10 left.
bool MappedZipFile::ReadAtOffset(uint8_t* buf, size_t len, int64_t offset) const {
  if (offset < 0 || offset > file_length_ ||
      static_cast<uint64_t>(len) > static_cast<uint64_t>(file_length_ - offset)) {
    return false;
  }
  while (len > 0) {
    // pread() may return fewer bytes than asked, hence the loop, and it leaves the file position
    // alone, so a shared descriptor is not disturbed.
    ssize_t n = pread(fd_, buf, len, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // an error, or the file shrank
    buf += n;
    len -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

ZipArchive::ZipArchive(int fd, bool owns_fd, int64_t file_length)
    : mapped_zip(fd, owns_fd, file_length) {}

ZipArchive::~ZipArchive() = default;

namespace {

// Locates and checks the end records; fills the summary and entry count.
int32_t ReadEndRecords(ZipArchive* archive) {
  const MappedZipFile& file = archive->mapped_zip;
  const int64_t length = file.GetFileLength();
  if (length < static_cast<int64_t>(kEndSize)) return kZipInvalidFile;

  // The end record sits within the last 22 + 65535 bytes; scan backwards
  // for the last signature whose comment fits in the file.
  const size_t tail_size =
      static_cast<size_t>(std::min<int64_t>(length, kEndSize + kMaxCommentLength));
  std::vector<uint8_t> tail(tail_size);
  const int64_t tail_start = length - static_cast<int64_t>(tail_size);
  if (!file.ReadAtOffset(tail.data(), tail_size, tail_start)) return kZipIoError;
  // One past the last place a 22-byte record fits, because the loop decrements before it looks. A
  // tail of 100 bytes starts at 79 and tests 78 first; a tail of 22 tests index 0 and stops.
  size_t at = tail_size - kEndSize + 1;
  bool found = false;
  while (at-- > 0) {
    if (Le32(&tail[at]) == kEndSignature &&
        at + kEndSize + Le16(&tail[at + 20]) <= tail_size) {
      found = true;
      break;
    }
  }
  if (!found) return kZipInvalidFile;
  const uint8_t* end = &tail[at];
  const uint64_t end_offset = static_cast<uint64_t>(tail_start) + at;
  uint16_t disk = Le16(end + 4), directory_disk = Le16(end + 6);
  uint64_t entries_on_disk = Le16(end + 8), entries = Le16(end + 10);
  uint64_t directory_size = Le32(end + 12), directory_offset = Le32(end + 16);
  uint64_t boundary = end_offset;  // the directory must end before this

  // A zip64 locator right before the end record overrides the counts.
  ZipArchiveSummary summary;
  if (end_offset >= kZip64LocatorSize) {
    uint8_t locator[kZip64LocatorSize];
    const uint64_t locator_offset = end_offset - kZip64LocatorSize;
    if (!file.ReadAtOffset(locator, sizeof(locator), static_cast<int64_t>(locator_offset))) {
      return kZipIoError;
    }
    if (Le32(locator) == kZip64LocatorSignature) {
      const uint64_t record_offset = Le64(locator + 8);
      // The zip64 record must lie wholly in front of its locator. The first comparison keeps the
      // subtraction in the second from wrapping.
      if (record_offset > locator_offset || locator_offset - record_offset < kZip64EndSize) {
        return kZipInvalidFile;
      }
      uint8_t record[kZip64EndSize];
      if (!file.ReadAtOffset(record, sizeof(record), static_cast<int64_t>(record_offset))) {
        return kZipIoError;
      }
      if (Le32(record) != kZip64EndSignature) return kZipInvalidFile;
      // Zero alone is acceptable, so the 32-bit disk number is reduced to 0 or 1; plain narrowing
      // to 16 bits would turn 0x10000 into 0.
      disk = Le32(record + 16) != 0 ? 1 : 0;
      directory_disk = Le32(record + 20) != 0 ? 1 : 0;
      entries_on_disk = Le64(record + 24);
      entries = Le64(record + 32);
      directory_size = Le64(record + 40);
      directory_offset = Le64(record + 48);
      boundary = record_offset;
      summary.zip64 = true;
    }
  }
  if (disk != 0 || directory_disk != 0 || entries_on_disk != entries) return kZipInvalidFile;
  // Comparing with what is left after the offset avoids a sum that could wrap for 64-bit values
  // from a zip64 record.
  if (directory_offset > boundary || directory_size > boundary - directory_offset) {
    return kZipInvalidFile;
  }
  // Every record takes at least 46 bytes: a count the directory cannot hold
  // is refused before anything is sized from it.
  if (entries > directory_size / kCentralSize) return kZipInvalidFile;
  if (directory_size > static_cast<uint64_t>(PTRDIFF_MAX)) return kZipInvalidFile;

  summary.directory_offset = directory_offset;
  summary.directory_size = directory_size;
  summary.end_offset = end_offset;
  summary.comment_length = Le16(end + 20);
  archive->summary = summary;
  archive->num_entries = entries;

  // The checks above keep this size within the file's length, so a forged size cannot cause a
  // larger allocation.
  archive->directory.resize(static_cast<size_t>(directory_size));
  if (!file.ReadAtOffset(archive->directory.data(), archive->directory.size(),
                         static_cast<int64_t>(directory_offset))) {
    return kZipIoError;
  }
  return kZipSuccess;
}

// Fills a local table and installs it only after the count has matched, so a failure leaves names
// null. The count is tested before each insertion, which makes a surplus record an invalid file
// even if its name is a duplicate.
int32_t BuildNameTable(ZipArchive* archive) {
  auto table = std::make_unique<ZipArchive::NameTable>();
  table->offsets.reserve(static_cast<size_t>(archive->num_entries));
  int32_t status = kZipSuccess;
  uint64_t count = 0;
  WalkCentralDirectory(archive->central_directory(), [&](size_t offset, std::string_view name) {
    if (count == archive->num_entries) {
      status = kZipInvalidFile;
      return false;
    }
    if (!table->offsets.emplace(name, offset).second) {
      status = kZipDuplicateEntry;
      return false;
    }
    ++count;
    return true;
  });
  if (status != kZipSuccess) return status;
  // A record among the counted ones that does not parse ends the walk early and shows up here as
  // too low a count.
  if (count != archive->num_entries) return kZipInvalidFile;
  archive->names = std::move(table);
  return kZipSuccess;
}

}  // namespace

// Visits records in directory order. The result is true when the visitor stopped the walk or the
// records fill the directory exactly, and false at a bad signature, a record that overruns the end
// or leftover bytes; an empty directory gives true.
bool WalkCentralDirectory(std::span<const uint8_t> directory,
                          const std::function<bool(size_t offset, std::string_view name)>& visit) {
  size_t offset = 0;
  while (directory.size() - offset >= kCentralSize) {
    const uint8_t* record = directory.data() + offset;
    if (Le32(record) != kCentralSignature) return false;
    const CentralLengths lengths = CentralLengthsAt(record);
    if (lengths.total() > directory.size() - offset) return false;
    std::string_view name(reinterpret_cast<const char*>(record + kCentralSize), lengths.name);
    if (!visit(offset, name)) return true;
    offset += lengths.total();
  }
  return offset == directory.size();
}

// With a handle to fill, an archive is handed out whatever the status, and the caller must close
// it. Ownership of fd passes in at once when assumed, so fd is closed even if handle is null.
int32_t OpenArchiveFd(int fd, const char* /*debug_name*/, ZipArchiveHandle* handle,
                      bool assume_ownership, uint32_t flags) {
  if (handle == nullptr) {
    if (assume_ownership && fd >= 0) close(fd);
    return kZipInvalidHandle;
  }
  struct stat st;
  const bool stat_ok = fd >= 0 && fstat(fd, &st) == 0;
  const int64_t length = stat_ok && S_ISREG(st.st_mode) ? st.st_size : 0;
  auto* archive = new ZipArchive(fd, assume_ownership, length);
  archive->open_flags = flags;
  *handle = archive;
  if (fd < 0) return kZipInvalidHandle;
  if (!stat_ok) return kZipIoError;
  if (!S_ISREG(st.st_mode)) return kZipInvalidFile;
  int32_t status = ReadEndRecords(archive);
  if (status != kZipSuccess) return status;
  // Raw archives keep names null, which makes FindEntry() scan the directory instead.
  if ((flags & kZipOpenRaw) == 0) status = BuildNameTable(archive);
  return status;
}

int32_t OpenArchiveRaw(const char* path, ZipArchiveHandle* handle, uint32_t flags) {
  if (path == nullptr) {
    if (handle != nullptr) *handle = new ZipArchive(-1, false, 0);
    return kZipInvalidHandle;
  }
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // An empty archive without a descriptor gives the caller something to close, as in the other
    // failures with a handle.
    if (handle != nullptr) *handle = new ZipArchive(-1, false, 0);
    return kZipIoError;
  }
  return OpenArchiveFd(fd, path, handle, true, flags);
}

int32_t OpenArchive(const char* path, ZipArchiveHandle* handle) {
  return OpenArchiveRaw(path, handle, kZipOpenDefault);
}

void CloseArchive(ZipArchiveHandle handle) { delete handle; }

int GetFileDescriptor(const ZipArchive* archive) {
  return archive != nullptr ? archive->mapped_zip.GetFileDescriptor() : -1;
}

int32_t FindEntry(ZipArchive* archive, std::string_view name, ZipEntry64* entry) {
  if (archive == nullptr || entry == nullptr) return kZipInvalidHandle;
  // The format stores name lengths in 16 bits, so a longer name cannot exist in an archive.
  if (name.empty() || name.size() > 0xFFFF) return kZipInvalidEntryName;
  // An attached cache answers alone; otherwise the name table does, or a scan when there is none.
  if (archive->cache != nullptr) return FindEntryInCache(archive, name, entry);
  size_t offset = SIZE_MAX;
  if (archive->names != nullptr) {
    auto it = archive->names->offsets.find(name);
    if (it != archive->names->offsets.end()) offset = it->second;
  } else {
    WalkCentralDirectory(archive->central_directory(), [&](size_t at, std::string_view n) {
      if (n != name) return true;
      offset = at;
      return false;
    });
  }
  if (offset == SIZE_MAX) return kZipEntryNotFound;
  std::vector<uint8_t> name_buffer, extra_buffer;
  const auto* record =
      reinterpret_cast<const CentralDirectoryRecord*>(archive->directory.data() + offset);
  return FindEntryInternalNoSigbus(archive, name, record, entry, &name_buffer, &extra_buffer);
}

int32_t ForEachEntry(ZipArchive* archive,
                     const std::function<bool(std::string_view, const ZipEntry64&)>& visit) {
  if (archive == nullptr) return kZipInvalidHandle;
  std::vector<uint8_t> name_buffer, extra_buffer;
  int32_t status = kZipSuccess;
  bool stopped = false;
  uint64_t count = 0;
  const bool well_formed = WalkCentralDirectory(
      archive->central_directory(), [&](size_t offset, std::string_view name) {
        // Compares the count before this record: with 2 entries declared, the third record finds 2
        // and is refused.
        if (count++ == archive->num_entries) {
          status = kZipInvalidFile;
          return false;
        }
        ZipEntry64 entry;
        const auto* record =
            reinterpret_cast<const CentralDirectoryRecord*>(archive->directory.data() + offset);
        status = FindEntryInternalNoSigbus(archive, name, record, &entry, &name_buffer,
                                           &extra_buffer);
        if (status != kZipSuccess) return false;
        // Remembered so that a visitor's early stop is not mistaken below for a directory with too
        // few records.
        stopped = !visit(name, entry);
        return !stopped;
      });
  // Applies when the walk ended by itself: leftover bytes, a broken record or a short count make
  // the listing fail, although the readable entries before that point have already been visited.
  if (status == kZipSuccess && !stopped && (!well_formed || count != archive->num_entries)) {
    status = kZipInvalidFile;
  }
  return status;
}
