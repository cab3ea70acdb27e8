// The status object's representation.
#pragma once

#include <stdint.h>

#include <string>

#include <korvane/binder_status.h>

struct KStatus {
  binder_exception_t exception = EX_NONE;
  binder_status_t status = STATUS_OK;  // the transport status of EX_TRANSACTION_FAILED
  int32_t service_specific = 0;        // the error of EX_SERVICE_SPECIFIC
  std::string message;
};
