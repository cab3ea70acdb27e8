/*
 * Answers three questions about a file: whether its path is on a mount root, whether it has holes,
 * and whether a mapped range has any. The loading and range queries look first in one process-wide
 * table of test overrides, then fall back to asking the kernel for holes. Overrides are keyed by
 * device and inode, so an answer set through a path reaches open descriptors and existing maps of
 * that file. One mutex guards the table, and it is released before the hole checks run.
 */
#include "lazyfs/lazyfs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lazyfs/lazyfs_test.h"

namespace {

using FileKey = std::pair<dev_t, ino_t>;

struct State {
  std::mutex mutex;
  std::vector<std::string> roots{"/data/incremental/"};
  std::map<FileKey, int> loaded;
  std::map<FileKey, bool> verify;
  // A multimap, because one file can have several separate gaps.
  std::multimap<FileKey, std::pair<off64_t, off64_t>> missing;  // [start, end)
};

State& state() {
  static State* s = new State();  // lives for the process; readers may run at exit
  return *s;
}

// The file must already exist, since its identity comes from stat. On failure the key is left
// untouched and the setters below return without recording anything.
bool KeyOf(const std::string& path, FileKey* key) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *key = {st.st_dev, st.st_ino};
  return true;
}

// Whether [offset, offset + length) of `fd` holds no hole.
bool NoHoles(int fd, off64_t offset, off64_t length) {
  if (length <= 0) return true;
  // The end of a file counts as a hole, so a full 8192-byte file yields 8192, which passes for the
  // range [0, 8192). ENXIO means the offset is at or past the end and fails the check; other
  // errors count as no holes.
  const off64_t hole = lseek64(fd, offset, SEEK_HOLE);
  return hole < 0 ? errno == ENXIO ? false : true : hole >= offset + length;
}

}  // namespace

extern "C" bool LazyFs_IsLazyFsPath(const char* path) {
  if (path == nullptr) return false;
  const std::string_view p(path);
  State& s = state();
  std::lock_guard lock(s.mutex);
  for (const std::string& root : s.roots) {
    // A plain text comparison with no path normalisation. substr clamps to the path's length, so a
    // path shorter than the root compares unequal.
    if (p.substr(0, root.size()) == root) return true;
  }
  return false;
}

extern "C" int LazyFs_IsFullyLoaded(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -errno;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.loaded.find({st.st_dev, st.st_ino});
    // An override wins even over the file type check below.
    if (it != s.loaded.end()) return it->second;
  }
  if (!S_ISREG(st.st_mode)) return 0;
  return NoHoles(fd, 0, st.st_size) ? 0 : 1;
}

namespace korvane::lazyfs {

std::unique_ptr<LazyFsFileMap> LazyFsFileMap::Create(int fd, off64_t offset, size_t length,
                                                     const char* file_name) {
  struct stat st;
  if (fd < 0 || offset < 0 || length == 0 || fstat(fd, &st) != 0) return nullptr;
  // The offset is compared first so that the subtraction cannot go negative.
  if (static_cast<uint64_t>(offset) > static_cast<uint64_t>(st.st_size) ||
      length > static_cast<uint64_t>(st.st_size - offset)) {
    return nullptr;
  }
  const off64_t page = sysconf(_SC_PAGESIZE);
  // mmap needs a page-aligned offset. With 4096-byte pages, offset 5000 gives start 4096, 904
  // extra mapped bytes, and data_ 904 bytes past base_.
  const off64_t start = offset - offset % page;
  const size_t mapped = length + static_cast<size_t>(offset - start);
  void* base = mmap64(nullptr, mapped, PROT_READ, MAP_SHARED, fd, start);
  if (base == MAP_FAILED) return nullptr;
  std::unique_ptr<LazyFsFileMap> map(new LazyFsFileMap());
  map->base_ = base;
  map->mapped_ = mapped;
  map->data_ = static_cast<const uint8_t*>(base) + (offset - start);
  map->length_ = length;
  map->offset_ = offset;
  // The map needs its own descriptor because the caller may close fd while the map is in use.
  map->fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  map->dev_ = st.st_dev;
  map->ino_ = st.st_ino;
  map->file_name_ = file_name != nullptr ? file_name : "";
  return map;
}

LazyFsFileMap::~LazyFsFileMap() {
  // Unmapping takes the aligned base and padded size, not data_ and length_.
  if (base_ != nullptr) munmap(base_, mapped_);
  if (fd_ >= 0) close(fd_);
}

bool LazyFsFileMap::Verify(const void* ptr, size_t size) const {
  const auto* p = static_cast<const uint8_t*>(ptr);
  // Comparing size with the bytes left avoids an overflowing addition: 40 bytes into a 100-byte
  // map, at most 60 pass.
  if (p < data_ || static_cast<size_t>(p - data_) > length_ ||
      size > length_ - static_cast<size_t>(p - data_)) {
    return false;
  }
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const off64_t start = offset_ + (p - data_);
    const off64_t end = start + static_cast<off64_t>(size);
    auto [first, last] = s.missing.equal_range({dev_, ino_});
    for (auto m = first; m != last; ++m) {
      // Both ranges are half-open, so [0, 100) does not touch a gap at [100, 200). Gaps are tested
      // before the fixed answer, so SetVerify(path, true) does not hide them.
      if (start < m->second.second && m->second.first < end) return false;
    }
    auto it = s.verify.find({dev_, ino_});
    if (it != s.verify.end()) return it->second;
  }
  return fd_ < 0 || NoHoles(fd_, offset_ + (p - data_), static_cast<off64_t>(size));
}

namespace testing {

void AddRoot(const std::string& prefix) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.roots.push_back(prefix);
}

void SetFullyLoaded(const std::string& path, int answer) {
  FileKey key;
  if (!KeyOf(path, &key)) return;
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.loaded[key] = answer;
}

void SetVerify(const std::string& path, bool ok) {
  FileKey key;
  if (!KeyOf(path, &key)) return;
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.verify[key] = ok;
}

void AddMissingRange(const std::string& path, off64_t offset, off64_t length) {
  FileKey key;
  if (!KeyOf(path, &key)) return;
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.missing.emplace(key, std::make_pair(offset, offset + length));
}

void Reset() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.roots.assign({"/data/incremental/"});
  s.loaded.clear();
  s.verify.clear();
  s.missing.clear();
}

}  // namespace testing
}  // namespace korvane::lazyfs
