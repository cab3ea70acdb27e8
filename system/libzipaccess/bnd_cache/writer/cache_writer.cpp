/*
 * Collects chunk payloads in memory and gathers them into one container file with writev, without
 * joining them in a buffer first. Write runs the private steps in order: create the temporary
 * file, fill it, set mode and owner, sync, close, rename; the first error ends the sequence. The
 * steps share cache_dir_, which decides between names relative to a descriptor and full paths, and
 * temp_dev_ with temp_ino_, which identify the file that was created. CacheUpToDate stands apart:
 * it judges an installed file by its header and descriptors and does not check payload contents.
 */
#include "bnd_cache/cache_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "bnd_cache/chunk_handler.h"
#include "bnd_cache/target_crc.h"
#include "korvane-base/file.h"
#include "korvane-base/logging.h"
#include "korvane-base/macros.h"
#include "lazyfs/lazyfs.h"
#include "writer_internal.h"

namespace korvane::bndcache {
namespace {

using korvane::base::borrowed_fd;
using korvane::base::unique_fd;

constexpr size_t kHeaderSize = sizeof(BndCacheHeader);
constexpr size_t kDescriptorSize = sizeof(ChunkHeader);
constexpr uint64_t kPayloadAlignment = 32;
// writev rejects more than IOV_MAX entries in one call, which is 1024 on Linux; WriteAll splits
// longer lists.
constexpr size_t kMaxPiecesPerWrite = 1024;
constexpr char kTempSuffix[] = ".tmp";
// Without their group and world write bits: a package that others may write
// must not make its cache writable to them.
constexpr mode_t kCacheModeMask = 0777 & ~(S_IWGRP | S_IWOTH);

// Rounds up by integer division: with alignment 32, 56 becomes 87 / 32 * 32 = 64, while 64 stays
// 64.
uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// The fallback keeps a failure from being returned as 0, which callers read as success, when errno
// was not set.
int NegErrno(int fallback = EIO) { return errno != 0 ? -errno : -fallback; }

// Writes all of `pieces`, resuming short writes where they stopped.
int WriteAll(borrowed_fd fd, std::vector<struct iovec>& pieces) {
  size_t next = 0;
  while (next < pieces.size()) {
    const int count = static_cast<int>(std::min(pieces.size() - next, kMaxPiecesPerWrite));
    ssize_t written = TEMP_FAILURE_RETRY(writev(fd.get(), &pieces[next], count));
    if (written < 0) return NegErrno();
    if (written == 0) return -EIO;
    // Fully written pieces are skipped and the first partial one is trimmed. With pieces of 48, 16
    // and 100 bytes and 70 written, 6 bytes remain after the first two, so the next call starts 6
    // bytes into the third.
    size_t left = static_cast<size_t>(written);
    while (next < pieces.size() && left >= pieces[next].iov_len) left -= pieces[next++].iov_len;
    if (left > 0) {
      pieces[next].iov_base = static_cast<char*>(pieces[next].iov_base) + left;
      pieces[next].iov_len -= left;
    }
  }
  return 0;
}

}  // namespace

// A result other than 0 from the load query counts as not fully loaded, errors included. A file
// that cannot be opened is treated the same way, so callers skip it rather than cache a package in
// an unknown state.
bool IsPartiallyLoadedLazyFsBnd(const char* bndPath) {
  if (bndPath == nullptr || !LazyFs_IsLazyFsPath(bndPath)) return false;
  unique_fd fd(TEMP_FAILURE_RETRY(open(bndPath, O_RDONLY | O_CLOEXEC)));
  if (!fd.ok()) return true;
  return LazyFs_IsFullyLoaded(fd.get()) != 0;
}

std::unique_ptr<BndCacheWriter> BndCacheWriter::Create(std::string_view bndPath,
                                                       borrowed_fd cacheDir) {
  if (bndPath.empty() || bndPath.starts_with(kModulePrefix)) return nullptr;
  const std::string path(bndPath);
  if (IsPartiallyLoadedLazyFsBnd(path.c_str())) {
    LOG(WARNING) << "Skipping cache writer creation for partially loaded LazyFS BND: " << path;
    return nullptr;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    PLOG(ERROR) << "Failed to stat BND: " << path;
    return nullptr;
  }
  return std::make_unique<BndCacheWriter>(path, BndCache::CacheNameForBndPath(path), st,
                                          cacheDir);
}

BndCacheWriter::BndCacheWriter(std::string bndPath, std::string cacheName,
                               const struct stat& st, borrowed_fd cacheDir)
    : bnd_path_(std::move(bndPath)),
      cache_name_(std::move(cacheName)),
      bnd_stat_(st),
      cache_dir_(cacheDir) {
  // AddChunk keeps at most one chunk per slot, so this capacity is enough and the vector does not
  // reallocate. Spans from GetChunk therefore survive the adding of other types.
  chunks_.reserve(kChunkSlots);
}

BndCacheWriter::~BndCacheWriter() = default;

int BndCacheWriter::AddChunk(ChunkType type, int32_t version, std::string&& payload) {
  const unsigned slot = static_cast<unsigned>(type);
  if (slot >= kChunkSlots) {
    LOG(ERROR) << "BndCache: Invalid chunk type " << slot;
    return -EINVAL;
  }
  if (version <= 0) {
    LOG(ERROR) << "BndCache: Invalid chunk version " << version;
    return -EINVAL;
  }
  // A replaced chunk keeps its position, so the file order is that of first insertion. The payload
  // is moved from only on success; a rejected call leaves the caller's string intact.
  for (Chunk& chunk : chunks_) {
    if (chunk.type == type) {
      chunk.version = version;
      chunk.payload = std::move(payload);
      return 0;
    }
  }
  chunks_.push_back({type, version, std::move(payload)});
  return 0;
}

int BndCacheWriter::AddChunk(ChunkType type, int32_t version, std::span<const uint8_t> payload) {
  return AddChunk(type, version,
                  std::string(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

// The span points into the stored string and ends its validity when that type is replaced or the
// writer is destroyed. A missing chunk and an empty payload look alike here.
std::span<const uint8_t> BndCacheWriter::GetChunk(ChunkType type) const {
  for (const Chunk& chunk : chunks_) {
    if (chunk.type == type) {
      return {reinterpret_cast<const uint8_t*>(chunk.payload.data()), chunk.payload.size()};
    }
  }
  return {};
}

// Must follow the same layout walk as WriteHeaderAndChunks: padding goes before each payload and
// none after the last. From position 56, payloads of 10 and 5 bytes start at 64 and 96 and give
// 101.
uint64_t BndCacheWriter::ByteSize() const {
  uint64_t position = kHeaderSize + kDescriptorSize * chunks_.size();
  for (const Chunk& chunk : chunks_) position = AlignUp(position, kPayloadAlignment) + chunk.payload.size();
  return position;
}

bool BndCacheWriter::CacheUpToDate() const {
  if (!cache_dir_.ok()) return false;
  const uint64_t hash = GenerateTargetCrc(bnd_stat_);
  unique_fd fd = OpenCacheFileReadOnly(cache_name_.c_str(), cache_dir_);
  if (!fd.ok()) return false;
  uint8_t bytes[kHeaderSize + kDescriptorSize * kMaxChunks];
  size_t got = 0;
  // read may return less than asked, so it repeats until the buffer is full or the file ends. A
  // small cache may end before the buffer does; the size checks below decide whether enough
  // arrived.
  while (got < sizeof(bytes)) {
    ssize_t n = TEMP_FAILURE_RETRY(read(fd.get(), bytes + got, sizeof(bytes) - got));
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < kHeaderSize) return false;
  BndCacheHeader header;
  memcpy(&header, bytes, sizeof(header));
  // The upper bound on chunk_count also keeps the descriptor loop inside the local buffer.
  if (header.magic != kBndCacheMagic || header.version != kContainerVersion ||
      header.target_hash != hash || header.chunk_count < 1 || header.chunk_count > kMaxChunks) {
    return false;
  }
  const uint64_t table_end = kHeaderSize + kDescriptorSize * uint64_t{header.chunk_count};
  struct stat st;
  if (got < table_end || fstat(fd.get(), &st) != 0 ||
      static_cast<uint64_t>(st.st_size) < table_end) {
    return false;
  }
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  for (uint32_t i = 0; i < header.chunk_count; ++i) {
    ChunkHeader d;
    memcpy(&d, bytes + kHeaderSize + i * kDescriptorSize, sizeof(d));
    // The offset is compared with the file size before the subtraction, which could otherwise
    // wrap. In a 1000-byte file, offset 900 with size 200 fails because only 100 bytes remain.
    if (d.type >= kChunkSlots || d.version <= 0 || d.offset % 8 != 0 || d.offset < table_end ||
        d.offset > file_size || d.size > file_size - d.offset) {
      return false;
    }
    // A chunk type without a registered handler is accepted at any positive version.
    const ChunkHandler* handler = GetChunkHandler(static_cast<ChunkType>(d.type));
    if (handler != nullptr && d.version != handler->GetExpectedVersion()) return false;
  }
  return true;
}

int BndCacheWriter::Write() {
  if (chunks_.empty() || chunks_.size() > kMaxChunks) return -EINVAL;
  // The hash comes from the stat given at construction, not a new one: if the package changes
  // while chunks are being built, the old payloads are not labelled with the new state.
  const uint64_t hash = GenerateTargetCrc(bnd_stat_);
  const mode_t mode = bnd_stat_.st_mode & kCacheModeMask;
  std::string temp_name;
  unique_fd fd;
  int rc = OpenTempCacheFile(mode, &temp_name, &fd);
  if (rc != 0) return rc;
  rc = WriteHeaderAndChunks(fd, hash);
  if (rc == 0) rc = ApplyPermissionsAndOwnership(fd, mode, temp_name);
  // EINVAL and EROFS mean that the file does not support syncing, so they do not fail the write.
  if (rc == 0 && TEMP_FAILURE_RETRY(fdatasync(fd.get())) != 0 && errno != EINVAL &&
      errno != EROFS) {
    PLOG(ERROR) << "Failed to fdatasync temp cache file: " << temp_name;
    rc = NegErrno();
  }
  fd.reset();
  if (rc == 0) rc = CommitTempCacheFile(temp_name);
  if (rc != 0) RemoveTempCacheFile(temp_name);
  return rc;
}

// On success the temporary file is open and its identity recorded. From then on cache_dir_ must
// stay as it is, because the later steps use it to tell whether tempName is relative or a full
// path.
int BndCacheWriter::OpenTempCacheFile(mode_t mode, std::string* tempName, unique_fd* fd) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  if (!cache_dir_.ok()) cache_dir_ = BndCache::GetCacheDirectoryFd(true);
  if (cache_dir_.ok()) {
    *tempName = cache_name_ + kTempSuffix;
    auto try_open = [&] {
      // A leftover from an interrupted write would make O_EXCL fail, so it is unlinked first.
      // O_EXCL then ensures that the descriptor refers to a newly created file.
      unlinkat(cache_dir_.get(), tempName->c_str(), 0);
      fd->reset(TEMP_FAILURE_RETRY(openat(cache_dir_.get(), tempName->c_str(), kFlags, mode)));
    };
    try_open();
    if (!fd->ok() && errno == ENOENT) {
      // The directory was removed under the descriptor: ask for it anew.
      cache_dir_ = BndCache::GetCacheDirectoryFd(true);
      if (cache_dir_.ok()) try_open();
    }
  } else {
    *tempName = BndCache::CachePathForBndPath(bnd_path_.c_str()) + kTempSuffix;
    auto try_open = [&] {
      unlink(tempName->c_str());
      fd->reset(TEMP_FAILURE_RETRY(open(tempName->c_str(), kFlags, mode)));
    };
    try_open();
    if (!fd->ok() && errno == ENOENT) {
      const std::string dir = korvane::base::Dirname(BndCache::CachePathForBndPath(bnd_path_.c_str()));
      // EEXIST is fine: another process may have created the directory since the failed open.
      if (mkdir(dir.c_str(), 0711) != 0 && errno != EEXIST) {
        PLOG(ERROR) << "Failed to create cache directory: " << dir;
        return NegErrno();
      }
      try_open();
    }
  }
  if (!fd->ok()) {
    PLOG(ERROR) << "Failed to open temp cache file: " << *tempName;
    return NegErrno();
  }
  struct stat st;
  if (fstat(fd->get(), &st) != 0) {
    PLOG(ERROR) << "Failed to stat temp cache file: " << *tempName;
    const int rc = NegErrno();
    fd->reset();
    RemoveTempCacheFile(*tempName);
    return rc;
  }
  temp_dev_ = st.st_dev;
  temp_ino_ = st.st_ino;
  return 0;
}

int BndCacheWriter::WriteHeaderAndChunks(borrowed_fd fd, uint64_t hash) const {
  const size_t n = chunks_.size();
  std::vector<uint8_t> head(kHeaderSize + kDescriptorSize * n, 0);
  const BndCacheHeader header = {kBndCacheMagic, kContainerVersion, hash,
                                 static_cast<uint32_t>(n), 0};
  memcpy(head.data(), &header, sizeof(header));

  static const uint8_t kZeros[kPayloadAlignment] = {};
  std::vector<struct iovec> pieces;
  pieces.reserve(1 + 2 * n);
  // This entry points at the head buffer, whose descriptors are filled in below. The buffer must
  // not be resized before WriteAll runs.
  pieces.push_back({head.data(), head.size()});
  uint64_t position = head.size();
  for (size_t i = 0; i < n; ++i) {
    const Chunk& chunk = chunks_[i];
    const uint64_t offset = AlignUp(position, kPayloadAlignment);
    // Offsets and sizes are 32-bit words in the file.
    if (offset > UINT32_MAX || chunk.payload.size() > UINT32_MAX) {
      LOG(ERROR) << "Chunk offset " << offset << " exceeds 32-bit limit";
      return -EFBIG;
    }
    const ChunkHeader d = {static_cast<uint32_t>(chunk.type), chunk.version,
                           static_cast<uint32_t>(chunk.payload.size()),
                           static_cast<uint32_t>(offset)};
    memcpy(head.data() + kHeaderSize + i * kDescriptorSize, &d, sizeof(d));
    if (offset > position) {
      pieces.push_back({const_cast<uint8_t*>(kZeros), static_cast<size_t>(offset - position)});
    }
    // An empty payload gets a descriptor but no piece; a trailing zero-length piece could make
    // writev return 0, which WriteAll reports as -EIO.
    if (!chunk.payload.empty()) {
      pieces.push_back({const_cast<char*>(chunk.payload.data()), chunk.payload.size()});
    }
    position = offset + chunk.payload.size();
  }
  return WriteAll(fd, pieces);
}

int BndCacheWriter::ApplyPermissionsAndOwnership(borrowed_fd fd, mode_t mode,
                                                 const std::string& tempName) const {
  // The umask may have removed bits at creation, so the mode is set again explicitly. It precedes
  // the change of owner, after which an unprivileged caller might no longer be allowed to set it.
  if (fchmod(fd.get(), mode) != 0) {
    PLOG(ERROR) << "Failed to fchmod temp cache file: " << tempName;
    return NegErrno();
  }
  struct stat dir;
  const int rc = cache_dir_.ok() ? fstat(cache_dir_.get(), &dir)
                                 : stat(BndCache::GetCacheDirectoryPath().c_str(), &dir);
  if (rc != 0) {
    PLOG(ERROR) << "Failed to stat cache directory for: " << tempName;
    return NegErrno();
  }
  // Taking over the directory's owner is best effort: a failure is at most logged and the cache is
  // still installed.
  if (fchown(fd.get(), dir.st_uid, dir.st_gid) != 0 && errno != EPERM) {
    PLOG(WARNING) << "Failed to fchown temp cache file: " << tempName;
  }
  return 0;
}

int BndCacheWriter::CheckTempFileIsOurs(const std::string& tempName) const {
  struct stat st;
  const int rc = cache_dir_.ok() ? fstatat(cache_dir_.get(), tempName.c_str(), &st,
                                           AT_SYMLINK_NOFOLLOW)
                                 : lstat(tempName.c_str(), &st);
  if (rc != 0) return NegErrno();
  // Device and inode together identify a file whatever its name. Symbolic links are not followed,
  // so a link put under the name compares as itself and gives -ESTALE.
  return st.st_dev == temp_dev_ && st.st_ino == temp_ino_ ? 0 : -ESTALE;
}

int BndCacheWriter::CommitTempCacheFile(const std::string& tempName) {
  const std::string target = cache_dir_.ok() ? cache_name_
                                             : BndCache::CachePathForBndPath(bnd_path_.c_str());
  // Another writer of the same cache name (another process) may have
  // replaced our temporary file with its own, still incomplete one:
  // installing that would publish a torn cache.
  if (const int ours = CheckTempFileIsOurs(tempName); ours != 0) {
    errno = -ours;
    PLOG(ERROR) << "Failed to rename temp file to " << target;
    return ours;
  }
  const int rc = cache_dir_.ok()
                     ? renameat(cache_dir_.get(), tempName.c_str(), cache_dir_.get(), target.c_str())
                     : rename(tempName.c_str(), target.c_str());
  if (rc != 0) {
    PLOG(ERROR) << "Failed to rename temp file to " << target;
    return NegErrno();
  }
  return 0;
}

void BndCacheWriter::RemoveTempCacheFile(const std::string& tempName) const {
  // An inode of 0 means that no identity was recorded, as when fstat failed right after creation;
  // the file is then removed by name alone.
  if (temp_ino_ != 0 && CheckTempFileIsOurs(tempName) != 0) return;  // someone else's now
  if (cache_dir_.ok()) {
    unlinkat(cache_dir_.get(), tempName.c_str(), 0);
  } else {
    unlink(tempName.c_str());
  }
}

}  // namespace korvane::bndcache
