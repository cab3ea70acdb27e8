// The error of opening a map: one message and, where a system call or a
// conversion failed underneath, its cause.
#pragma once

#include <string>

#include "cpumeter_common/export.h"

namespace cpumeter_common {

struct CPUMETER_EXPORT Error {
  std::string message;
  int os_errno = 0;   // the system error of a failed call, 0 when none
  std::string cause;  // any other underlying cause, empty when none

  static Error Os(std::string message, int err);
  static Error Msg(std::string message);

  // "message", "message: strerror text" or "message: cause".
  std::string describe() const;
};

}  // namespace cpumeter_common
