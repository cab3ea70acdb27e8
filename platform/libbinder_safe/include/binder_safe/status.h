// Status codes, binder statuses and results of the table-of-operations face.
//
// Every status this layer hands out has passed through `normalize`: the
// platform may return codes outside the known list, and callers of this
// style only ever see one of the listed codes.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <utility>

#include <korvane/binder_status.h>

namespace binder_safe {

using status_t = int32_t;

inline constexpr status_t OK = STATUS_OK;
inline constexpr status_t PERMISSION_DENIED = STATUS_PERMISSION_DENIED;
inline constexpr status_t NAME_NOT_FOUND = STATUS_NAME_NOT_FOUND;
inline constexpr status_t WOULD_BLOCK = STATUS_WOULD_BLOCK;
inline constexpr status_t NO_MEMORY = STATUS_NO_MEMORY;
inline constexpr status_t ALREADY_EXISTS = STATUS_ALREADY_EXISTS;
inline constexpr status_t NO_INIT = STATUS_NO_INIT;
inline constexpr status_t BAD_VALUE = STATUS_BAD_VALUE;
inline constexpr status_t DEAD_OBJECT = STATUS_DEAD_OBJECT;
inline constexpr status_t INVALID_OPERATION = STATUS_INVALID_OPERATION;
inline constexpr status_t NOT_ENOUGH_DATA = STATUS_NOT_ENOUGH_DATA;
inline constexpr status_t UNKNOWN_TRANSACTION = STATUS_UNKNOWN_TRANSACTION;
inline constexpr status_t BAD_INDEX = STATUS_BAD_INDEX;
inline constexpr status_t TIMED_OUT = STATUS_TIMED_OUT;
inline constexpr status_t UNKNOWN_ERROR = STATUS_UNKNOWN_ERROR;
inline constexpr status_t BAD_TYPE = STATUS_BAD_TYPE;
inline constexpr status_t FAILED_TRANSACTION = STATUS_FAILED_TRANSACTION;
inline constexpr status_t FDS_NOT_ALLOWED = STATUS_FDS_NOT_ALLOWED;
inline constexpr status_t UNEXPECTED_NULL = STATUS_UNEXPECTED_NULL;

// normalize() of a status other than OK, out of line.
status_t normalize_failure(status_t status);

// The status itself when it is one of the codes above, else UNKNOWN_ERROR.
// Inline for OK, which every value of every parcel passes through.
inline status_t normalize(status_t status) {
  return status == OK ? OK : normalize_failure(status);
}

// The result of an interface call: OK, an exception (with message and, for
// service-specific exceptions, the service's code), or a transaction error.
// OK is held without an allocation.
class Status {
 public:
  Status() = default;
  static Status ok() { return Status(); }
  static Status from_status(status_t status);
  static Status from_exception(binder_exception_t exception, const char* message = nullptr);
  static Status from_service_specific(int32_t code, const char* message = nullptr);
  // Takes ownership of a platform status (null means OK).
  static Status adopt(KStatus* status) { return Status(status); }

  Status(const Status& other);
  Status& operator=(const Status& other);
  Status(Status&& other) noexcept : status_(std::exchange(other.status_, nullptr)) {}
  Status& operator=(Status&& other) noexcept;
  ~Status();

  bool is_ok() const;
  binder_exception_t exception_code() const;
  // The transport status of a transaction error; OK otherwise.
  status_t transaction_error() const;
  int32_t service_specific_error() const;
  std::string message() const;
  // The platform's one-line description; what logs print.
  std::string description() const;
  // The status as a transaction status: OK, the transaction error, or
  // UNKNOWN_ERROR for an exception (which has no transport code).
  status_t to_status_t() const;

  // The platform status for a status-header write (OK when null).
  const KStatus* get() const { return status_; }

  bool operator==(const Status& other) const;

 private:
  explicit Status(KStatus* status) : status_(status) {}
  KStatus* status_ = nullptr;
};

// A failure carried into a Result.
struct Error {
  status_t status;
};

// A value or a failure status (never OK).
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(error.status == OK ? UNKNOWN_ERROR : error.status) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  status_t error() const { return error_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  status_t error_ = OK;
};

}  // namespace binder_safe
