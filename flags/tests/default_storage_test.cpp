// The process-wide providers read "/metadata/flagstore". A child process
// changes its root to a private directory holding that path (as root, or as
// root of a new user namespace), so the host's own /metadata is never
// reached; there every read-write flag is stored true and is asked through
// its C export (dlsym), get_provider() and PROVIDER.
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flag_tables.h"
#include "flags_test_env.h"
#include "flagstore/storage_writer.h"
#include "korvane_content_res.h"
#include "korvane_view_flags.h"
#include "log/log_test.h"
#include "memguardflags.h"
#include "nfcflags.h"
#include "usbflags_a.h"
#include "usbflags_b.h"

namespace flags_test {
namespace {

using flagstore_storage::testing::PackageEntry;
using flagstore_storage::testing::StorageDir;

constexpr int kCannotIsolate = 77;

bool WriteFile(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Becomes root of `dir` (really, or inside a new user namespace).
bool EnterRoot(const std::string& dir) {
  if (geteuid() != 0) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER) != 0) return false;
    WriteFile("/proc/self/setgroups", "deny");
    if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return false;
    }
  }
  return chroot(dir.c_str()) == 0 && chdir("/") == 0;
}

int failures = 0;
void Check(bool ok, const std::string& what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++failures;
  }
}

// Runs in the child, after the storage is in place below `root`.
int AskEverything(const std::string& root) {
  // Load (and resolve) everything before the root changes.
  std::vector<std::pair<std::string, void*>> c_functions;
  for (const LibraryTable& t : LoadTables()) {
    if (!t.native) continue;
    void* handle = dlopen(LibraryPath(t.library).c_str(), RTLD_NOW | RTLD_LOCAL);
    Check(handle != nullptr, t.library);
    if (handle == nullptr) continue;
    for (const FlagRow* f : t.read_write()) {
      const std::string name = t.c_prefix + "_" + f->name;
      c_functions.emplace_back(name, dlsym(handle, name.c_str()));
    }
  }
  if (!EnterRoot(root)) return kCannotIsolate;

  korvane::logtest::LogCapture log;
  for (const auto& [name, fn] : c_functions) {
    Check(fn != nullptr && reinterpret_cast<bool (*)()>(fn)(), name);
  }
  auto& res = korvane::content::res::get_provider();
  Check(&res == &korvane::content::res::get_provider(), "one process provider");
  Check(res.bag_readwrite_flags(), "get_provider().bag_readwrite_flags()");
  auto& view = korvane::view::flags::get_provider();
  Check(view.scroll_to_top() && view.physical_scrolling_feature(), "view flags");
  Check(!view.render_ahead() && view.view_velocity_api(), "view read-only flags");
  Check(usbflags_a::PROVIDER->quiet_qdb_notification_update(), "usbflags_a quiet_qdb_notification_update");
  Check(usbflags_a::PROVIDER->route_mtp_notification_to_context_user(), "usbflags_a route_mtp");
  Check(usbflags_b::PROVIDER->enable_feature_usb_device(), "usbflags_b enable_feature_usb_device");
  Check(usbflags_b::PROVIDER->mtp_persistent_aio_thread(), "usbflags_b mtp_persistent_aio_thread");
  Check(nfcflags::PROVIDER->nfcstack_26q4_updates(), "nfcflags nfcstack_26q4_updates");
  Check(memguardflags::PROVIDER->skip_enforcement_during_bugreport(), "memguardflags");
  for (const auto& r : log.records()) Check(false, "log: " + r.message);
  return failures;
}

TEST(DefaultStorageTest, ProcessProvidersReadTheDeviceStorage) {
  StorageDir root;
  ASSERT_TRUE(root.ok());
  const std::string dir = root.path() + "/metadata/flagstore";
  ASSERT_EQ(mkdir((root.path() + "/metadata").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);

  // Every package's read-write booleans true, each package at its own start,
  // with unset booleans between them.
  std::map<std::string, std::vector<PackageEntry>> maps;
  std::map<std::string, std::vector<uint8_t>> values;
  for (const LibraryTable& t : LoadTables()) {
    if (t.read_write().empty()) continue;
    auto& v = values[t.container];
    const uint32_t start = static_cast<uint32_t>(v.size()) + 3;
    maps[t.container].push_back({t.package, start, Fingerprint(t.library)});
    v.resize(start + 32, 0);
    for (const FlagRow* f : t.read_write()) v[start + f->offset] = 1;
  }
  for (const auto& [container, entries] : maps) {
    ASSERT_TRUE(flagstore_storage::testing::WriteStorageFile(
        dir, container, flagstore_storage::StorageFileType::package_map,
        flagstore_storage::testing::PackageMapBytes(entries)));
    ASSERT_TRUE(flagstore_storage::testing::WriteStorageFile(
        dir, container, flagstore_storage::StorageFileType::flag_val,
        flagstore_storage::testing::FlagValueBytes(values[container])));
  }

  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(AskEverything(root.path()));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kCannotIsolate) {
    GTEST_SKIP() << "cannot change root here (needs root or user namespaces)";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the FAILED lines above";

  // The directories were made by this process; StorageDir removes files only.
  for (const auto& [container, entries] : maps) {
    unlink(flagstore_storage::file::StoragePath(dir, container, flagstore_storage::StorageFileType::package_map).c_str());
    unlink(flagstore_storage::file::StoragePath(dir, container, flagstore_storage::StorageFileType::flag_val).c_str());
  }
  rmdir(dir.c_str());
  rmdir((root.path() + "/metadata").c_str());
}

}  // namespace
}  // namespace flags_test
