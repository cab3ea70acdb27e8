// The walk of the mounted partition.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>

#include "aotseed/aotseed.h"
#include "korvane-base/macros.h"
#include "korvane-base/unique_fd.h"
#include "paths.h"

namespace aotseed {
namespace {

using korvane::base::unique_fd;

bool IsPreoptedName(std::string_view name) {
  std::string_view stem, extension;
  if (!SplitExtension(name, &stem, &extension)) return false;
  return extension == "obcx" || extension == "vbcx" || extension == "vmi";
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// Lists the directory open on `fd`, known as `path`. Subdirectories are
// opened relative to their parent and never through a symbolic link, so a
// link swapped in after the listing cannot lead the walk elsewhere.
std::error_code WalkOpenDirectory(unique_fd fd, const std::string& path,
                                  std::vector<std::string>* files) {
  std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd.get()));
  if (dir == nullptr) return std::error_code(errno, std::system_category());
  fd.release();  // now owned by `dir`
  const int dir_fd = dirfd(dir.get());
  while (true) {
    // A null entry is either the end or a failed read; only errno tells.
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::error_code(errno, std::system_category());
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      unique_fd child(TEMP_FAILURE_RETRY(
          openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
      if (!child.ok()) continue;
      // An error below this level only loses that subtree.
      (void)WalkOpenDirectory(std::move(child), JoinPath(path, name), files);
    } else if (type == DT_REG && IsPreoptedName(name)) {
      files->push_back(JoinPath(path, name));
    }
  }
  return {};
}

}  // namespace

std::error_code find_preopted_files(const std::string& dir, std::vector<std::string>* files) {
  unique_fd fd(TEMP_FAILURE_RETRY(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!fd.ok()) return std::error_code(errno, std::system_category());
  return WalkOpenDirectory(std::move(fd), dir, files);
}

}  // namespace aotseed
