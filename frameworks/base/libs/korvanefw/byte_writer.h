// Little-endian appends to the byte vectors the chunk's sections are built in.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string_view>
#include <vector>

namespace korvane {

// Whether `v` fits a 32-bit field of the payload (shifted rather than
// compared, so that 32-bit hosts, where it always fits, compile it cleanly).
inline bool FitsU32(uint64_t v) { return (v >> 32) == 0; }

inline void Put16(std::vector<uint8_t>* out, uint16_t v) {
  out->insert(out->end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 2);
}
inline void Put32(std::vector<uint8_t>* out, uint32_t v) {
  out->insert(out->end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4);
}
inline void Set32(std::vector<uint8_t>* out, size_t at, uint32_t v) {
  memcpy(out->data() + at, &v, 4);
}
// The bytes of `s` and a terminating NUL.
inline void PutName(std::vector<uint8_t>* out, std::string_view s) {
  out->insert(out->end(), s.begin(), s.end());
  out->push_back(0);
}

}  // namespace korvane
