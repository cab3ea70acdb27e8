/*
 * Manages a handle as one malloc block, a header followed by descriptors and then integers.
 * Closing and freeing are separate, so descriptors still owned must be closed before the handle is
 * deleted.
 */
#include "cutils/native_handle.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" {

native_handle_t* native_handle_create(int numFds, int numInts) {
  if (numFds < 0 || numInts < 0 || numFds > NATIVE_HANDLE_MAX_FDS ||
      numInts > NATIVE_HANDLE_MAX_INTS) {
    errno = EINVAL;
    return nullptr;
  }
  // The limits above cap the sum at 2048, so it cannot overflow.
  size_t bytes = sizeof(native_handle_t) + sizeof(int) * static_cast<size_t>(numFds + numInts);
  auto* h = static_cast<native_handle_t*>(malloc(bytes));
  if (h == nullptr) return nullptr;
  h->version = static_cast<int>(sizeof(native_handle_t));
  h->numFds = numFds;
  h->numInts = numInts;
  // Close skips negative entries, so a partly filled handle can be closed.
  for (int i = 0; i < numFds; ++i) h->data[i] = -1;
  for (int i = 0; i < numInts; ++i) h->data[numFds + i] = 0;
  return h;
}

// Leaves the numbers in the array, so call it once per set of descriptors.
int native_handle_close(const native_handle_t* h) {
  if (h == nullptr || h->version != static_cast<int>(sizeof(native_handle_t))) return -EINVAL;
  for (int i = 0; i < h->numFds; ++i) {
    if (h->data[i] >= 0) close(h->data[i]);
  }
  return 0;
}

int native_handle_delete(native_handle_t* h) {
  if (h == nullptr || h->version != static_cast<int>(sizeof(native_handle_t))) return -EINVAL;
  free(h);
  return 0;
}

}  // extern "C"
