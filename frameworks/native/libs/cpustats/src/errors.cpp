// The error types and their texts.
#include <string.h>

#include "cpumeter_common/error.h"
#include "cpumeter_common/read_error.h"
#include "cpumeter_common/reader.h"
#include "cpumeter_common/seqlock.h"
#include "korvane-format/format.h"

namespace cpumeter_common {

using korvane::fmt::format;

// A nonzero `err` makes describe() append the system's text for it.
Error Error::Os(std::string message, int err) {
  Error e;
  e.message = std::move(message);
  e.os_errno = err;
  return e;
}

Error Error::Msg(std::string message) {
  Error e;
  e.message = std::move(message);
  return e;
}

// The errno text wins over `cause`, and only one of them is appended. With neither set, the
// message stands alone, so an Os error built with 0 reads like a plain one.
std::string Error::describe() const {
  if (os_errno != 0) return message + ": " + strerror(os_errno);
  if (!cause.empty()) return message + ": " + cause;
  return message;
}

std::string ReadError::text() const {
  switch (kind) {
    case Kind::NotFound: return "no entry for the key";
    case Kind::BufferTooSmall:
      // `required` is used for this kind alone.
      return format("output buffer too small; {} elements required", required);
    case Kind::Contended: return "writer held the entry's sequence lock past the retry budget";
  }
  // Reached only if `kind` holds none of the values above; the text is then empty.
  return {};
}

std::string SnapshotError::text() const {
  switch (kind) {
    case Kind::BufferTooSmall:
      return format("buffer is shorter than the map's dimension of {} words", required);
    case Kind::Torn: return "entry sequence was odd or changed during the copy";
  }
  return {};
}

std::string SeqlockContended::text() const {
  // Reports the object's own `retries`, which starts out as the full budget.
  return format("seqlock read gave up after {} retries", retries);
}

}  // namespace cpumeter_common
