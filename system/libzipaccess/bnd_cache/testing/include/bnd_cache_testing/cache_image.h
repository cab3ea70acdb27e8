// Builds package cache images byte by byte for tests, with any header and
// descriptor values, malformed ones included. Independent of the reader's
// record types on purpose, so that it can serve as the reference of the
// format.
//
//   CacheImage image;
//   image.target_hash = hash;
//   image.chunks = {{0, 5, "zip"}, {1, 9, "res"}};  // type, version, payload
//   image.WriteTo(dir + "/x.cache");
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::bndcache::testing {

struct ChunkSpec {
  ChunkSpec() = default;
  ChunkSpec(uint32_t type, int32_t version, std::string payload = {})
      : type(type), version(version), payload(std::move(payload)) {}

  uint32_t type = 0;
  int32_t version = 0;
  std::string payload;
  std::optional<uint32_t> size;    // descriptor word; default: payload size
  std::optional<uint32_t> offset;  // descriptor word; default: laid-out position
};

struct CacheImage {
  uint32_t magic = 0x63646E62;  // "bndc"
  uint32_t version = 2;
  uint64_t target_hash = 0;
  std::optional<uint32_t> chunk_count;  // default: chunks.size()
  uint32_t reserved = 0;
  // One descriptor each, in this order; payloads laid out as writers do:
  // the first at the first multiple of `alignment` after the descriptor
  // table, each next one at the first multiple after the previous end.
  std::vector<ChunkSpec> chunks;
  size_t alignment = 32;
  // Cuts the image short or pads it with zeros; default: it ends with the
  // last payload (or the descriptor table).
  std::optional<size_t> file_size;

  // Where each payload is laid out.
  std::vector<uint32_t> PayloadOffsets() const;
  std::string Build() const;
  // Creates or replaces the file; false with errno set on failure.
  bool WriteTo(const std::string& path) const;
};

}  // namespace korvane::bndcache::testing
