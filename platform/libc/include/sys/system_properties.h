// The system property service, as this host provides it.
//
// Properties live in the process. At start-up they are seeded from the file
// named by the environment variable KORVANE_PROPERTIES_FILE (one "name=value"
// per line; blank lines and lines starting with '#' are skipped), so child
// processes and programs under test see the same values. The property area
// serial changes on every write.
#pragma once

#include <stdint.h>

#define PROP_NAME_MAX 32
#define PROP_VALUE_MAX 92

#ifdef __cplusplus
extern "C" {
#endif

// Copies the value of `name` (or "" when unset) into `value`, which must hold
// PROP_VALUE_MAX bytes, and returns its length.
int __system_property_get(const char* name, char* value);

// The serial of the whole property area; any write changes it.
uint32_t __system_property_area_serial(void);

#ifdef __cplusplus
}
#endif
