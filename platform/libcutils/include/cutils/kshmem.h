// Shared memory regions: memfds sealed against shrinking and growing, so a
// peer that maps one can trust its size.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// A new region of `size` bytes (zero-filled), or -1 with errno set.
int kshmem_create_region(const char* name, size_t size);

// 1 when `fd` is a shared memory region, else 0.
int kshmem_valid(int fd);

// The region's size in bytes, or -1 (as size_t) with errno set.
size_t kshmem_get_size_region(int fd);

#ifdef __cplusplus
}
#endif
