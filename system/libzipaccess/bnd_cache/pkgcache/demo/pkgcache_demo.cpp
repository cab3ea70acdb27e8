// A short tour of libpkgcache: a cache file is written for a package with
// the test image builder into a private cache directory, opened by path and
// by descriptor, read chunk by chunk, refused once the package changes, and
// switched off and on by a system property.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "bnd_cache/bnd_cache.h"
#include "bnd_cache/maintenance.h"
#include "bnd_cache/page_prefetch.h"
#include "bnd_cache/target_crc.h"
#include "bnd_cache_testing/cache_image.h"
#include "bnd_cache_testing/temp_dir.h"
#include "korvane/properties_test.h"

namespace {

using korvane::bndcache::BndCache;
using korvane::bndcache::ChunkType;
using korvane::bndcache::OpenResult;

// strerrorname_np gives null for a number it does not know, and the "?" keeps that null away from
// printf's %s.
const char* ErrnoName(int error) {
  const char* name = strerrorname_np(error);
  return name != nullptr ? name : "?";
}

// Truncates an existing file instead of replacing it, so a rewritten package keeps its inode. A
// short write counts as failure, and close comes first in the return expression so that the
// descriptor is released even then.
bool WriteFile(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return close(fd) == 0 && ok;
}

// Stamps the image with the hash of the package's present stat data, the value TryOpen computes
// again on opening. It must therefore run after the last change to the package.
bool WriteCacheFor(const std::string& package) {
  struct stat st;
  if (stat(package.c_str(), &st) != 0) return false;
  korvane::bndcache::testing::CacheImage image;
  image.target_hash = korvane::bndcache::GenerateTargetCrc(st);
  image.chunks = {{0, 5, "<zip central-directory index>"}, {1, 9, "<pre-parsed resource table>"}};
  return image.WriteTo(BndCache::CachePathForBndPath(package.c_str()));
}

// The path printed is the one the cache was found under, which can differ from the path or
// descriptor the caller passed.
void PrintOpen(const char* how, const OpenResult& result) {
  if (!result.ok()) {
    printf("  %-28s -> refused: %s\n", how, ErrnoName(result.error()));
    return;
  }
  printf("  %-28s -> opened, found as %s\n", how, result->bnd_path().c_str());
}

}  // namespace

