// A short tour of the platform stand-ins, for the showcase.
#include <sys/system_properties.h>
#include <unistd.h>

#include <cstdio>

#include "cutils/kshmem.h"
#include "korvane-base/logging.h"
#include "korvane-logging/logging.h"
#include "korvane/api-level.h"

// Walks the platform pieces in order and prints what each one does: system properties, a shared
// memory region, then the stream and facade loggers. The calls to printf go to standard output and
// the log lines to standard error.
int main() {
  char sdk[PROP_VALUE_MAX];
  __system_property_get("ro.build.version.sdk", sdk);
  printf("property ro.build.version.sdk = \"%s\" (API level %d), serial %u\n", sdk,
         korvane_get_device_api_level(), __system_property_area_serial());

  // A region keeps the size it was created with, so the ftruncate to 8192 bytes is expected to
  // fail.
  int fd = kshmem_create_region("smoke", 4096);
  printf("shared memory region fd %d of %zu bytes; growing it %s\n", fd, kshmem_get_size_region(fd),
         ftruncate(fd, 8192) == 0 ? "worked (wrong!)" : "is refused");
  close(fd);

  printf("platform log lines (standard error):\n");
  // Flushes the heading so buffered output does not appear after the log lines.
  fflush(stdout);
  LOG_WITH_TAG(WARNING, "smoke") << "stream logging through libbase";
  // Sets the tag and the maximum level before the first KLOG call; with Info, the debug record
  // below is dropped.
  korvane::logging::InitPlatformLogger("smoke", korvane::logging::Level::Info);
  KLOG_INFO("smoke::main", "facade record with target prefix, value {}", 42);
  KLOG_DEBUG("smoke::main", "never written: above the maximum level");
  return 0;
}
