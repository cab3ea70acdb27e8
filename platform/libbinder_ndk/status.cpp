// Status objects, code names and the reply status header.
#include <string.h>

#include <string>

#include <korvane/binder_parcel.h>
#include <korvane/binder_status.h>

#include "parcel_internal.h"
#include "status_internal.h"

namespace {

// Builds the status for the exception constructors and keeps the fields consistent: EX_NONE
// carries no message, and EX_TRANSACTION_FAILED carries an error status. The caller owns the
// result and frees it with KStatus_delete.
KStatus* MakeStatus(binder_exception_t exception, const char* message) {
  auto* s = new KStatus();
  s->exception = exception;
  // Without this, a transaction failure made from its exception code alone would report STATUS_OK
  // as its transport status.
  if (exception == EX_TRANSACTION_FAILED) s->status = STATUS_FAILED_TRANSACTION;
  if (message != nullptr && exception != EX_NONE) s->message = message;
  return s;
}

}  // namespace

extern "C" {

// Gives a string literal that needs no freeing, or null for a value not listed, so callers must be
// ready for null.
const char* KStatus_codeName(binder_status_t status) {
  switch (status) {
    case STATUS_OK: return "OK";
    case STATUS_PERMISSION_DENIED: return "PERMISSION_DENIED";
    case STATUS_NAME_NOT_FOUND: return "NAME_NOT_FOUND";
    case STATUS_WOULD_BLOCK: return "WOULD_BLOCK";
    case STATUS_NO_MEMORY: return "NO_MEMORY";
    case STATUS_ALREADY_EXISTS: return "ALREADY_EXISTS";
    case STATUS_NO_INIT: return "NO_INIT";
    case STATUS_BAD_VALUE: return "BAD_VALUE";
    case STATUS_DEAD_OBJECT: return "DEAD_OBJECT";
    case STATUS_INVALID_OPERATION: return "INVALID_OPERATION";
    case STATUS_NOT_ENOUGH_DATA: return "NOT_ENOUGH_DATA";
    case STATUS_UNKNOWN_TRANSACTION: return "UNKNOWN_TRANSACTION";
    case STATUS_BAD_INDEX: return "BAD_INDEX";
    case STATUS_TIMED_OUT: return "TIMED_OUT";
    case STATUS_UNKNOWN_ERROR: return "UNKNOWN_ERROR";
    case STATUS_BAD_TYPE: return "BAD_TYPE";
    case STATUS_FAILED_TRANSACTION: return "FAILED_TRANSACTION";
    case STATUS_FDS_NOT_ALLOWED: return "FDS_NOT_ALLOWED";
    case STATUS_UNEXPECTED_NULL: return "UNEXPECTED_NULL";
    default: return nullptr;
  }
}

const char* KStatus_exceptionName(binder_exception_t exception) {
  switch (exception) {
    case EX_NONE: return "EX_NONE";
    case EX_SECURITY: return "EX_SECURITY";
    case EX_BAD_PARCELABLE: return "EX_BAD_PARCELABLE";
    case EX_ILLEGAL_ARGUMENT: return "EX_ILLEGAL_ARGUMENT";
    case EX_NULL_POINTER: return "EX_NULL_POINTER";
    case EX_ILLEGAL_STATE: return "EX_ILLEGAL_STATE";
    case EX_NETWORK_MAIN_THREAD: return "EX_NETWORK_MAIN_THREAD";
    case EX_UNSUPPORTED_OPERATION: return "EX_UNSUPPORTED_OPERATION";
    case EX_SERVICE_SPECIFIC: return "EX_SERVICE_SPECIFIC";
    case EX_PARCELABLE: return "EX_PARCELABLE";
    case EX_TRANSACTION_FAILED: return "EX_TRANSACTION_FAILED";
    default: return nullptr;
  }
}

KStatus* KStatus_newOk(void) { return new KStatus(); }

KStatus* KStatus_fromExceptionCode(binder_exception_t exception) {
  return MakeStatus(exception, nullptr);
}

KStatus* KStatus_fromExceptionCodeWithMessage(binder_exception_t exception, const char* message) {
  return MakeStatus(exception, message);
}

KStatus* KStatus_fromServiceSpecificError(int32_t service_specific) {
  // The null message leaves the status with an empty one, since MakeStatus copies a message only
  // when there is one.
  return KStatus_fromServiceSpecificErrorWithMessage(service_specific, nullptr);
}

KStatus* KStatus_fromServiceSpecificErrorWithMessage(int32_t service_specific,
                                                     const char* message) {
  KStatus* s = MakeStatus(EX_SERVICE_SPECIFIC, message);
  s->service_specific = service_specific;
  return s;
}

// Wraps a transport status: STATUS_OK becomes an ok status, and everything else becomes
// EX_TRANSACTION_FAILED with the given code kept, even one that has no name.
KStatus* KStatus_fromStatus(binder_status_t status) {
  auto* s = new KStatus();
  if (status != STATUS_OK) {
    s->exception = EX_TRANSACTION_FAILED;
    s->status = status;
  }
  return s;
}

bool KStatus_isOk(const KStatus* s) { return s->exception == EX_NONE; }
binder_exception_t KStatus_getExceptionCode(const KStatus* s) { return s->exception; }
int32_t KStatus_getServiceSpecificError(const KStatus* s) { return s->service_specific; }
binder_status_t KStatus_getStatus(const KStatus* s) { return s->status; }
// Points into the status object, so it is valid only until that object is deleted. An absent
// message reads as an empty string, not null.
const char* KStatus_getMessage(const KStatus* s) { return s->message.c_str(); }

// Builds a text the caller must hand to KStatus_deleteDescription. Service-specific error 7 with
// message "no" gives EX_SERVICE_SPECIFIC, its code in brackets, then ": 7: 'no'".
const char* KStatus_getDescription(const KStatus* s) {
  std::string text;
  if (s->exception == EX_NONE) {
    text = "OK";
  } else if (s->exception == EX_TRANSACTION_FAILED) {
    const char* name = KStatus_codeName(s->status);
    // The number is printed as well, so a status without a name can still be told apart.
    text = std::string("EX_TRANSACTION_FAILED: ") + (name != nullptr ? name : "UNKNOWN") + " (" +
           std::to_string(s->status) + ")";
  } else {
    const char* name = KStatus_exceptionName(s->exception);
    text = std::string(name != nullptr ? name : "EX_UNKNOWN") + " (" +
           std::to_string(s->exception) + "): ";
    if (s->exception == EX_SERVICE_SPECIFIC) text += std::to_string(s->service_specific) + ": ";
    text += "'" + s->message + "'";
  }
  return strdup(text.c_str());
}

void KStatus_deleteDescription(const char* description) {
  // Pairs with the strdup in KStatus_getDescription, so it has to be free and not delete.
  free(const_cast<char*>(description));
}

void KStatus_delete(const KStatus* s) { delete s; }

// Writes the exception code, and for a failure also the message and one extra integer whose
// meaning depends on the exception. KParcel_readStatusHeader reads the same fields in the same
// order, so the two must change together.
binder_status_t KParcel_writeStatusHeader(KParcel* parcel, const KStatus* status) {
  if (parcel == nullptr || status == nullptr) return STATUS_UNEXPECTED_NULL;
  int32_t start = KParcel_getDataPosition(parcel);
  binder_status_t result = KParcel_writeInt32(parcel, status->exception);
  // An ok status is the single integer EX_NONE; the reader stops after it too, and the reply's
  // values can follow directly.
  if (result != STATUS_OK || status->exception == EX_NONE) return result;
  // Stays 0 for exceptions that have no number of their own, but is still written so that every
  // failure has the same layout.
  int32_t extra = 0;
  if (status->exception == EX_SERVICE_SPECIFIC) extra = status->service_specific;
  if (status->exception == EX_TRANSACTION_FAILED) extra = status->status;
  result = korvane::binder::WriteString(parcel, status->message.data(),
                                        static_cast<int32_t>(status->message.size()));
  if (result == STATUS_OK) result = KParcel_writeInt32(parcel, extra);
  // Puts the position back to where the header began, so a half-written header is not left in
  // front of what the caller writes next.
  if (result != STATUS_OK) KParcel_setDataPosition(parcel, start);
  return result;
}

// Sets the output only on success, when the caller owns the new object. On an error the output is
// left as it was.
binder_status_t KParcel_readStatusHeader(const KParcel* parcel, KStatus** status) {
  if (parcel == nullptr || status == nullptr) return STATUS_UNEXPECTED_NULL;
  int32_t exception;
  binder_status_t result = KParcel_readInt32(parcel, &exception);
  if (result != STATUS_OK) return result;
  if (exception == EX_NONE) {
    *status = KStatus_newOk();
    return STATUS_OK;
  }
  std::string message;
  result = korvane::binder::ReadStdString(parcel, &message);
  if (result != STATUS_OK) return result;
  int32_t extra;
  result = KParcel_readInt32(parcel, &extra);
  if (result != STATUS_OK) return result;
  // Created after the last read that can fail, so the early returns above have nothing to free.
  auto* s = new KStatus();
  s->exception = exception;
  s->message = std::move(message);
  if (exception == EX_SERVICE_SPECIFIC) s->service_specific = extra;
  if (exception == EX_TRANSACTION_FAILED) {
    // A peer cannot make a transport error look like success.
    s->status = extra != STATUS_OK ? extra : STATUS_FAILED_TRANSACTION;
  }
  *status = s;
  return STATUS_OK;
}

}  // extern "C"
