// File-descriptor ownership tags. This host keeps no ownership table: tags
// are accepted and ignored, and closing with a tag is a plain close.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum korvane_fdsan_owner_type {
  KORVANE_FDSAN_OWNER_TYPE_GENERIC_00 = 0,
  KORVANE_FDSAN_OWNER_TYPE_UNIQUE_FD = 3,
  KORVANE_FDSAN_OWNER_TYPE_ZIPARCHIVE = 10,
};

uint64_t korvane_fdsan_create_owner_tag(enum korvane_fdsan_owner_type type, uint64_t tag);
void korvane_fdsan_exchange_owner_tag(int fd, uint64_t expected_tag, uint64_t new_tag);
int korvane_fdsan_close_with_tag(int fd, uint64_t tag);
uint64_t korvane_fdsan_get_owner_tag(int fd);

#ifdef __cplusplus
}
#endif
