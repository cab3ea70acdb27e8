// Assembles the cache file of one package from chunk payloads and installs
// it atomically: a temporary file next to the final one, the container
// header, mode and owner, a data sync, and a rename over the final name.
// Naming, directory and freshness hash come from libpkgcache, so readers
// accept exactly what this writes.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bnd_cache/bnd_cache.h"
#include "korvane-base/unique_fd.h"

namespace korvane::bndcache {

// Belongs to one thread.
class BNDCACHE_EXPORT BndCacheWriter {
 public:
  struct Chunk {
    ChunkType type;
    int32_t version;
    std::string payload;
  };

  // A writer for the package at `bndPath`, or null for an empty path, a
  // "/modrack/" path, a package still loading on the incremental file
  // system, or one that cannot be stat'ed. `cacheDir` is borrowed (may be
  // negative: the directory is then opened when writing).
  static std::unique_ptr<BndCacheWriter> Create(std::string_view bndPath,
                                                korvane::base::borrowed_fd cacheDir);

  // `st` is the package's stat, taken by the caller; the freshness hash and
  // the file mode come from it.
  BndCacheWriter(std::string bndPath, std::string cacheName, const struct stat& st,
                 korvane::base::borrowed_fd cacheDir);
  ~BndCacheWriter();
  BndCacheWriter(const BndCacheWriter&) = delete;
  BndCacheWriter& operator=(const BndCacheWriter&) = delete;

  // Adds or replaces (in place) the chunk of `type`. -EINVAL for a type
  // beyond the slots or a version of 0 or less.
  int AddChunk(ChunkType type, int32_t version, std::string&& payload);
  int AddChunk(ChunkType type, int32_t version, std::span<const uint8_t> payload);
  // The payload of the chunk of `type`, or empty.
  std::span<const uint8_t> GetChunk(ChunkType type) const;
  size_t ChunkCount() const { return chunks_.size(); }
  // The size of the file Write would produce.
  uint64_t ByteSize() const;

  // Whether the cache file already in the directory would be accepted for
  // this package: header, hash and descriptors (versions against the
  // registered handlers). Reads at most 72 bytes.
  bool CacheUpToDate() const;

  // Writes the cache file. 0 or a negative errno; a failure leaves the old
  // cache file untouched and removes the temporary file.
  int Write();

  const std::string& bnd_path() const { return bnd_path_; }
  const std::string& cache_name() const { return cache_name_; }

 private:
  int OpenTempCacheFile(mode_t mode, std::string* tempName,
                                          korvane::base::unique_fd* fd);
  int WriteHeaderAndChunks(korvane::base::borrowed_fd fd, uint64_t hash) const;
  int ApplyPermissionsAndOwnership(korvane::base::borrowed_fd fd, mode_t mode,
                                                     const std::string& tempName) const;
  int CommitTempCacheFile(const std::string& tempName);
  void RemoveTempCacheFile(const std::string& tempName) const;
  // 0 when the temporary file is still the one this writer created.
  int CheckTempFileIsOurs(const std::string& tempName) const;

  std::string bnd_path_;
  std::string cache_name_;
  struct stat bnd_stat_;
  korvane::base::borrowed_fd cache_dir_;
  std::vector<Chunk> chunks_;
  // The temporary file this writer created, to recognise it at the rename.
  dev_t temp_dev_ = 0;
  ino_t temp_ino_ = 0;
};

// Whether the package lies on the incremental file system and has not fully
// arrived (also when it cannot be opened to ask).
BNDCACHE_EXPORT bool IsPartiallyLoadedLazyFsBnd(const char* bndPath);

}  // namespace korvane::bndcache
