/*
 * Builds a cache image in memory and writes it to a file. The layout is a 24-byte header, one
 * 16-byte descriptor per chunk, then the aligned payloads, with all numbers little-endian.
 * PayloadOffsets fixes the positions, Build fills in the bytes using them, and WriteTo stores the
 * result.
 */
#include "bnd_cache_testing/cache_image.h"

#include <fcntl.h>
#include <unistd.h>

namespace korvane::bndcache::testing {
namespace {

constexpr size_t kHeaderSize = 24;
constexpr size_t kDescriptorSize = 16;

size_t AlignUp(size_t v, size_t alignment) {
  // An alignment of 0 or 1 means no padding.
  return alignment <= 1 ? v : (v + alignment - 1) / alignment * alignment;
}

void Put32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
}

void Put64(std::string& out, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

std::vector<uint32_t> CacheImage::PayloadOffsets() const {
  std::vector<uint32_t> offsets;
  size_t pos = kHeaderSize + kDescriptorSize * chunks.size();
  for (const ChunkSpec& c : chunks) {
    // With two 3-byte payloads and alignment 32, the table ends at 56, so they start at 64 and 96.
    pos = AlignUp(pos, alignment);
    offsets.push_back(static_cast<uint32_t>(pos));
    pos += c.payload.size();
  }
  return offsets;
}

std::string CacheImage::Build() const {
  const std::vector<uint32_t> offsets = PayloadOffsets();
  size_t end = kHeaderSize + kDescriptorSize * chunks.size();
  for (size_t i = 0; i < chunks.size(); ++i) end = offsets[i] + chunks[i].payload.size();
  std::string out(end, '\0');
  Put32(out, 0, magic);
  Put32(out, 4, version);
  Put64(out, 8, target_hash);
  Put32(out, 16, chunk_count.value_or(static_cast<uint32_t>(chunks.size())));
  Put32(out, 20, reserved);
  for (size_t i = 0; i < chunks.size(); ++i) {
    const ChunkSpec& c = chunks[i];
    const size_t at = kHeaderSize + kDescriptorSize * i;
    Put32(out, at, c.type);
    Put32(out, at + 4, static_cast<uint32_t>(c.version));
    Put32(out, at + 8, c.size.value_or(static_cast<uint32_t>(c.payload.size())));
    Put32(out, at + 12, c.offset.value_or(offsets[i]));
    // The payload goes to its laid-out place even when the descriptor claims another offset or
    // size.
    out.replace(offsets[i], c.payload.size(), c.payload);
  }
  // Applied last, so a cut can fall anywhere, even inside the header.
  if (file_size) out.resize(*file_size, '\0');
  return out;
}

bool CacheImage::WriteTo(const std::string& path) const {
  const std::string bytes = Build();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may be partial, so the loop continues from `done`.
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0;
}

}  // namespace korvane::bndcache::testing
