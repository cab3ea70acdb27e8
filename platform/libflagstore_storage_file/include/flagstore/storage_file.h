// The flag storage files: one package map and one flag value file per
// container, kept in a storage directory ("/metadata/flagstore" on a device)
// as "<container>.package.map" and "<container>.flag.val".
//
// Both files are little-endian and start with the same 16-byte header:
//
//   u32 magic    "KFST"
//   u32 version  1
//   u32 kind     the StorageFileType the file holds
//   u32 size     the whole file's size in bytes (a cut or grown file is refused)
//
// Package map (kind 0), after the header:
//   u32 count, u32 reserved (0)
//   count records of 24 bytes:
//     u32 name_offset, u32 name_size   the package name's bytes in the file
//     u32 boolean_start_index          the package's first boolean in the value file
//     u32 reserved (0)
//     u64 fingerprint                  the package's fingerprint from the declarations
//   then the names (not terminated)
//
// Flag value file (kind 2), after the header:
//   u32 count, then count bytes, each 0 (false) or 1 (true)
//
// Files are mapped read-only; every count, offset and size is checked against
// the mapped bytes before it is used.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>

namespace flagstore_storage {

enum class StorageFileType : uint32_t {
  package_map = 0,
  flag_map = 1,
  flag_val = 2,
  flag_info = 3,
};

// What a package's entry in the package map says.
struct PackageReadContext {
  bool package_exists = false;
  uint32_t boolean_start_index = 0;
  uint64_t fingerprint = 0;
};

namespace file {

inline constexpr uint32_t kMagic = 0x5453464b;  // "KFST"
inline constexpr uint32_t kVersion = 1;
inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kPackageMapPreamble = kHeaderSize + 8;
inline constexpr size_t kPackageRecordSize = 24;
inline constexpr size_t kFlagValPreamble = kHeaderSize + 4;

// "<dir>/<container>.package.map" or "<dir>/<container>.flag.val"; empty for
// the kinds this storage does not keep.
std::string StoragePath(std::string_view dir, std::string_view container, StorageFileType type);

// A storage file mapped read-only, its header checked. Unmapped on
// destruction.
class Mapping {
 public:
  ~Mapping();
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  StorageFileType type() const { return type_; }

 private:
  friend bool Map(std::string_view, std::string_view, StorageFileType, std::unique_ptr<Mapping>*,
                  std::string*);
  Mapping(const uint8_t* data, size_t size, StorageFileType type)
      : data_(data), size_(size), type_(type) {}

  const uint8_t* data_;
  size_t size_;
  StorageFileType type_;
};

// Maps the file of `type` for `container` in `dir`. On failure returns false
// with a message in `error` (a missing or unreadable file, a file that is not
// a regular file, a bad header).
bool Map(std::string_view dir, std::string_view container, StorageFileType type,
         std::unique_ptr<Mapping>* out, std::string* error);

enum class Lookup { kFound, kAbsent, kError };

// Finds `package` in a mapped package map. kError (with `error`) when the
// file is not a package map or a record points outside the file.
Lookup FindPackage(const Mapping& package_map, std::string_view package, PackageReadContext* out,
                   std::string* error);

// Reads the boolean at `index` of a mapped flag value file. False (with
// `error`) when the file is not a value file, the index is out of range or
// the stored byte is neither 0 nor 1.
bool ReadBoolean(const Mapping& flag_val, uint32_t index, bool* out, std::string* error);

}  // namespace file
}  // namespace flagstore_storage
