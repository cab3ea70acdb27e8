/*
 * Creates a uniquely named directory and deletes its whole tree on destruction.
 */
#include "bnd_cache_testing/temp_dir.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace korvane::bndcache::testing {
namespace {

int RemoveOne(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  // Zero keeps the walk going even if a removal failed.
  return 0;
}

}  // namespace

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                     "/bndcache-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    perror("mkdtemp");
    abort();
  }
  char* real = realpath(tmpl.c_str(), nullptr);  // keep paths canonical
  path_ = real != nullptr ? real : tmpl;
  free(real);
}

// Contents come before their directory, which must be empty to be removed; symbolic links are not
// followed.
TempDir::~TempDir() { nftw(path_.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS); }

}  // namespace korvane::bndcache::testing
