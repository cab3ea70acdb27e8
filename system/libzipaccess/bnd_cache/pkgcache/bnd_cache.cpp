// The container: opening a cache file by its own path, validation, and the
// accessors of an opened cache.
#include "bnd_cache/bnd_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>

#include "bnd_cache/target_crc.h"
#include "korvane-base/macros.h"

namespace korvane::bndcache {
namespace {

using korvane::base::borrowed_fd;
using korvane::base::MappedFile;
using korvane::base::unique_fd;

constexpr size_t kHeaderSize = sizeof(BndCacheHeader);
constexpr size_t kDescriptorSize = sizeof(ChunkHeader);
constexpr uint64_t kMaxFileSize = uint64_t{1} << 32;  // offsets are 32-bit

// Every check a reader relies on, in a fixed order; `size` is the size of
// the mapping that holds `data`.
bool IsValidContainer(const char* data, size_t size) {
  const auto* header = reinterpret_cast<const BndCacheHeader*>(data);
  if (header->magic != kBndCacheMagic) return false;
  if (header->version != kContainerVersion) return false;
  if (header->chunk_count < 1 || header->chunk_count > kMaxChunks) return false;
  const size_t table_end = kHeaderSize + kDescriptorSize * header->chunk_count;
  if (table_end > size) return false;
  const auto* chunks = reinterpret_cast<const ChunkHeader*>(data + kHeaderSize);
  for (uint32_t i = 0; i < header->chunk_count; ++i) {
    const ChunkHeader& c = chunks[i];
    if (c.offset > size) return false;
    if (c.offset < table_end) return false;
    if (c.offset % 8 != 0) return false;
    if (c.size > size - c.offset) return false;
  }
  return true;
}

}  // namespace

unique_fd OpenCacheFileReadOnly(const char* path, borrowed_fd dir) {
  // O_NONBLOCK: a FIFO planted under a cache name must not hang the reader.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (dir.get() >= 0) return unique_fd(TEMP_FAILURE_RETRY(openat(dir.get(), path, kFlags)));
  return unique_fd(TEMP_FAILURE_RETRY(open(path, kFlags)));
}

BndCache::BndCache(std::string_view bndPath, std::unique_ptr<MappedFile> mapping)
    : bnd_path_(bndPath), mapping_(std::move(mapping)) {}

BndCache::~BndCache() = default;

BndCache::BndCache(BndCache&& other) noexcept
    : bnd_path_(std::exchange(other.bnd_path_, {})), mapping_(std::move(other.mapping_)) {}

BndCache& BndCache::operator=(BndCache&& other) noexcept {
  if (this != &other) {
    bnd_path_ = std::exchange(other.bnd_path_, {});
    mapping_ = std::move(other.mapping_);
  }
  return *this;
}

OpenResult BndCache::OpenFromCachePath(const char* cachePath, borrowed_fd dir) {
  if (cachePath == nullptr || cachePath[0] == '\0') return OpenResult::Error(EINVAL);
  unique_fd fd = OpenCacheFileReadOnly(cachePath, dir);
  if (!fd.ok()) return OpenResult::Error(errno);
  struct stat st;
  if (TEMP_FAILURE_RETRY(fstat(fd.get(), &st)) != 0) return OpenResult::Error(errno);
  // Only a regular file can be a cache; anything else is malformed.
  if (!S_ISREG(st.st_mode)) return OpenResult::Error(EINVAL);
  if (st.st_size < static_cast<off_t>(kHeaderSize) ||
      static_cast<uint64_t>(st.st_size) >= kMaxFileSize) {
    return OpenResult::Error(EINVAL);
  }
  const size_t size = static_cast<size_t>(st.st_size);
  std::unique_ptr<MappedFile> mapping = MappedFile::FromFd(fd, 0, size, PROT_READ);
  if (mapping == nullptr) return OpenResult::Error(errno);
  if (!IsValidContainer(mapping->data(), size)) return OpenResult::Error(EINVAL);
  // The mapping outlives the descriptor, which closes here.
  return BndCache({}, std::move(mapping));
}

bool BndCache::HasHeader() const {
  // Mappings made here start on a page; one handed to the constructor may
  // not, and the records are read in place.
  return mapping_ != nullptr && mapping_->size() >= kHeaderSize &&
         reinterpret_cast<uintptr_t>(mapping_->data()) % alignof(BndCacheHeader) == 0;
}

const BndCacheHeader* BndCache::File() const {
  return HasHeader() ? reinterpret_cast<const BndCacheHeader*>(mapping_->data()) : nullptr;
}

std::span<const ChunkHeader> BndCache::Chunks() const {
  const BndCacheHeader* header = File();
  if (header == nullptr) return {};
  // Bounded by the mapping: only descriptors that lie wholly inside it.
  const size_t fit = (mapping_->size() - kHeaderSize) / kDescriptorSize;
  const size_t count = std::min<size_t>(header->chunk_count, fit);
  return {reinterpret_cast<const ChunkHeader*>(mapping_->data() + kHeaderSize), count};
}

const ChunkHeader* BndCache::Header(ChunkType type) const {
  const uint32_t word = static_cast<uint16_t>(type);
  for (const ChunkHeader& c : Chunks()) {
    if (c.type == word) return &c;
  }
  return nullptr;
}

int BndCache::GetChunkVersion(ChunkType type) const {
  const ChunkHeader* c = Header(type);
  return c != nullptr ? c->version : 0;
}

std::span<const uint8_t> BndCache::Chunk(ChunkType type, int expectedVersion) const {
  if (expectedVersion == 0) return {};
  const ChunkHeader* c = Header(type);
  if (c == nullptr || c->version != expectedVersion) return {};
  const size_t size = mapping_->size();
  if (c->offset > size || c->size > size - c->offset) return {};
  return {reinterpret_cast<const uint8_t*>(mapping_->data()) + c->offset, c->size};
}

bool BndCache::UpToDate() const {
  struct stat st;
  if (stat(bnd_path_.c_str(), &st) != 0) return false;
  const BndCacheHeader* header = File();
  if (header == nullptr) return false;
  return header->target_hash == GenerateTargetCrc(st);
}

}  // namespace korvane::bndcache
