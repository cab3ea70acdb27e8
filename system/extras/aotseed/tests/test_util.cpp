/*
 * Lists a directory's entry names in byte order, leaving out "." and ".."; a directory that cannot
 * be opened gives an empty list too.
 */
#include "test_util.h"

#include <dirent.h>

namespace aotseed::testing {

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace aotseed::testing
