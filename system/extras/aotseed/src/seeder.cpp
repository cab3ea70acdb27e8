// The command: marker check, walk, naming, copy.
#include <sys/stat.h>

#include "aotseed/aotseed.h"
#include "korvane-logging/logging.h"
#include "paths.h"

namespace aotseed {

int main(int argc, char** argv) {
  korvane::logging::InitPlatformLogger(std::nullopt, korvane::logging::Level::Info);
  umask(kUmask);

  if (argc != 2) {
    KLOG_ERROR(kLogTarget, "Usage: aotseed <preopts-mount-point>");
    return 1;
  }
  const std::string mount_point = argv[1];

  // stat follows a link to the marker; anything but a regular file (or no
  // answer at all) means the partition was built without the files.
  struct stat st;
  const std::string marker = JoinPath(mount_point, kMarkerName);
  if (stat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    KLOG_INFO(kLogTarget,
              "system_other partition does not appear to have been built to contain preopted "
              "files.");
    return 1;
  }
  KLOG_INFO(kLogTarget, "aotseed from {}", Shown{mount_point});

  std::vector<std::string> files;
  if (std::error_code error = find_preopted_files(mount_point, &files)) {
    KLOG_ERROR(kLogTarget, "Unable to traverse {}: {}", Shown{mount_point}, error.message());
    return 1;
  }

  std::vector<CopyPair> pairs;
  pairs.reserve(files.size());
  for (std::string& file : files) {
    std::optional<std::string> destination = destination_for(mount_point, file);
    if (destination.has_value()) pairs.push_back({std::move(file), std::move(*destination)});
  }
  run(pairs);
  return 0;
}

}  // namespace aotseed
