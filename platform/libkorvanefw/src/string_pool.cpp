/*
 * Validates a binary string pool once, then serves its strings as views or UTF-8 copies. setTo
 * checks the whole offset table and every string before it stores any pointer, so the lookups test
 * only index and encoding. Nothing is copied at load time: the caller's buffer must outlive the
 * pool and the views it returns.
 */
#include "korvanefw/string_pool.h"

#include <string.h>

#include <utils/Unicode.h>

#include "bounded.h"

namespace korvane {

ResStatus ResStringPool::setTo(const void* data, size_t size) {
  uninit();
  // Preset so that each early return reports a bad type; uninit has just emptied the pool, so a
  // failed load serves no strings.
  error_ = kResBadType;
  if (data == nullptr || reinterpret_cast<uintptr_t>(data) % 4 != 0) return error_;
  const auto* base = static_cast<const uint8_t*>(data);
  ResChunk_header chunk;
  if (!ReadChunkHeader(base, size, &chunk) || chunk.type != kChunkStringPool ||
      chunk.headerSize < sizeof(ResStringPool_header)) {
    return error_;
  }
  const auto* header = reinterpret_cast<const ResStringPool_header*>(base);
  const size_t chunk_size = chunk.size;
  const uint32_t count = header->stringCount;
  // The offset table and the string area both lie inside the chunk.
  if (count > (chunk_size - chunk.headerSize) / 4) return error_;
  // With a 28-byte header and 3 strings the table ends at 40, the lowest start accepted. The count
  // test above divides instead of multiplying, so a huge count cannot wrap.
  const size_t table_end = chunk.headerSize + size_t{count} * 4;
  const uint32_t start = header->stringsStart;
  if (start % 4 != 0 || start < table_end || start > chunk_size) return error_;
  const bool utf8 = (header->flags & ResStringPool_header::UTF8_FLAG) != 0;
  const size_t unit = utf8 ? 1 : 2;
  const auto* offsets = reinterpret_cast<const uint32_t*>(base + chunk.headerSize);
  const size_t area = chunk_size - start;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t off = offsets[i];
    if (off % 4 != 0 || off > area || area - off < 4) return error_;
    uint32_t length;
    memcpy(&length, base + start + off, 4);
    // For UTF-16 with area 20 and off 8, 8 bytes follow the length word, giving room 4 and a
    // longest string of 3 units.
    const size_t room = (area - off - 4) / unit;
    // length units plus the terminator.
    if (length >= room) return error_;
    const uint8_t* terminator = base + start + off + 4 + size_t{length} * unit;
    if (terminator[0] != 0 || (!utf8 && terminator[1] != 0)) return error_;
  }
  header_ = header;
  offsets_ = offsets;
  strings_ = base + start;
  count_ = count;
  utf8_ = utf8;
  error_ = kResNoError;
  return error_;
}

void ResStringPool::uninit() {
  header_ = nullptr;
  offsets_ = nullptr;
  strings_ = nullptr;
  count_ = 0;
  utf8_ = false;
  error_ = kResNoInit;
}

// A null result covers both an index out of range and an empty pool, where count_ is 0.
const uint8_t* ResStringPool::StringStart(size_t index) const {
  return index < count_ ? strings_ + offsets_[index] : nullptr;
}

std::optional<std::string_view> ResStringPool::string8At(size_t index) const {
  const uint8_t* s = StringStart(index);
  if (s == nullptr || !utf8_) return std::nullopt;
  uint32_t length;
  memcpy(&length, s, 4);
  return std::string_view(reinterpret_cast<const char*>(s + 4), length);
}

std::optional<std::u16string_view> ResStringPool::stringAt(size_t index) const {
  const uint8_t* s = StringStart(index);
  if (s == nullptr || utf8_) return std::nullopt;
  uint32_t length;
  memcpy(&length, s, 4);
  return std::u16string_view(reinterpret_cast<const char16_t*>(s + 4), length);
}

std::optional<std::string> ResStringPool::string8ObjectAt(size_t index) const {
  if (utf8_) {
    auto s = string8At(index);
    if (!s) return std::nullopt;
    return std::string(*s);
  }
  auto s = stringAt(index);
  if (!s) return std::nullopt;
  std::string out;
  unicode::Utf16ToUtf8(*s, &out, /*replace_invalid=*/true);
  return out;
}

std::optional<size_t> ResStringPool::indexOfString(std::string_view wanted) const {
  for (size_t i = 0; i < count_; ++i) {
    if (utf8_) {
      // Dereferencing is fine here because i is below count_ and the pool is UTF-8, the two
      // conditions string8At tests.
      if (*string8At(i) == wanted) return i;
    } else if (auto s = string8ObjectAt(i); s && *s == wanted) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace korvane
