// Little-endian field access and the fixed records of the zip format
// (PKWARE APPNOTE), shared by the archive reader and the index decoder.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace zipaccess {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "zip records are read in place");

inline uint16_t Le16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}
inline uint32_t Le32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}
inline uint64_t Le64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

inline constexpr uint32_t kLocalHeaderSignature = 0x04034B50;
inline constexpr size_t kLocalHeaderSize = 30;
inline constexpr uint32_t kCentralSignature = 0x02014B50;
inline constexpr size_t kCentralSize = 46;
inline constexpr uint32_t kEndSignature = 0x06054B50;
inline constexpr size_t kEndSize = 22;
inline constexpr size_t kMaxCommentLength = 0xFFFF;
inline constexpr uint32_t kZip64LocatorSignature = 0x07064B50;
inline constexpr size_t kZip64LocatorSize = 20;
inline constexpr uint32_t kZip64EndSignature = 0x06064B50;
inline constexpr size_t kZip64EndSize = 56;
inline constexpr uint32_t kDataDescriptorSignature = 0x08074B50;
inline constexpr uint16_t kZip64ExtraId = 0x0001;
inline constexpr uint16_t kDataDescriptorFlag = 1 << 3;
inline constexpr uint16_t kEncryptedFlag = 1 << 0;
inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflated = 8;

// Lengths of the variable parts of the central record at `p`, which must
// hold at least kCentralSize bytes.
struct CentralLengths {
  uint16_t name;
  uint16_t extra;
  uint16_t comment;
  size_t total() const { return kCentralSize + name + extra + comment; }
};
inline CentralLengths CentralLengthsAt(const uint8_t* p) {
  return {Le16(p + 28), Le16(p + 30), Le16(p + 32)};
}

}  // namespace zipaccess
