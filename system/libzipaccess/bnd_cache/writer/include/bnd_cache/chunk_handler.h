// The framework the chunk producers of the cache writer plug into: one
// handler per chunk type in a process-wide registry, and the per-operation
// context that carries objects (a flag resolver, options, an open archive,
// reusable scratch) between the writer and the handlers.
#pragma once

#include <stdint.h>

#include <ostream>
#include <utility>
#include <vector>

#include "bnd_cache/bnd_cache.h"

namespace korvane::bndcache {

class BndCacheWriter;
class ChunkOperationContext;

// Produces and checks the payload of one chunk type. Handlers are static
// singletons that live for the whole process; nothing deletes them through
// this interface, so it has no virtual destructor.
class BNDCACHE_EXPORT ChunkHandler {
 public:
  // The payload format version this handler writes and accepts.
  virtual int GetExpectedVersion() const = 0;
  // Builds the payload for the writer's package and adds it to the writer.
  // 0 on success (also when the package needs no such chunk), else a
  // negative errno.
  virtual int WriteChunk(BndCacheWriter& writer, ChunkOperationContext& context) const = 0;
  // Whether an existing cache's chunk of this type is still valid beyond its
  // version. True unless a handler knows better.
  virtual bool IsChunkUpToDate(const BndCache& cache, const ChunkOperationContext& context) const;
  // A human-readable dump of this handler's chunk of `cache`; diagnostics.
  virtual void AnalyzeChunk(std::ostream& out, const BndCache& cache) const = 0;

 protected:
  ~ChunkHandler() = default;
};

// Number of registry slots; the chunk types are 0 to kChunkSlots - 1.
inline constexpr unsigned kChunkSlots = 3;

// Installs `handler` for `type` and returns the handler it replaces (null at
// first). Types beyond the slots are refused with an ERROR line and null.
BNDCACHE_EXPORT ChunkHandler* RegisterChunkHandler(ChunkType type, ChunkHandler* handler);
// The handler of `type`, or null.
BNDCACHE_EXPORT ChunkHandler* GetChunkHandler(ChunkType type);

// Objects of one writer operation, at most one per type, owned by the
// context and destroyed last-added first. A context may have a parent whose
// objects Find also sees; per-worker contexts of a batch point at the
// batch's shared context, which the workers only read.
//
// Not locked: each thread changes only its own context.
class BNDCACHE_EXPORT ChunkOperationContext {
 public:
  // One distinct address per stored type. Exported, so that every library of
  // the process agrees on the tag of a type.
  template <typename T>
  struct BNDCACHE_EXPORT TypeTag {
    static const char kTag;
  };

  explicit ChunkOperationContext(const ChunkOperationContext* parent = nullptr)
      : parent_(parent) {}
  ~ChunkOperationContext();
  ChunkOperationContext(const ChunkOperationContext&) = delete;
  ChunkOperationContext& operator=(const ChunkOperationContext&) = delete;

  // Stores `value` in this context (parents untouched), replacing and
  // destroying an object of the same type held here.
  template <typename T>
  T& Add(T&& value) {
    T* object = new T(std::forward<T>(value));
    for (Slot& slot : slots_) {
      if (slot.tag == &TypeTag<T>::kTag) {
        void* old = std::exchange(slot.object, object);
        slot.deleter(old);
        slot.deleter = &Destroy<T>;
        return *object;
      }
    }
    slots_.push_back({&TypeTag<T>::kTag, object, &Destroy<T>});
    return *object;
  }

  // Destroys the object of type T held by this context itself, if any.
  template <typename T>
  void Remove() {
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->tag == &TypeTag<T>::kTag) {
        Slot slot = *it;
        slots_.erase(it);
        slot.deleter(slot.object);
        return;
      }
    }
  }

  // The object of type T of this context, else of the nearest ancestor that
  // holds one; null when none does. Read-only: what a parent holds is
  // shared by all its children.
  template <typename T>
  const T* Find() const {
    for (const ChunkOperationContext* c = this; c != nullptr; c = c->parent_) {
      if (const T* object = c->FindLocal<T>()) return object;
    }
    return nullptr;
  }

  // The object of type T held by this context itself. Per-worker objects
  // (scratch, an open archive) are looked up only this way, so a worker
  // never changes what its siblings share.
  template <typename T>
  T* FindLocal() const {
    for (const Slot& slot : slots_) {
      if (slot.tag == &TypeTag<T>::kTag) return static_cast<T*>(slot.object);
    }
    return nullptr;
  }

  const ChunkOperationContext* parent() const { return parent_; }

 private:
  struct Slot {
    const void* tag;
    void* object;
    void (*deleter)(void*);
  };

  template <typename T>
  static void Destroy(void* object) {
    delete static_cast<T*>(object);
  }

  std::vector<Slot> slots_;
  const ChunkOperationContext* parent_;
};

template <typename T>
const char ChunkOperationContext::TypeTag<T>::kTag = 0;

}  // namespace korvane::bndcache
