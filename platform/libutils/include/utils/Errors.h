// Status values of the platform's C++ libraries: the same numbers as the
// binder core's STATUS_* codes, so a status passes between faces unchanged.
#pragma once

#include <stdint.h>

namespace korvane {

using status_t = int32_t;

enum : status_t {
  OK = 0,
  NO_ERROR = 0,
  UNKNOWN_ERROR = INT32_MIN,
  NO_MEMORY = -12,
  INVALID_OPERATION = -38,
  BAD_VALUE = -22,
  BAD_TYPE = UNKNOWN_ERROR + 1,
  NAME_NOT_FOUND = -2,
  PERMISSION_DENIED = -1,
  NO_INIT = -19,
  ALREADY_EXISTS = -17,
  DEAD_OBJECT = -32,
  FAILED_TRANSACTION = UNKNOWN_ERROR + 2,
  BAD_INDEX = -75,
  NOT_ENOUGH_DATA = -61,
  WOULD_BLOCK = -11,
  TIMED_OUT = -110,
  UNKNOWN_TRANSACTION = -74,
  FDS_NOT_ALLOWED = UNKNOWN_ERROR + 7,
  UNEXPECTED_NULL = UNKNOWN_ERROR + 8,
};

}  // namespace korvane
