// Offers arbitrary bytes as the index payload of a fixed archive; whatever
// is accepted must serve lookups.
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "zip_testing/zip_writer.h"
#include "zipaccess/zip_archive.h"

namespace {

int ArchiveFd() {
  // Built once on the first call and kept open for the whole process, so each input meets the same
  // archive. If the write fails, -1 is kept and the open below fails.
  static int fd = [] {
    korvane::ziptest::ZipWriter zip;
    zip.Add("a", "1");
    zip.Add("ab", "22").Align(16, true);
    zip.Add("b/c", "333").comment = "x";
    const std::string bytes = zip.Build();
    int f = memfd_create("zip", MFD_CLOEXEC);
    if (write(f, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return -1;
    return f;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZipArchive* archive = nullptr;
  // The raw open leaves the name lookup to the offered index, which is installed only if the open
  // succeeded.
  if (OpenArchiveFd(ArchiveFd(), "fuzz", &archive, false, kZipOpenRaw) == 0 &&
      InitializeCacheFromChunk(archive, {data, size}) == 0) {
    ZipEntry64 entry;
    // Mixes stored names with absent ones; "b" is a mere prefix of "b/c" and must not confuse the
    // lookup.
    for (const char* name : {"a", "ab", "b/c", "b", "", "zz"}) FindEntry(archive, name, &entry);
  }
  CloseArchive(archive);
  return 0;
}
