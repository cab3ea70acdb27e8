/*
 * Holds one handler pointer per chunk type in an atomic table, where null means none, and destroys
 * the objects of an operation context.
 */
#include "bnd_cache/chunk_handler.h"

#include <atomic>

#include "korvane-base/logging.h"

namespace korvane::bndcache {
namespace {

std::atomic<ChunkHandler*> g_handlers[kChunkSlots];

}  // namespace

bool ChunkHandler::IsChunkUpToDate(const BndCache&, const ChunkOperationContext&) const {
  return true;
}

ChunkHandler* RegisterChunkHandler(ChunkType type, ChunkHandler* handler) {
  const unsigned slot = static_cast<unsigned>(type);
  if (slot >= kChunkSlots) {
    LOG(ERROR) << "BndCache: ChunkType out of bounds for registration: " << slot;
    return nullptr;
  }
  // The previous handler is handed back, not deleted; passing null clears the slot.
  return g_handlers[slot].exchange(handler);
}

ChunkHandler* GetChunkHandler(ChunkType type) {
  const unsigned slot = static_cast<unsigned>(type);
  return slot < kChunkSlots ? g_handlers[slot].load() : nullptr;
}

ChunkOperationContext::~ChunkOperationContext() {
  // Later objects go first, so one may still use those added before it.
  for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) it->deleter(it->object);
}

}  // namespace korvane::bndcache
