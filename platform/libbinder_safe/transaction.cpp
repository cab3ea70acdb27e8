/*
 * Carries a binder call from request parcel to decoded status, and answers a proxy's version and
 * hash queries on top of that. prepare_transaction yields the request, transact trades it for a
 * reply, and read_response decodes the status header at the front of the reply. A failure travels
 * inside Result, so the calls can be nested without checks in between. On the serving side,
 * finish_dispatch turns an unexpected null into an exception the caller can read.
 */
#include "binder_safe/transaction.h"

namespace binder_safe {

Result<OwnedParcel> prepare_transaction(const SpIBinder& binder) {
  OwnedParcel request;
  if (status_t st = normalize(KIBinder_prepareTransaction(binder.get(), request.out())); st != OK) {
    return Error{st};
  }
  if (!request) return Error{UNEXPECTED_NULL};
  return request;
}

Result<OwnedParcel> transact(const SpIBinder& binder, uint32_t code, Result<OwnedParcel> request,
                             binder_flags_t flags) {
  // A failed prepare_transaction arrives here as an error and is passed on without any call being
  // made.
  if (!request.ok()) return request;
  OwnedParcel reply;
  status_t st = normalize(KIBinder_transact(binder.get(), code, request->out(), reply.out(), flags));
  if (st != OK) return Error{st};
  // An OK status without a parcel would leave the caller nothing to read, so it counts as a
  // failure.
  if (!reply) return Error{UNEXPECTED_NULL};
  return reply;
}

status_t write_status_header(Parcel& p, const Status& status) {
  if (status.get() != nullptr) return normalize(KParcel_writeStatusHeader(p.get(), status.get()));
  // Success is held as a null handle, but the header is written from a real one, so a temporary is
  // made. Its status is saved first so that the handle is deleted on failure too.
  KStatus* ok = KStatus_newOk();
  status_t st = normalize(KParcel_writeStatusHeader(p.get(), ok));
  KStatus_delete(ok);
  return st;
}

// `*status` is replaced only on success, and then owns the handle that was read.
status_t read_status_header(const Parcel& p, Status* status) {
  KStatus* read = nullptr;
  if (status_t st = normalize(KParcel_readStatusHeader(p.get(), &read)); st != OK) return st;
  *status = Status::adopt(read);
  return OK;
}

Status read_oneway_response(Result<OwnedParcel> outcome) {
  // The reply of a one-way call is dropped unread.
  return outcome.ok() ? Status::ok() : Status::from_status(outcome.error());
}

namespace internal {

// `*done` ends up false only when the header was read and reports ok, which means that return
// values may follow in the parcel. A transport error, an unreadable header or an exception leaves
// it true.
Status read_reply_header(Result<OwnedParcel>& outcome, bool* done) {
  *done = true;
  if (!outcome.ok()) return Status::from_status(outcome.error());
  Status status;
  if (status_t st = read_status_header(outcome->parcel(), &status); st != OK) {
    return Status::from_status(st);
  }
  *done = !status.is_ok();
  return status;
}

}  // namespace internal

Status read_response(Result<OwnedParcel> outcome) {
  bool done = false;
  // With no return values to read, `done` has no further use.
  return internal::read_reply_header(outcome, &done);
}

Status ProxyState::interface_version(int32_t* version) {
  // -1 marks a version not fetched yet. Relaxed order is enough because no other data is published
  // with the number. Threads that race here may each ask the remote side, and a failed call is not
  // cached.
  const int32_t cached = cached_version_.load(std::memory_order_relaxed);
  if (cached != -1) {
    *version = cached;
    return Status::ok();
  }
  int32_t answer = -1;
  Status status = read_response(
      transact(kGetInterfaceVersion, prepare_transaction(binder_), kTwoWay), answer);
  if (!status.is_ok()) return status;
  cached_version_.store(answer, std::memory_order_relaxed);
  *version = answer;
  return status;
}

Status ProxyState::interface_hash(std::string* hash) {
  {
    // The lock covers only the cache, not the call below, so a slow remote side does not block
    // other threads. Two threads may therefore both fetch the hash, and the later store wins.
    std::lock_guard<std::mutex> lock(hash_mutex_);
    if (cached_hash_) {
      *hash = *cached_hash_;
      return Status::ok();
    }
  }
  std::string answer;
  Status status =
      read_response(transact(kGetInterfaceHash, prepare_transaction(binder_), kTwoWay), answer);
  if (!status.is_ok()) return status;
  {
    std::lock_guard<std::mutex> lock(hash_mutex_);
    cached_hash_ = answer;
  }
  *hash = std::move(answer);
  return status;
}

status_t finish_dispatch(Parcel& reply, status_t status) {
  if (status != UNEXPECTED_NULL) return status;
  // Whatever the dispatch wrote before the failure must not reach the
  // caller behind the exception header.
  if (status_t st = normalize(KParcel_reset(reply.get())); st != OK) return st;
  // When this write succeeds, the dispatch returns OK, so the caller sees EX_NULL_POINTER instead
  // of a failed transaction.
  return write_status_header(reply, Status::from_exception(EX_NULL_POINTER));
}

}  // namespace binder_safe
