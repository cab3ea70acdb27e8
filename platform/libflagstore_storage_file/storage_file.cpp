/*
 * Maps flag storage files read-only and answers package lookups and boolean reads from the mapped
 * bytes. Map checks the header and the entry count before it hands out a Mapping, so FindPackage
 * and ReadBoolean rely on the count and the fixed-size entries lying inside the file. Name ranges,
 * indexes and value bytes are checked when they are used. Process-wide counters record attempts,
 * including failed ones.
 */
#include "flagstore/storage_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "flagstore/storage_file_test.h"
#include "korvane-base/unique_fd.h"

namespace flagstore_storage {
namespace {

// Counted with relaxed increments: only tests read them, and storage is
// touched once per provider, never on a cached read.
std::atomic<uint64_t> g_maps{0};
std::atomic<uint64_t> g_lookups{0};
std::atomic<uint64_t> g_reads{0};

// memcpy puts no alignment demand on p, and le32toh swaps the bytes only on big-endian hosts.
uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return le32toh(v);
}

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof(v));
  return le64toh(v);
}

const char* KindName(StorageFileType type) {
  switch (type) {
    case StorageFileType::package_map: return "package map";
    case StorageFileType::flag_map: return "flag map";
    case StorageFileType::flag_val: return "flag value file";
    case StorageFileType::flag_info: return "flag info file";
  }
  // Reached only by a value that matches no enumerator.
  return "storage file";
}

std::string Errno(const char* what, const std::string& path, int err) {
  return std::string(what) + " " + path + ": " + strerror(err);
}

// Checks the header and the kind's fixed preamble against the file's size.
bool CheckLayout(const uint8_t* data, size_t size, StorageFileType type, const std::string& path,
                 std::string* error) {
  // Has to come first, because the header loads below read bytes 0 to 15.
  if (size < file::kHeaderSize) {
    *error = path + ": " + std::to_string(size) + " bytes is too short for a storage file";
    return false;
  }
  if (Load32(data) != file::kMagic) {
    *error = path + ": not a flag storage file";
    return false;
  }
  if (Load32(data + 4) != file::kVersion) {
    *error = path + ": unsupported storage version " + std::to_string(Load32(data + 4));
    return false;
  }
  if (Load32(data + 8) != static_cast<uint32_t>(type)) {
    *error = path + ": holds kind " + std::to_string(Load32(data + 8)) + ", not a " + KindName(type);
    return false;
  }
  if (Load32(data + 12) != size) {
    *error = path + ": header says " + std::to_string(Load32(data + 12)) + " bytes, file has " +
             std::to_string(size);
    return false;
  }
  // Held in 64 bits so the multiplication below cannot wrap: the largest count times 24 is about
  // 103 billion. A file with nothing but its header gets count 0 and is still refused, as both
  // preambles are longer than 16 bytes.
  const uint64_t count = size >= file::kHeaderSize + 4 ? Load32(data + file::kHeaderSize) : 0;
  uint64_t needed = 0;
  if (type == StorageFileType::package_map) {
    // Two records need 24 + 48 = 72 bytes. The names behind them are not counted here; FindPackage
    // checks each range as it reaches it.
    needed = file::kPackageMapPreamble + count * file::kPackageRecordSize;
  } else {
    // Five booleans need 20 + 5 = 25 bytes. Map has already refused the kinds that have no path,
    // so only value files come here.
    needed = file::kFlagValPreamble + count;
  }
  // Extra bytes are allowed, since a package map carries its names after the records.
  if (needed > size) {
    *error = path + ": " + std::to_string(count) + " entries do not fit in " +
             std::to_string(size) + " bytes";
    return false;
  }
  return true;
}

}  // namespace

