// Proxy calls and dispatch of the table-of-operations style.
//
// Request: the interface token (written by the platform), then the
// arguments. Reply of a two-way call: the status header, then the result
// only when the status is OK; a one-way call has no reply content. The
// meta codes 0xFFFFFF (version) and 0xFFFFFE (hash) are two-way everywhere.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "binder_safe/objects.h"
#include "binder_safe/status.h"
#include "binder_safe/wire.h"

namespace binder_safe {

inline constexpr binder_flags_t kTwoWay = 0;
inline constexpr binder_flags_t kOneway = FLAG_ONEWAY;
inline constexpr uint32_t kGetInterfaceVersion = 0xFFFFFF;
inline constexpr uint32_t kGetInterfaceHash = 0xFFFFFE;

// A new request parcel for `binder`, holding its interface token.
Result<OwnedParcel> prepare_transaction(const SpIBinder& binder);

// Sends a prepared request (a failed preparation passes through unsent) and
// gives the reply parcel.
Result<OwnedParcel> transact(const SpIBinder& binder, uint32_t code, Result<OwnedParcel> request,
                             binder_flags_t flags);

status_t write_status_header(Parcel& p, const Status& status);
status_t read_status_header(const Parcel& p, Status* status);

// The first half of a proxy call: prepare, then write the arguments. A
// failing write drops the request, so nothing is sent.
template <typename... A>
Result<OwnedParcel> build_parcel(const SpIBinder& binder, const A&... args) {
  Result<OwnedParcel> request = prepare_transaction(binder);
  if (!request.ok()) return request;
  Parcel p = request->parcel();
  if (status_t st = write_all(p, args...); st != OK) return Error{st};
  return request;
}

// The second half of a one-way call: only a failed transaction counts.
Status read_oneway_response(Result<OwnedParcel> outcome);

// The second half of a two-way call without a result: the status header.
Status read_response(Result<OwnedParcel> outcome);

namespace internal {
// Reads the status header; `*done` is set when no result follows (failure
// or a status that is not OK), with the status to return.
Status read_reply_header(Result<OwnedParcel>& outcome, bool* done);

template <typename T>
status_t read_result(const Parcel& p, T& out) {
  T fresh{};
  if (status_t st = read(p, fresh); st != OK) return st;
  out = std::move(fresh);
  return OK;
}

template <typename T>
status_t read_result(const Parcel& p, Nullable<T> out) {
  T fresh{};
  if (status_t st = read(p, Nullable<T>{fresh}); st != OK) return st;
  out.value = std::move(fresh);
  return OK;
}
}  // namespace internal

// The second half of a two-way call with a result: the status header, then
// (only when OK) the result. The caller's value changes only on success.
template <typename T>
Status read_response(Result<OwnedParcel> outcome, T&& result) {
  bool done = false;
  Status status = internal::read_reply_header(outcome, &done);
  if (done) return status;
  if (status_t st = internal::read_result(outcome->parcel(), std::forward<T>(result)); st != OK) {
    return Status::from_status(st);
  }
  return Status::ok();
}

// Proxy state: the remote binder and the version and hash caches.
class ProxyState {
 public:
  explicit ProxyState(SpIBinder binder) : binder_(std::move(binder)) {}

  const SpIBinder& binder() const { return binder_; }
  Result<OwnedParcel> transact(uint32_t code, Result<OwnedParcel> request,
                               binder_flags_t flags) const {
    return binder_safe::transact(binder_, code, std::move(request), flags);
  }

  // Transacts on the first call only; a failure, or a version of -1 from
  // the peer, leaves the cache empty so the next call asks again.
  Status interface_version(int32_t* version);
  // The guard is not held during the transaction: concurrent first calls
  // may all ask, and the last answer is kept.
  Status interface_hash(std::string* hash);

 private:
  SpIBinder binder_;
  // Concurrent first callers may all store the same value; nothing else is
  // ordered by it, so relaxed accesses are enough.
  std::atomic<int32_t> cached_version_{-1};
  std::mutex hash_mutex_;
  std::optional<std::string> cached_hash_;
};

// The dispatch epilogue: UNEXPECTED_NULL anywhere in a dispatch becomes a
// reply with exception -4 (null pointer) and no transaction error. The reply
// is emptied first, so a half-written result never follows an OK header.
status_t finish_dispatch(Parcel& reply, status_t status);
template <typename F>
status_t finish_dispatch(Parcel& reply, F&& dispatch) {
  return finish_dispatch(reply, dispatch());
}

// Reads a dispatcher's arguments in order.
template <typename... A>
status_t read_args(const Parcel& p, A&&... args) {
  return read_all(p, std::forward<A>(args)...);
}

// Writes the reply of a two-way method: the status header, then the result
// when the status is OK.
template <typename... R>
status_t write_reply(Parcel& reply, const Status& status, const R&... result) {
  if (status_t st = write_status_header(reply, status); st != OK) return st;
  if (!status.is_ok()) return OK;
  return write_all(reply, result...);
}

}  // namespace binder_safe
