// Opens arbitrary bytes as an archive and reads every entry.
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "zipaccess/zip_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("zip", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  // The same bytes are opened with and without the name table, so lookups run both through the
  // table and by scanning the directory.
  for (uint32_t flags : {kZipOpenDefault, kZipOpenRaw}) {
    ZipArchive* archive = nullptr;
    if (OpenArchiveFd(fd, "fuzz", &archive, false, flags) == 0) {
      ForEachEntry(archive, [&](std::string_view name, const ZipEntry64& entry) {
        // The length comes from the input, so the limit of 1 MiB keeps a forged value from causing
        // a huge allocation.
        if (entry.uncompressed_length < (1u << 20)) {
          std::vector<uint8_t> out;
          ExtractEntryToVector(archive, entry, &out);
        }
        if (entry.has_data_descriptor) ValidateDataDescriptorNoSigbus(archive->mapped_zip, entry);
        ZipEntry64 found;
        FindEntry(archive, name, &found);
        return true;
      });
    }
    // Outside the condition, because a failed open also returns a handle to free. The descriptor
    // is not owned by the archive and serves both rounds.
    CloseArchive(archive);
  }
  close(fd);
  return 0;
}
