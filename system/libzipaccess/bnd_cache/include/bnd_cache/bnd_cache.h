// The package cache container: one file per application package holding
// pre-digested chunks (a zip central-directory index, a resource table)
// behind a small fixed header, and the opened, validated, read-only mapping
// of such a file.
//
// File layout (all integers little-endian):
//   BndCacheHeader            24 bytes at offset 0
//   ChunkHeader[chunk_count]  16 bytes each, from offset 24
//   payloads                  in descriptor order; writers align each to 32
//                             bytes, readers accept any multiple of 8
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "korvane-base/mapped_file.h"
#include "korvane-base/unique_fd.h"

#define BNDCACHE_EXPORT __attribute__((visibility("default")))
#define BNDCACHE_INTERNAL __attribute__((visibility("hidden")))

namespace korvane::bndcache {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the cache records are read in place and are little-endian");

struct BndCacheHeader {
  uint32_t magic;        // "bndc"
  uint32_t version;      // kContainerVersion
  uint64_t target_hash;  // GenerateTargetCrc of the package when written
  uint32_t chunk_count;  // 1 to kMaxChunks
  uint32_t reserved;     // written as 0, ignored
};
static_assert(sizeof(BndCacheHeader) == 24);

struct ChunkHeader {
  uint32_t type;     // ChunkType, zero-extended; compared as a whole word
  int32_t version;   // payload format version, above 0 when written
  uint32_t size;     // payload bytes (0 allowed)
  uint32_t offset;   // payload position from the start of the file
};
static_assert(sizeof(ChunkHeader) == 16);

inline constexpr uint32_t kBndCacheMagic = 0x63646E62;  // "bndc"
inline constexpr uint32_t kContainerVersion = 2;
inline constexpr uint32_t kMaxChunks = 3;

// The three chunk slots; slot 2 is spare and has no name.
enum class ChunkType : uint16_t {
  kZipCache = 0,       // zip central-directory index, payload version 5
  kResourceCache = 1,  // pre-parsed resource table, payload version 9
};

class OpenResult;

// An opened cache file: owns a read-only mapping of the whole file and no
// descriptor. Move-only; a moved-from object has no mapping and its
// accessors answer as for a file too short to hold a header.
//
// The accessors never read outside the mapping, whatever the counts on disk
// say (the constructor accepts any mapping, not only validated ones).
class BNDCACHE_EXPORT BndCache {
 public:
  BndCache(std::string_view bndPath, std::unique_ptr<korvane::base::MappedFile> mapping);
  ~BndCache();
  BndCache(BndCache&& other) noexcept;
  BndCache& operator=(BndCache&& other) noexcept;
  BndCache(const BndCache&) = delete;
  BndCache& operator=(const BndCache&) = delete;

  // Opens, maps and validates a cache file by its own path (relative to
  // `dir` when `dir` is 0 or more). The result has an empty package path.
  static OpenResult OpenFromCachePath(const char* cachePath, korvane::base::borrowed_fd dir);

  // Opens the cache of a package and checks it against the package's current
  // freshness hash. Errors: EOPNOTSUPP (caching off, "/modrack/" package),
  // EINVAL (bad arguments, malformed or stale cache, package unusable),
  // ENOENT (nothing to open), or the errno of a failed open/fstat/mmap.
  static OpenResult Open(const char* bndPath, korvane::base::borrowed_fd cacheDir);
  static OpenResult Open(korvane::base::borrowed_fd bndFd, const char* bndPath,
                         korvane::base::borrowed_fd cacheDir);
  static OpenResult OpenInternal(const char* bndPath, korvane::base::borrowed_fd bndFd,
                                 korvane::base::borrowed_fd cacheDir);

  // The header, or null when the mapping is absent or under 24 bytes.
  const BndCacheHeader* File() const;
  // The chunk descriptors that lie inside the mapping.
  std::span<const ChunkHeader> Chunks() const;
  // The first descriptor of `type` in file order, or null.
  const ChunkHeader* Header(ChunkType type) const;
  // The version of that first descriptor, or 0.
  int GetChunkVersion(ChunkType type) const;
  // The payload of the first descriptor of `type` when its version equals
  // `expectedVersion` (never for 0); empty otherwise, and empty when the
  // payload does not lie inside the mapping.
  std::span<const uint8_t> Chunk(ChunkType type, int expectedVersion) const;
  // Whether the package at the remembered path still has the stored hash.
  bool UpToDate() const;

  // The package path this cache was checked against ("" when opened by its
  // own path).
  const std::string& bnd_path() const { return bnd_path_; }

  // Naming, directory and switching off (process-wide).

  // The flat file name (no directory) of the cache of a package path.
  static std::string CacheNameForBndPath(std::string_view bndPath);
  // The cache directory path followed by that name; the directory alone for
  // a null or empty path.
  static std::string CachePathForBndPath(const char* bndPath);
  // The override when set, else "/data/resource-cache/bndcache/".
  static std::string GetCacheDirectoryPath();
  // Installs a new directory override ('/' appended when missing; empty
  // restores the default), switches caching back on and returns the
  // previous override.
  static std::string SetCacheDirectoryOverride(std::string_view dir);
  // The cache directory as a path-only descriptor owned by the library, or
  // -1. With `create`, the directory is made when missing and a remembered
  // failure is retried. A descriptor once handed out stays open for the life
  // of the process, even after the override changes.
  static korvane::base::borrowed_fd GetCacheDirectoryFd(bool create);
  // Whether caching is off, by SetEnabled(false) or by one of the properties
  // "persist.sys.bnd_cache.disable", "persist.debug.bnd_cache.disable" and
  // "debug.bnd_cache.disable".
  static bool IsDisabled();
  static void SetEnabled(bool enabled);

 private:
  BNDCACHE_INTERNAL static OpenResult TryOpen(const std::string& bndPath, int bndFd,
                                              korvane::base::borrowed_fd cacheDir);
  BNDCACHE_INTERNAL bool HasHeader() const;

  std::string bnd_path_;
  std::unique_ptr<korvane::base::MappedFile> mapping_;
};

// Either a BndCache or a positive errno value.
class OpenResult {
 public:
  OpenResult(BndCache&& cache) : cache_(std::move(cache)), error_(0) {}  // NOLINT: implicit
  static OpenResult Error(int error) { return OpenResult(error); }

  bool ok() const { return error_ == 0; }
  int error() const { return error_; }
  BndCache& value() { return cache_; }
  const BndCache& value() const { return cache_; }
  BndCache* operator->() { return &cache_; }
  const BndCache* operator->() const { return &cache_; }
  BndCache& operator*() { return cache_; }

 private:
  explicit OpenResult(int error) : cache_({}, nullptr), error_(error) {}

  BndCache cache_;
  int error_;
};

// Opens `path` read-only, close-on-exec and without blocking (relative to
// `dir` when `dir` is 0 or more), retrying EINTR. On failure the result holds
// -1 and errno is the open's.
BNDCACHE_EXPORT korvane::base::unique_fd OpenCacheFileReadOnly(const char* path,
                                                              korvane::base::borrowed_fd dir);

}  // namespace korvane::bndcache
