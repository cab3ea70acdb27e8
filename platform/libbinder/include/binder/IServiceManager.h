// korvane::IServiceManager: the C++ face of the service manager.
//
// It speaks through the core's service manager (korvane/binder_manager.h),
// so it reaches whatever manager the process is connected to: the daemon of
// the socket transport when one answers at its socket path.
#pragma once

#include <vector>

#include <binder/IBinder.h>
#include <utils/Errors.h>
#include <utils/String16.h>
#include <utils/StrongPointer.h>

namespace korvane {

class IServiceManager {
 public:
  // Dump priorities a service is registered with; listServices takes a mask.
  enum : int {
    DUMP_FLAG_PRIORITY_CRITICAL = 1 << 0,
    DUMP_FLAG_PRIORITY_HIGH = 1 << 1,
    DUMP_FLAG_PRIORITY_NORMAL = 1 << 2,
    DUMP_FLAG_PRIORITY_DEFAULT = 1 << 3,
    DUMP_FLAG_PRIORITY_ALL = 15,
  };

  // Registered names in name order. Every service counts for every priority.
  std::vector<String16> listServices(int dumpPriority = DUMP_FLAG_PRIORITY_ALL) const;
  // The registered binder, or null; never waits.
  sp<IBinder> checkService(const String16& name) const;
  status_t addService(const String16& name, const sp<IBinder>& service);
  bool isDeclared(const String16& name) const;
};

// The process's service manager, or null when none can be had.
sp<IServiceManager> defaultServiceManager();

}  // namespace korvane
