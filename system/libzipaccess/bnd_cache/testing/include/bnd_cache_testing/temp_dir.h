// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes away.
#pragma once

#include <string>

namespace korvane::bndcache::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace korvane::bndcache::testing
