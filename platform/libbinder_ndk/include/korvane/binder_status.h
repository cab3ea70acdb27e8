// Binder status codes, exception codes and status objects.
//
// A transaction returns a `binder_status_t` (the transport's verdict). An
// interface call returns a `KStatus`: OK, an exception (code + message, and
// an error code for service-specific exceptions), or a transport error
// carrying a `binder_status_t`. A reply's status header carries the
// exception part (see binder_parcel.h for its wire form).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t binder_status_t;
typedef int32_t binder_exception_t;

enum {
  STATUS_OK = 0,
  STATUS_PERMISSION_DENIED = -1,
  STATUS_NAME_NOT_FOUND = -2,
  STATUS_WOULD_BLOCK = -11,
  STATUS_NO_MEMORY = -12,
  STATUS_ALREADY_EXISTS = -17,
  STATUS_NO_INIT = -19,
  STATUS_BAD_VALUE = -22,
  STATUS_DEAD_OBJECT = -32,
  STATUS_INVALID_OPERATION = -38,
  STATUS_NOT_ENOUGH_DATA = -61,
  STATUS_UNKNOWN_TRANSACTION = -74,
  STATUS_BAD_INDEX = -75,
  STATUS_TIMED_OUT = -110,
  STATUS_UNKNOWN_ERROR = (-2147483647 - 1),  // 0x80000000
  STATUS_BAD_TYPE = STATUS_UNKNOWN_ERROR + 1,
  STATUS_FAILED_TRANSACTION = STATUS_UNKNOWN_ERROR + 2,
  STATUS_FDS_NOT_ALLOWED = STATUS_UNKNOWN_ERROR + 7,
  STATUS_UNEXPECTED_NULL = STATUS_UNKNOWN_ERROR + 8,
};

enum {
  EX_NONE = 0,
  EX_SECURITY = -1,
  EX_BAD_PARCELABLE = -2,
  EX_ILLEGAL_ARGUMENT = -3,
  EX_NULL_POINTER = -4,
  EX_ILLEGAL_STATE = -5,
  EX_NETWORK_MAIN_THREAD = -6,
  EX_UNSUPPORTED_OPERATION = -7,
  EX_SERVICE_SPECIFIC = -8,
  EX_PARCELABLE = -9,
  // Not an exception of the peer: the transaction itself failed, and the
  // status carries the transport's binder_status_t.
  EX_TRANSACTION_FAILED = -129,
};

// The name of a status code ("NAME_NOT_FOUND"), or null when it is not one
// of the codes above.
const char* KStatus_codeName(binder_status_t status);
// The name of an exception code ("EX_SECURITY"), or null when unknown.
const char* KStatus_exceptionName(binder_exception_t exception);

typedef struct KStatus KStatus;

KStatus* KStatus_newOk(void);
// EX_NONE gives OK; EX_TRANSACTION_FAILED gives a transport error
// FAILED_TRANSACTION; EX_SERVICE_SPECIFIC gives service-specific error 0.
KStatus* KStatus_fromExceptionCode(binder_exception_t exception);
KStatus* KStatus_fromExceptionCodeWithMessage(binder_exception_t exception, const char* message);
KStatus* KStatus_fromServiceSpecificError(int32_t serviceSpecific);
KStatus* KStatus_fromServiceSpecificErrorWithMessage(int32_t serviceSpecific, const char* message);
// STATUS_OK gives OK; any other code a transport error carrying it.
KStatus* KStatus_fromStatus(binder_status_t status);

bool KStatus_isOk(const KStatus* status);
binder_exception_t KStatus_getExceptionCode(const KStatus* status);
// The error code of an EX_SERVICE_SPECIFIC status, else 0.
int32_t KStatus_getServiceSpecificError(const KStatus* status);
// The transport status of an EX_TRANSACTION_FAILED status; STATUS_OK for
// every other status.
binder_status_t KStatus_getStatus(const KStatus* status);
// The message ("" when none). Valid as long as the status.
const char* KStatus_getMessage(const KStatus* status);
// A one-line text of the status, e.g. "OK", "EX_SECURITY (-1): 'denied'",
// "EX_SERVICE_SPECIFIC (-8): 2: 'no device'",
// "EX_TRANSACTION_FAILED: NAME_NOT_FOUND (-2)". Free it with
// KStatus_deleteDescription.
const char* KStatus_getDescription(const KStatus* status);
void KStatus_deleteDescription(const char* description);
void KStatus_delete(const KStatus* status);

#ifdef __cplusplus
}  // extern "C"
#endif
