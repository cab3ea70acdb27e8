// A bundle of file descriptors and integers, owned by whoever created it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define NATIVE_HANDLE_MAX_FDS 1024
#define NATIVE_HANDLE_MAX_INTS 1024

typedef struct native_handle {
  int version;  // sizeof(native_handle_t)
  int numFds;
  int numInts;
#ifdef __cplusplus
  int data[];  // numFds descriptors, then numInts integers
#else
  int data[];
#endif
} native_handle_t;

// A handle with room for the given counts (descriptors set to -1, integers
// to 0), or null when a count is negative or above its limit, or on
// allocation failure.
native_handle_t* native_handle_create(int numFds, int numInts);

// Closes every descriptor of the handle. 0, or -EINVAL for a null handle.
int native_handle_close(const native_handle_t* h);

// Frees the handle without closing its descriptors. 0, or -EINVAL.
int native_handle_delete(native_handle_t* h);

#ifdef __cplusplus
}
#endif
