#include "korvanefw/asset.h"

#include <new>

namespace korvane {

std::unique_ptr<Asset> Asset::Allocate(size_t length) {
  std::unique_ptr<Asset> asset(new Asset());
  // One spare word, so an empty file still has a buffer.
  asset->words_.reset(new (std::nothrow) uint64_t[length / 8 + 1]());
  if (!asset->words_) return nullptr;
  asset->length_ = length;
  return asset;
}

const void* Asset::getBuffer(bool /*word_aligned*/) const { return words_.get(); }

}  // namespace korvane
