/*
 * Turns a borrowed view of a descriptor into the queue's own copy. The constructor checks the
 * signs of the fields before widening them to unsigned types, and duplicates the descriptors last.
 * A failed check or allocation leaves handle_ null, and mapping later stops on that, while
 * quantum() and flags() still report the refused values. Copying duplicates the descriptors once
 * more, so every object closes its own set.
 */
#include <unistd.h>

#include "dup.h"
#include "fmq/MessageQueueBase.h"
#include "fmq/details.h"
#include "korvane-format/format.h"

namespace korvane {
namespace details {
namespace {

using hardware::details::logError;

// A handle of `fds` duplicates and `ints`, or null (logged).
native_handle_t* DuplicateHandle(const int* fds, size_t numFds, const int32_t* ints,
                                 size_t numInts) {
  native_handle_t* handle = nullptr;
  // Both counts are compared as size_t before the casts to int, so a huge count cannot wrap into a
  // small one.
  if (numFds <= NATIVE_HANDLE_MAX_FDS && numInts <= NATIVE_HANDLE_MAX_INTS) {
    handle = native_handle_create(static_cast<int>(numFds), static_cast<int>(numInts));
  }
  if (handle == nullptr) {
    logError("Null native_handle_t");
    return nullptr;
  }
  // A failed duplicate keeps its slot, so grantor fdIndex values still match. With 1 descriptor
  // and 2 integers, data[0] is the descriptor and data[1] and data[2] the integers.
  for (size_t i = 0; i < numFds; ++i) handle->data[i] = vodara::internal::DupCloexec(fds[i]);
  for (size_t i = 0; i < numInts; ++i) handle->data[numFds + i] = ints[i];
  return handle;
}

}  // namespace

IfgenMQDescriptorShimBase::IfgenMQDescriptorShimBase(const vodara::DescriptorFields& fields)
    : quantum_(fields.quantum), flags_(fields.flags) {
  // A quantum of 0 would divide every size computation by zero.
  if (fields.quantum <= 0 || fields.flags < 0) {
    logError(fmt::format("Invalid MQDescriptor. Values must be positive. quantum: {}. flags: {}",
                         fields.quantum, fields.flags));
    // The grantors are still empty here, so MessageQueueBase stops at its grantor count before it
    // divides by this quantum.
    return;
  }
  grantors_.reserve(fields.grantors.size());
  for (size_t i = 0; i < fields.grantors.size(); ++i) {
    const vodara::GrantorDescriptor& g = fields.grantors[i];
    if (g.offset < 0 || g.extent < 0 || g.fdIndex < 0) {
      logError(fmt::format(
          "Invalid MQDescriptor grantors. Values must be positive. Grantor index: {}. offset: "
          "{}. extent: {}",
          i, g.offset, g.extent));
      // Without a handle nothing of the copy is ever mapped.
      return;
    }
    // Negative values are gone, so the casts keep each value; upper limits are left to
    // mapGrantorDescr.
    grantors_.push_back({0, static_cast<uint32_t>(g.fdIndex), static_cast<uint32_t>(g.offset),
                         static_cast<uint64_t>(g.extent)});
  }
  handle_ = DuplicateHandle(fields.fds.data(), fields.fds.size(), fields.ints.data(),
                            fields.ints.size());
}

IfgenMQDescriptorShimBase::IfgenMQDescriptorShimBase(const IfgenMQDescriptorShimBase& other)
    : grantors_(other.grantors_), quantum_(other.quantum_), flags_(other.flags_) {
  // A refused source gives a refused copy, without a second log line.
  if (other.handle_ == nullptr) return;
  const int numFds = other.handle_->numFds;
  handle_ = DuplicateHandle(other.handle_->data, static_cast<size_t>(numFds),
                            other.handle_->data + numFds,
                            static_cast<size_t>(other.handle_->numInts));
}

IfgenMQDescriptorShimBase::~IfgenMQDescriptorShimBase() {
  if (handle_ == nullptr) return;
  // Closing reads the descriptors out of the handle, so it must come before the handle is freed.
  native_handle_close(handle_);
  native_handle_delete(handle_);
}

}  // namespace details
}  // namespace korvane
