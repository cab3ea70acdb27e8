#pragma once

// What the service library exports; everything else stays hidden.
#define USBMTP_EXPORT __attribute__((visibility("default")))