int main() {
  korvane::bndcache::testing::TempDir root;
  const std::string package = root.Join("app/com.example.notes/base.bnd");
  mkdir(root.Join("app").c_str(), 0755);
  mkdir(root.Join("app/com.example.notes").c_str(), 0755);
  if (!WriteFile(package, "PK\x03\x04 pretend package")) return 1;

  // The override comes before the descriptor request because it resets the stored descriptor; the
  // next request then opens the new directory, and create makes it if it is missing.
  BndCache::SetCacheDirectoryOverride(root.Join("cache"));
  // The descriptor stays with the library, which shares it across the process, so main uses it to
  // the end and does not close it.
  const int dir = BndCache::GetCacheDirectoryFd(/*create=*/true).get();
  printf("cache directory: %s (descriptor %s)\n", BndCache::GetCacheDirectoryPath().c_str(),
         dir >= 0 ? "open" : "missing");
  printf("cache name:      %s\n", BndCache::CacheNameForBndPath(package).c_str());

  if (!WriteCacheFor(package)) return 1;
  printf("\nwrote one cache; caches in the directory: %d\n", korvane::bndcache::GetCacheCount(dir));

  // The header, chunk and payload pointers used below point into the mapping this result owns, so
  // it has to stay alive while they are in use.
  OpenResult opened = BndCache::Open(package.c_str(), dir);
  if (!opened.ok()) {
    printf("open failed: %s\n", ErrnoName(opened.error()));
    return 1;
  }
  const auto* header = opened->File();
  printf("\nheader: magic 0x%08x, version %u, target hash %016llx, %u chunks\n", header->magic,
         header->version, static_cast<unsigned long long>(header->target_hash),
         header->chunk_count);
  for (const auto& c : opened->Chunks()) {
    printf("  chunk type %u version %d at offset %u, %u bytes\n", c.type, c.version, c.offset,
           c.size);
  }
  // The third request asks for version 8 of a chunk stored as version 9. Chunk wants an exact
  // match, so it returns an empty span.
  for (auto [type, version, label] : {std::tuple{ChunkType::kZipCache, 5, "zip index"},
                                      std::tuple{ChunkType::kResourceCache, 9, "resource table"},
                                      std::tuple{ChunkType::kResourceCache, 8, "resource v8"}}) {
    // A payload is a span with no terminating zero, so it is copied into a string by length before
    // it is printed.
    auto payload = opened->Chunk(type, version);
    printf("  %-15s: %s\n", label,
           payload.empty() ? "(none for this version)"
                           : std::string(reinterpret_cast<const char*>(payload.data()),
                                         payload.size()).c_str());
  }
  // The file ends with the last payload.
  const auto& last = opened->Chunks().back();
  // Chunk offsets count from the start of the file, which is where the header lies, so the header
  // pointer serves as the base of the prefetch ranges.
  std::vector<korvane::bndcache::PrefetchRange> ranges;
  for (const auto& c : opened->Chunks()) ranges.push_back({c.offset, c.size});
  korvane::bndcache::PrefetchPages(header, size_t{last.offset} + last.size, ranges, 0);
  printf("  asked the kernel to read ahead the pages of %zu payloads\n", ranges.size());

  printf("\nother ways to name the same package:\n");
  int fd = open(package.c_str(), O_RDONLY | O_CLOEXEC);
  // With no path to try, the lookup goes straight to the name the kernel reports for the
  // descriptor.
  PrintOpen("descriptor only", BndCache::Open(fd, nullptr, dir));
  // The "." component makes this path non-canonical, so it is not tried as given; the package is
  // opened and its kernel name used.
  PrintOpen("dotted path", BndCache::Open(root.Join("app/./com.example.notes/base.bnd").c_str(), dir));
  PrintOpen("/proc/self/fd path", BndCache::Open(("/proc/self/fd/" + std::to_string(fd)).c_str(), dir));
  // Refused by its prefix alone with EOPNOTSUPP, before the file system is touched, so the package
  // need not exist.
  PrintOpen("module package", BndCache::Open("/modrack/com.x/base.bnd", dir));
  close(fd);

  printf("\nthe package is updated in place:\n");
  // The new content is longer, so the stat data no longer matches what the cache was stamped with,
  // and the open below is refused with EINVAL.
  WriteFile(package, "PK\x03\x04 pretend package, version 2");
  PrintOpen("open", BndCache::Open(package.c_str(), dir));
  printf("  earlier cache up to date?    -> %s\n", opened->UpToDate() ? "yes" : "no");
  WriteCacheFor(package);
  PrintOpen("after rewriting the cache", BndCache::Open(package.c_str(), dir));

  printf("\nswitching caching off and on:\n");
  // IsDisabled keeps its last answer for as long as the property area serial stays the same, and
  // reads the properties again once the serial moves.
  korvane_test_set_property("debug.bnd_cache.disable", "true");
  printf("  debug.bnd_cache.disable=true -> IsDisabled %s\n", BndCache::IsDisabled() ? "yes" : "no");
  PrintOpen("open", BndCache::Open(package.c_str(), dir));
  korvane_test_set_property("debug.bnd_cache.disable", "");
  printf("  property cleared             -> IsDisabled %s\n", BndCache::IsDisabled() ? "yes" : "no");
  PrintOpen("open", BndCache::Open(package.c_str(), dir));
  // This flag is checked before the properties, so caching is off here although the property no
  // longer disables it.
  BndCache::SetEnabled(false);
  PrintOpen("after SetEnabled(false)", BndCache::Open(package.c_str(), dir));
  BndCache::SetEnabled(true);

  // Counts only the entries that were really unlinked, leftover temporary files included; a
  // negative value would be an error number.
  const int removed = korvane::bndcache::RemoveAllCaches(dir);
  printf("\nremoved %d cache file(s); %d left\n", removed, korvane::bndcache::GetCacheCount(dir));
  return 0;
}
