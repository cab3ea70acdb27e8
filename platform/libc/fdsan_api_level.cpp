/*
 * Accepts descriptor tags without recording them, and derives the device API level from a system
 * property.
 */
#include <stdlib.h>
#include <sys/system_properties.h>
#include <unistd.h>

#include "korvane/api-level.h"
#include "korvane/fdsan.h"

extern "C" {

// The type takes the top 8 bits and the tag keeps its low 56: type 3 with tag 0x10 gives
// 0x0300000000000010.
uint64_t korvane_fdsan_create_owner_tag(enum korvane_fdsan_owner_type type, uint64_t tag) {
  return (static_cast<uint64_t>(type) << 56) | (tag & ((uint64_t{1} << 56) - 1));
}

void korvane_fdsan_exchange_owner_tag(int, uint64_t, uint64_t) {}

int korvane_fdsan_close_with_tag(int fd, uint64_t) { return close(fd); }

uint64_t korvane_fdsan_get_owner_tag(int) { return 0; }

int korvane_get_device_api_level(void) {
  char value[PROP_VALUE_MAX];
  if (__system_property_get("ro.build.version.sdk", value) == 0) return -1;
  char* end = nullptr;
  long level = strtol(value, &end, 10);
  // Refuses empty text, trailing characters and anything outside 1 to 100000, so the cast to int
  // loses nothing.
  if (end == value || *end != '\0' || level <= 0 || level > 100000) return -1;
  return static_cast<int>(level);
}

}  // extern "C"
