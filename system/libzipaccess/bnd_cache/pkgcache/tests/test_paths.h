// Path helpers shared by the tests.
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace korvane::bndcache {

// A relative spelling of the absolute `path` from the working directory,
// going up to the root with ".." components.
inline std::string RelativeFromCwd(const std::string& path) {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) abort();
  std::string up;
  for (const char* p = cwd; *p != '\0'; ++p) {
    if (*p == '/' && p[1] != '\0') up += "../";
  }
  return up + path.substr(1);
}

// 64-bit FNV-1a, written out here as the reference for the name hash.
inline uint64_t ReferenceFnv1a(const std::string& s) {
  uint64_t h = 0xCBF29CE484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001B3ULL;
  }
  return h;
}

}  // namespace korvane::bndcache
