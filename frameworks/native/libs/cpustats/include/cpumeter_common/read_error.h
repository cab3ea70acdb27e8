// The error of every read the client offers.
#pragma once

#include <stddef.h>

#include <string>

#include "cpumeter_common/export.h"

namespace cpumeter_common {

struct CPUMETER_EXPORT ReadError {
  enum class Kind { NotFound, BufferTooSmall, Contended };

  Kind kind = Kind::NotFound;
  size_t required = 0;  // BufferTooSmall only: elements the destination needs

  static ReadError not_found() { return {Kind::NotFound, 0}; }
  static ReadError buffer_too_small(size_t required) { return {Kind::BufferTooSmall, required}; }
  static ReadError contended() { return {Kind::Contended, 0}; }

  // "no entry for the key", "output buffer too small; 5 elements required",
  // "writer held the entry's sequence lock past the retry budget".
  std::string text() const;

  friend bool operator==(const ReadError&, const ReadError&) = default;
};

}  // namespace cpumeter_common
