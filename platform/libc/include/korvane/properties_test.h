// Test hooks of the property service. Never included by shipped code.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Sets `name` to `value` (a null or empty value removes it). Values longer
// than PROP_VALUE_MAX - 1 bytes are refused with -1. Bumps the serial.
int korvane_test_set_property(const char* name, const char* value);

// Removes every property (bumps the serial).
void korvane_test_clear_properties(void);

// Drops every property and seeds the area again from KORVANE_PROPERTIES_FILE,
// as at process start-up (bumps the serial).
void korvane_test_reload_properties(void);

#ifdef __cplusplus
}
#endif
