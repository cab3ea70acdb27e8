// Runs the zip index handler over archives written by the test zip writer.
#pragma once

#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "bnd_cache/cache_writer.h"
#include "bnd_cache/chunk_handler.h"
#include "bnd_cache/context_types.h"
#include "bnd_cache_testing/temp_dir.h"
#include "zip_chunk_handler.h"
#include "zip_testing/zip_writer.h"

namespace korvane::bndcache::ziptest_util {

struct HandlerRun {
  int result = 0;
  std::string payload;
  // True when the handler left a ZipArchivePtr in the context, where a test can pick it up after
  // the run.
  bool parked = false;
};

class ZipChunkFixture {
 public:
  ZipChunkFixture() {
    // Has to come before RunOnPackage, which looks the handler up by chunk type.
    RegisterZipChunkHandler();
    package_ = dir_.Join("app.bnd");
  }

  const std::string& package() const { return package_; }
  korvane::bndcache::testing::TempDir& dir() { return dir_; }

  // Writes `zip` as the package and runs the handler on `context`.
  HandlerRun Index(const korvane::ziptest::ZipWriter& zip, ChunkOperationContext& context) {
    zip.WriteTo(package_);
    return RunOnPackage(context);
  }
  HandlerRun Index(const korvane::ziptest::ZipWriter& zip) {
    // This context ends with the call; tests that need the parked archive pass their own context
    // to the other overload.
    ChunkOperationContext context;
    return Index(zip, context);
  }
  // Indexes whatever file is at package(), so a test can put an archive made by another tool there
  // first.
  HandlerRun RunOnPackage(ChunkOperationContext& context) {
    struct stat st;
    stat(package_.c_str(), &st);
    BndCacheWriter writer(package_, BndCache::CacheNameForBndPath(package_), st, -1);
    HandlerRun run;
    run.result = GetChunkHandler(ChunkType::kZipCache)->WriteChunk(writer, context);
    auto chunk = writer.GetChunk(ChunkType::kZipCache);
    // Copied out because the writer is local to this call.
    run.payload.assign(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    run.parked = context.FindLocal<ZipArchivePtr>() != nullptr;
    return run;
  }

 private:
  korvane::bndcache::testing::TempDir dir_;
  std::string package_;
};

// memcpy allows an unaligned `at`; the caller must ensure that at + 2 is within `s`, as nothing
// checks it.
inline uint16_t U16(const std::string& s, size_t at) {
  uint16_t v;
  memcpy(&v, s.data() + at, 2);
  return v;
}
inline uint32_t U32(const std::string& s, size_t at) {
  uint32_t v;
  memcpy(&v, s.data() + at, 4);
  return v;
}
inline uint64_t U64(const std::string& s, size_t at) {
  uint64_t v;
  memcpy(&v, s.data() + at, 8);
  return v;
}

}  // namespace korvane::bndcache::ziptest_util
