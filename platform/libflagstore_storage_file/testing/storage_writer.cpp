/*
 * Serialises package maps and flag values into byte strings and puts such strings on disk in a
 * temporary directory. Both serialisers start from the same 16-byte header, append their body and
 * fill in the total length last, because it is known only then. Integers are stored little-endian
 * whatever the host. The bytes go to disk unchecked, so a caller can alter them in between and
 * store a malformed file.
 */
#include "flagstore/storage_writer.h"

#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "korvane-base/file.h"
#include "korvane-base/unique_fd.h"

namespace flagstore_storage::testing {
namespace {

void Put32(std::string* out, uint32_t v) {
  v = htole32(v);
  out->append(reinterpret_cast<const char*>(&v), sizeof(v));
}

void Put64(std::string* out, uint64_t v) {
  v = htole64(v);
  out->append(reinterpret_cast<const char*>(&v), sizeof(v));
}

std::string Header(StorageFileType type) {
  std::string out;
  Put32(&out, file::kMagic);
  Put32(&out, file::kVersion);
  Put32(&out, static_cast<uint32_t>(type));
  Put32(&out, 0);  // size, patched once known
  return out;
}

void PatchSize(std::string* out) {
  const uint32_t size = htole32(static_cast<uint32_t>(out->size()));
  // Offset 12 is the fourth header word, after magic, version and type at 0, 4 and 8, so the
  // string must already hold the whole header.
  memcpy(out->data() + 12, &size, sizeof(size));
}

}  // namespace

std::string PackageMapBytes(const std::vector<PackageEntry>& packages) {
  std::string out = Header(StorageFileType::package_map);
  Put32(&out, static_cast<uint32_t>(packages.size()));
  Put32(&out, 0);
  // Names follow all the records. For "a.b" and "c" the two 24-byte records end at 24 + 48 = 72,
  // so the names start at 72 and 75 and the file is 76 bytes long.
  uint32_t name_offset =
      static_cast<uint32_t>(file::kPackageMapPreamble + packages.size() * file::kPackageRecordSize);
  for (const PackageEntry& p : packages) {
    Put32(&out, name_offset);
    Put32(&out, static_cast<uint32_t>(p.name.size()));
    Put32(&out, p.boolean_start_index);
    Put32(&out, 0);
    Put64(&out, p.fingerprint);
    name_offset += static_cast<uint32_t>(p.name.size());
  }
  // Must run in the order of the loop above, since the offsets assume names packed without
  // separators.
  for (const PackageEntry& p : packages) out += p.name;
  PatchSize(&out);
  return out;
}

std::string FlagValueBytes(const std::vector<uint8_t>& values) {
  std::string out = Header(StorageFileType::flag_val);
  Put32(&out, static_cast<uint32_t>(values.size()));
  out.append(values.begin(), values.end());
  PatchSize(&out);
  return out;
}

bool WriteStorageFile(const std::string& dir, const std::string& container, StorageFileType type,
                      const std::string& bytes) {
  const std::string path = file::StoragePath(dir, container, type);
  if (path.empty()) return false;
  const std::string tmp = path + ".tmp";
  {
    // The inner scope closes the descriptor before the rename.
    korvane::base::unique_fd fd(
        open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.ok() || !korvane::base::WriteStringToFd(bytes, fd)) {
      unlink(tmp.c_str());
      return false;
    }
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

StorageDir::StorageDir() {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                      "/flagstore.XXXXXX";
  // mkdtemp fills in the X's in place; on failure path_ stays empty, which ok() and the destructor
  // test for.
  if (mkdtemp(templ.data()) != nullptr) path_ = templ;
}

StorageDir::~StorageDir() {
  if (path_.empty()) return;
  // rmdir removes only an empty directory, so the entries are unlinked first.
  if (DIR* d = opendir(path_.c_str())) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
        unlink((path_ + "/" + e->d_name).c_str());
      }
    }
    closedir(d);
  }
  rmdir(path_.c_str());
}

}  // namespace flagstore_storage::testing
