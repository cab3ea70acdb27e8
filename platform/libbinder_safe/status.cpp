/*
 * Wraps the platform's KStatus handle in a value type and converts between it and plain status_t
 * codes. A null status_ stands for success, and the accessors answer for it without asking the
 * platform. A non-null handle has one owning Status, whose destructor deletes it; copies build a
 * new handle and move assignment swaps handles.
 */
#include "binder_safe/status.h"

namespace binder_safe {

// Folds every code not listed into UNKNOWN_ERROR, so callers can compare against a closed set. A
// code added elsewhere loses its identity here until it is listed too.
status_t normalize_failure(status_t status) {
  switch (status) {
    case OK:
    case PERMISSION_DENIED:
    case NAME_NOT_FOUND:
    case WOULD_BLOCK:
    case NO_MEMORY:
    case ALREADY_EXISTS:
    case NO_INIT:
    case BAD_VALUE:
    case DEAD_OBJECT:
    case INVALID_OPERATION:
    case NOT_ENOUGH_DATA:
    case UNKNOWN_TRANSACTION:
    case BAD_INDEX:
    case TIMED_OUT:
    case UNKNOWN_ERROR:
    case BAD_TYPE:
    case FAILED_TRANSACTION:
    case FDS_NOT_ALLOWED:
    case UNEXPECTED_NULL:
      return status;
    default:
      return UNKNOWN_ERROR;
  }
}

Status Status::from_status(status_t status) {
  status = normalize(status);
  return status == OK ? Status() : Status(KStatus_fromStatus(status));
}

Status Status::from_exception(binder_exception_t exception, const char* message) {
  // EX_NONE is no error, so the message is dropped and success takes its null form.
  if (exception == EX_NONE) return Status();
  return Status(KStatus_fromExceptionCodeWithMessage(exception, message));
}

Status Status::from_service_specific(int32_t code, const char* message) {
  return Status(KStatus_fromServiceSpecificErrorWithMessage(code, message));
}

// Rebuilds the handle from its parts, because two owners of one pointer would delete it twice. The
// exception code picks the factory, since a transaction error and a service-specific code each
// need their own. An ok source yields a null handle even if it held a real one.
Status::Status(const Status& other) {
  if (other.is_ok()) return;
  switch (other.exception_code()) {
    case EX_TRANSACTION_FAILED:
      status_ = KStatus_fromStatus(other.transaction_error());
      break;
    case EX_SERVICE_SPECIFIC:
      status_ = KStatus_fromServiceSpecificErrorWithMessage(other.service_specific_error(),
                                                            KStatus_getMessage(other.status_));
      break;
    default:
      status_ = KStatus_fromExceptionCodeWithMessage(other.exception_code(),
                                                     KStatus_getMessage(other.status_));
  }
}

Status& Status::operator=(const Status& other) {
  // The temporary selects the move overload below, takes over the old handle in the swap and
  // deletes it on destruction.
  if (this != &other) *this = Status(other);
  return *this;
}

Status& Status::operator=(Status&& other) noexcept {
  // The old handle now sits in `other` and lives until that object is destroyed or assigned again.
  std::swap(status_, other.status_);
  return *this;
}

Status::~Status() {
  if (status_) KStatus_delete(status_);
}

bool Status::is_ok() const { return status_ == nullptr || KStatus_isOk(status_); }

binder_exception_t Status::exception_code() const {
  return status_ ? KStatus_getExceptionCode(status_) : EX_NONE;
}

status_t Status::transaction_error() const {
  return status_ ? normalize(KStatus_getStatus(status_)) : OK;
}

int32_t Status::service_specific_error() const {
  return status_ ? KStatus_getServiceSpecificError(status_) : 0;
}

std::string Status::message() const { return status_ ? KStatus_getMessage(status_) : ""; }

std::string Status::description() const {
  if (!status_) return "OK";
  const char* text = KStatus_getDescription(status_);
  // The text has to be copied before it is handed back to the platform for deletion.
  std::string out = text ? text : "";
  KStatus_deleteDescription(text);
  return out;
}

// Only a transaction failure has a status code to hand on. Other exceptions, such as
// EX_NULL_POINTER, become UNKNOWN_ERROR, so their detail is lost here.
status_t Status::to_status_t() const {
  if (is_ok()) return OK;
  if (exception_code() == EX_TRANSACTION_FAILED) return transaction_error();
  return UNKNOWN_ERROR;
}

// Compares reported values, not pointers. A null handle counts as EX_NONE, OK, 0 and an empty
// message.
bool Status::operator==(const Status& other) const {
  return exception_code() == other.exception_code() &&
         transaction_error() == other.transaction_error() &&
         service_specific_error() == other.service_specific_error() &&
         message() == other.message();
}

}  // namespace binder_safe
