/*
 * Wraps POSIX path and descriptor calls in std::string results. Realpath and Readlink change their
 * output only on success, whereas ReadFdToString clears it first and can leave partial data on
 * failure. Dirname and Basename work on the text alone, without consulting the file system.
 */
#include "korvane-base/file.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "korvane-base/macros.h"

namespace korvane::base {

bool Realpath(const std::string& path, std::string* result) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return false;
  result->assign(resolved);
  // With a null second argument, realpath allocates the buffer, so it must be freed here.
  free(resolved);
  return true;
}

bool Readlink(const std::string& path, std::string* result) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    // readlink truncates silently, so a full buffer may hold a cut target: 256 bytes returned into
    // 256 forces a retry with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      result->assign(buf.data(), static_cast<size_t>(n));
      return true;
    }
    if (buf.size() >= 64 * 1024) {
      errno = ENAMETOOLONG;
      return false;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string Dirname(std::string_view path) {
  // Drop trailing slashes, then the last component, then the slashes before it.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.substr(0, end).rfind('/');
  if (slash == std::string_view::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  // Only leading slashes precede the last component. By contrast, "/a//b/" finds the slash at 3,
  // backs up to 2 and yields "/a".
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string Basename(std::string_view path) {
  if (path.empty()) return ".";
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // A path of slashes alone, such as "///", shrinks to one.
  if (end == 1 && path[0] == '/') return "/";
  size_t slash = path.substr(0, end).rfind('/');
  size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  return std::string(path.substr(start, end - start));
}

bool ReadFdToString(borrowed_fd fd, std::string* content) {
  content->clear();
  char buf[16384];
  for (;;) {
    ssize_t n = TEMP_FAILURE_RETRY(read(fd.get(), buf, sizeof(buf)));
    if (n < 0) return false;
    if (n == 0) return true;
    content->append(buf, static_cast<size_t>(n));
  }
}

bool ReadFileToString(const std::string& path, std::string* content) {
  unique_fd fd(TEMP_FAILURE_RETRY(open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  if (!fd.ok()) return false;
  return ReadFdToString(fd, content);
}

bool WriteStringToFd(std::string_view content, borrowed_fd fd) {
  while (!content.empty()) {
    ssize_t n = TEMP_FAILURE_RETRY(write(fd.get(), content.data(), content.size()));
    if (n <= 0) return false;
    // A short write advances the view, so the next pass sends only the remainder.
    content.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace korvane::base
