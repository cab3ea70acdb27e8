// Small helpers shared by the seeder's tests.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvane-base/file.h"
#include "korvane-base/unique_fd.h"
#include "korvane-logging/logging.h"
#include "log/log.h"
#include "log/log_test.h"

namespace aotseed::testing {

// A fresh directory under the temporary directory, removed with all its
// content when the test ends.
class TempDir {
 public:
  explicit TempDir(const char* base = nullptr) {
    const char* root = base != nullptr ? base : getenv("TMPDIR");
    path_ = std::string(root != nullptr && root[0] != '\0' ? root : "/tmp") + "/aotseed.XXXXXX";
    if (mkdtemp(path_.data()) == nullptr) path_.clear();
  }
  ~TempDir() {
    if (path_.empty()) return;
    nftw(path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); },
         16, FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Creates `path` (and its missing parents) with `content` and `mode`.
inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
  korvane::base::unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  ASSERT_TRUE(fd.ok()) << path;
  ASSERT_TRUE(korvane::base::WriteStringToFd(content, fd)) << path;
  ASSERT_EQ(fchmod(fd.get(), mode), 0);
}

inline std::string ReadFile(const std::string& path) {
  std::string content;
  if (!korvane::base::ReadFileToString(path, &content)) return "<unreadable>";
  return content;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Runs `body` in a forked child and returns its result (its exit status),
// or -1 when the child did not exit normally.
template <typename Fn>
int RunInChild(Fn&& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// For a forked child: closes every descriptor but the standard three and
// lowers the limit so that exactly `count` more can be opened.
inline void LeaveFreeDescriptors(int count) {
  close_range(3, ~0u, 0);
  const rlimit limit{static_cast<rlim_t>(3 + count), static_cast<rlim_t>(3 + count)};
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The names in a directory, sorted.
std::vector<std::string> ListDir(const std::string& dir);

// Installs the program's logger once, then captures what it writes.
class SeederLog {
 public:
  SeederLog() { korvane::logging::InitPlatformLogger(std::nullopt, korvane::logging::Level::Info); }
  std::vector<std::string> messages() const { return capture_.messages(); }
  bool Has(const std::string& message) const {
    const std::vector<std::string> all = messages();
    return std::find(all.begin(), all.end(), message) != all.end();
  }
  size_t Count(int priority) const {
    size_t n = 0;
    for (const auto& r : capture_.records()) n += r.prio == priority && r.tag == "aotseed";
    return n;
  }
  std::vector<korvane::logtest::Record> records() const { return capture_.records(); }
  void clear() { capture_.clear(); }

 private:
  korvane::logtest::LogCapture capture_;
};

}  // namespace aotseed::testing
