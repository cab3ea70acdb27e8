// Shared by the writer's tests: a configurable chunk handler and registry
// guards.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "bnd_cache/cache_writer.h"
#include "bnd_cache/chunk_handler.h"

namespace korvane::bndcache::testing_util {

// Adds a payload made by `make` (default: "<type>:<package path>") with its
// version, or fails with `result` when that is not 0.
class FakeHandler : public ChunkHandler {
 public:
  FakeHandler(ChunkType type, int version) : version_(version), type_(type) {}

  int GetExpectedVersion() const override { return version_; }
  int WriteChunk(BndCacheWriter& writer, ChunkOperationContext& context) const override {
    calls.fetch_add(1);
    if (on_write) on_write(writer, context);
    if (result != 0) return result;
    if (skip) return 0;
    std::string payload = make ? make(writer.bnd_path())
                               : std::to_string(static_cast<int>(type_)) + ":" + writer.bnd_path();
    return writer.AddChunk(type_, version_, std::move(payload));
  }
  bool IsChunkUpToDate(const BndCache&, const ChunkOperationContext&) const override {
    return up_to_date;
  }
  void AnalyzeChunk(std::ostream& out, const BndCache&) const override { out << "fake\n"; }

  int version_;
  int result = 0;
  bool skip = false;  // succeed without a chunk
  bool up_to_date = true;
  std::function<std::string(const std::string&)> make;
  std::function<void(BndCacheWriter&, ChunkOperationContext&)> on_write;
  mutable std::atomic<int> calls{0};

 private:
  ChunkType type_;
};

// Installs a handler for one test and restores the slot afterwards.
class ScopedHandler {
 public:
  ScopedHandler(ChunkType type, ChunkHandler* handler)
      : type_(type), previous_(RegisterChunkHandler(type, handler)) {}
  ~ScopedHandler() { RegisterChunkHandler(type_, previous_); }
  ScopedHandler(const ScopedHandler&) = delete;
  ScopedHandler& operator=(const ScopedHandler&) = delete;

 private:
  ChunkType type_;
  ChunkHandler* previous_;
};

}  // namespace korvane::bndcache::testing_util
