// Any bytes as a cache file: opening must validate or refuse them, and the
// accessors over any mapping of them must stay inside it.
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "bnd_cache/bnd_cache.h"

namespace {

using korvane::bndcache::BndCache;
using korvane::bndcache::ChunkType;

// Touches every byte the accessors hand out.
void ReadAll(const BndCache& cache) {
  volatile uint32_t sink = 0;
  for (const auto& c : cache.Chunks()) sink = sink + c.type + c.size + c.offset;
  for (uint16_t type = 0; type < 3; ++type) {
    const auto t = static_cast<ChunkType>(type);
    const int version = cache.GetChunkVersion(t);
    for (uint8_t b : cache.Chunk(t, version)) sink = sink + b;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("fuzz.cache", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto opened = BndCache::OpenFromCachePath(path.c_str(), -1);
  if (opened.ok()) ReadAll(opened.value());
  if (size > 0) {
    auto mapping = korvane::base::MappedFile::FromFd(fd, 0, size, PROT_READ);
    if (mapping != nullptr) ReadAll(BndCache("/nowhere", std::move(mapping)));
  }
  close(fd);
  return 0;
}
