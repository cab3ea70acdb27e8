#pragma once

#include <string>
#include <string_view>

#include "korvane-base/unique_fd.h"

namespace korvane::base {

// The canonical absolute path of `path` (symbolic links resolved). False,
// with errno set, when it cannot be resolved.
bool Realpath(const std::string& path, std::string* result);

// The target of the symbolic link `path`. False, with errno set, on failure.
bool Readlink(const std::string& path, std::string* result);

// The directory part of `path`, as dirname(3) gives it ("." for a bare name,
// "/" for the root).
std::string Dirname(std::string_view path);

// The last component of `path`, as basename(3) gives it.
std::string Basename(std::string_view path);

// Reads a whole descriptor or file. False, with errno set, on failure.
bool ReadFdToString(borrowed_fd fd, std::string* content);
bool ReadFileToString(const std::string& path, std::string* content);

// Writes all of `content`, retrying short writes and EINTR.
bool WriteStringToFd(std::string_view content, borrowed_fd fd);

}  // namespace korvane::base
