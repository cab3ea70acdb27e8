// Prints "<hash in hex> <path>" for each path given, for the oracle script.
#include <stdio.h>
#include <sys/stat.h>

#include "bnd_cache/target_crc.h"

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat st;
    if (stat(argv[i], &st) != 0) {
      perror(argv[i]);
      status = 1;
      continue;
    }
    printf("%016llx %s\n",
           static_cast<unsigned long long>(korvane::bndcache::GenerateTargetCrc(st)), argv[i]);
  }
  return status;
}
