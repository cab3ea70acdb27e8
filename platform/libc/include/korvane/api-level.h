#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The device's API level: "ro.build.version.sdk" read as a decimal number,
// or -1 when it is unset or not a positive number.
int korvane_get_device_api_level(void);

#ifdef __cplusplus
}
#endif