namespace file {

std::string StoragePath(std::string_view dir, std::string_view container, StorageFileType type) {
  const char* suffix = nullptr;
  switch (type) {
    case StorageFileType::package_map: suffix = ".package.map"; break;
    case StorageFileType::flag_val: suffix = ".flag.val"; break;
    case StorageFileType::flag_map:
    case StorageFileType::flag_info: return {};
  }
  if (suffix == nullptr) return {};
  std::string path(dir);
  // Makes "/a" and "/a/" give the same path, while an empty dir gives a relative one.
  if (!path.empty() && path.back() != '/') path += '/';
  path.append(container).append(suffix);
  return path;
}

// A Mapping cannot be copied, so its range is unmapped once.
Mapping::~Mapping() { munmap(const_cast<uint8_t*>(data_), size_); }

bool Map(std::string_view dir, std::string_view container, StorageFileType type,
         std::unique_ptr<Mapping>* out, std::string* error) {
  // Counted before any check, so refused names and missing files count as attempts too.
  g_maps.fetch_add(1, std::memory_order_relaxed);
  // After a failure the caller holds no mapping, not even an earlier one.
  out->reset();
  // A container name is one path component: no separators, no "." or "..".
  if (container.empty() || container == "." || container == ".." ||
      container.find('/') != std::string_view::npos ||
      container.find('\0') != std::string_view::npos) {
    *error = "invalid container name '" + std::string(container) + "'";
    return false;
  }
  const std::string path = StoragePath(dir, container, type);
  if (path.empty()) {
    *error = std::string("no ") + KindName(type) + " is kept in this storage";
    return false;
  }
  // Non-blocking, so that a FIFO in the directory cannot stall the reader.
  korvane::base::unique_fd fd(
      TEMP_FAILURE_RETRY(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)));
  if (!fd.ok()) {
    *error = Errno("cannot open", path, errno);
    return false;
  }
  struct stat st;
  // Asks about the open descriptor rather than the path, so the answer holds for the file being
  // mapped even if the path is replaced meanwhile.
  if (fstat(fd.get(), &st) != 0) {
    *error = Errno("cannot stat", path, errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    return false;
  }
  // The lower bound also rules out an empty file, which mmap refuses; the upper bound matches the
  // header's 32-bit size field. The signed comparison runs first, so a negative size never reaches
  // the unsigned cast.
  if (st.st_size < static_cast<off_t>(kHeaderSize) || static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
    *error = path + ": " + std::to_string(st.st_size) + " bytes is not a storage file's size";
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // The mapping outlives the descriptor, which closes when this function returns.
  void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (data == MAP_FAILED) {
    *error = Errno("cannot map", path, errno);
    return false;
  }
  // Takes ownership before the layout check, so a refused file is unmapped on return. The
  // constructor is private, which rules out make_unique.
  std::unique_ptr<Mapping> mapping(new Mapping(static_cast<const uint8_t*>(data), size, type));
  if (!CheckLayout(mapping->data(), mapping->size(), type, path, error)) return false;
  *out = std::move(mapping);
  return true;
}

// Scans the records in file order and stops at the first match, so a duplicate name further on is
// ignored. A bad record ahead of the match fails the lookup, while one behind it is not reached.
Lookup FindPackage(const Mapping& map, std::string_view package, PackageReadContext* out,
                   std::string* error) {
  g_lookups.fetch_add(1, std::memory_order_relaxed);
  *out = PackageReadContext{};
  if (map.type() != StorageFileType::package_map) {
    *error = "package lookup in a file that is not a package map";
    return Lookup::kError;
  }
  const uint8_t* data = map.data();
  // The type check has to come before this load, because the layout was verified for the mapping's
  // own kind only.
  const uint32_t count = Load32(data + kHeaderSize);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* record = data + kPackageMapPreamble + size_t{i} * kPackageRecordSize;
    const uint64_t offset = Load32(record);
    const uint64_t length = Load32(record + 4);
    // Subtracting avoids a sum that could overflow, and the first test keeps the difference from
    // wrapping. In a 100-byte file, offset 90 with length 10 passes and length 11 is refused.
    if (offset > map.size() || length > map.size() - offset) {
      *error = "package map record " + std::to_string(i) + " names bytes outside the file";
      return Lookup::kError;
    }
    const std::string_view name(reinterpret_cast<const char*>(data + offset), length);
    if (name != package) continue;
    out->package_exists = true;
    out->boolean_start_index = Load32(record + 8);
    out->fingerprint = Load64(record + 16);
    return Lookup::kFound;
  }
  // Leaves the default values set at the top in `out`.
  return Lookup::kAbsent;
}

// Writes `out` only on success, so a caller's default survives a failure.
bool ReadBoolean(const Mapping& values, uint32_t index, bool* out, std::string* error) {
  g_reads.fetch_add(1, std::memory_order_relaxed);
  if (values.type() != StorageFileType::flag_val) {
    *error = "boolean read from a file that is not a flag value file";
    return false;
  }
  const uint32_t count = Load32(values.data() + kHeaderSize);
  // With a count of 0 every index is refused; with 5, index 4 is the last one accepted.
  if (index >= count) {
    *error = "flag value index " + std::to_string(index) + " is out of range (" +
             std::to_string(count) + " booleans)";
    return false;
  }
  const uint8_t byte = values.data()[kFlagValPreamble + index];
  if (byte > 1) {
    *error = "flag value " + std::to_string(index) + " holds " + std::to_string(byte) +
             ", not a boolean";
    return false;
  }
  *out = byte == 1;
  return true;
}

}  // namespace file

namespace testing {

// The counters are loaded one by one, so calls running on other threads can fall between the
// loads.
CallCounts StorageCalls() {
  return {g_maps.load(std::memory_order_relaxed), g_lookups.load(std::memory_order_relaxed),
          g_reads.load(std::memory_order_relaxed)};
}

void ResetStorageCalls() {
  g_maps.store(0, std::memory_order_relaxed);
  g_lookups.store(0, std::memory_order_relaxed);
  g_reads.store(0, std::memory_order_relaxed);
}

}  // namespace testing
}  // namespace flagstore_storage
