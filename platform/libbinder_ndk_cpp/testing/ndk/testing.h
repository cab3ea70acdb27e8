// Test helpers shared by the tests of native-class bindings: parcels as
// words, open-descriptor counts, graphics buffers, round trips, requests
// made by hand and a second process of the loopback transport.
#pragma once

#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <korvane/binder_test.h>
#include <ndk/graphics.h>
#include <ndk/interface.h>
#include <ndk/parcel_utils.h>

namespace ndk_testing {

// Descriptors this process has open.
inline int OpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;
}

// The file a descriptor is open on, to tell a duplicate from another file.
inline ino_t Inode(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

inline ndk::ScopedKParcel NewParcel() { return ndk::ScopedKParcel(KParcel_create()); }

// The parcel's data as int32 words; the position goes back to 0.
inline std::vector<int32_t> Words(const KParcel* p) {
  std::vector<int32_t> out;
  KParcel_setDataPosition(p, 0);
  int32_t w = 0;
  while (KParcel_readInt32(p, &w) == STATUS_OK) out.push_back(w);
  KParcel_setDataPosition(p, 0);
  return out;
}

inline ndk::ScopedKParcel FromWords(const std::vector<int32_t>& words) {
  ndk::ScopedKParcel p = NewParcel();
  for (int32_t w : words) KParcel_writeInt32(p.get(), w);
  KParcel_setDataPosition(p.get(), 0);
  return p;
}

inline ::ifgen::korvane::hardware::HardwareBuffer NewBuffer(uint32_t width = 4, uint32_t height = 2) {
  KHardwareBuffer_Desc d{};
  d.width = width;
  d.height = height;
  d.layers = 1;
  d.format = KHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM;
  KHardwareBuffer* b = nullptr;
  KHardwareBuffer_allocate(&d, &b);
  return ::ifgen::korvane::hardware::HardwareBuffer(b);
}

inline uint64_t BufferId(const ::ifgen::korvane::hardware::HardwareBuffer& b) {
  uint64_t id = 0;
  KHardwareBuffer_getId(b.get(), &id);
  return id;
}

// Writes `value` and reads it back into `out`.
template <typename T>
binder_status_t RoundTrip(const T& value, T* out) {
  ndk::ScopedKParcel p = NewParcel();
  binder_status_t st = value.writeToParcel(p.get());
  if (st != STATUS_OK) return st;
  KParcel_setDataPosition(p.get(), 0);
  return out->readFromParcel(p.get());
}

// A two-way request of `words` made by hand; `reply` gets what came back.
inline binder_status_t Transact(const ndk::SpKIBinder& binder, uint32_t code,
                                const std::vector<int32_t>& words, ndk::ScopedKParcel* reply) {
  KParcel* in = nullptr;
  binder_status_t st = KIBinder_prepareTransaction(binder.get(), &in);
  if (st != STATUS_OK) return st;
  for (int32_t w : words) KParcel_writeInt32(in, w);
  KParcel* out = nullptr;
  st = KIBinder_transact(binder.get(), code, &in, &out, 0);
  if (in != nullptr) KParcel_delete(in);
  reply->reset(out);
  return st;
}

// A stub answers the version and hash queries (sent by hand) with the
// package's constants.
inline void ExpectMetaAnswers(const ndk::SpKIBinder& remote, int32_t version, const std::string& hash) {
  ndk::ScopedKParcel reply;
  ASSERT_EQ(Transact(remote, 0xFFFFFF, {}, &reply), STATUS_OK);
  EXPECT_EQ(Words(reply.get()), (std::vector<int32_t>{0, version}));
  ASSERT_EQ(Transact(remote, 0xFFFFFE, {}, &reply), STATUS_OK);
  KParcel_setDataPosition(reply.get(), 4);
  std::string got;
  ASSERT_EQ(ndk::readData(reply.get(), &got), STATUS_OK);
  EXPECT_EQ(got, hash);
}

// A service process of the loopback transport and the client's view of
// objects made there.
class Loopback : public ::testing::Test {
 protected:
  void SetUp() override { service_ = KBinderTest_newProcess(); }

  // A new implementation whose binder is made in (and kept by) the service.
  template <typename Impl, typename... Args>
  std::shared_ptr<Impl> Serve(Args&&... args) {
    KBinderProcess previous = KBinderTest_enterProcess(service_);
    std::shared_ptr<Impl> impl = ndk::SharedRefBase::make<Impl>(std::forward<Args>(args)...);
    held_.push_back(impl->asBinder());
    KBinderTest_enterProcess(previous);
    return impl;
  }
  // The client's binder of an object served by the service process. It
  // takes the stub's class, as fromBinder would give it, so requests can
  // be made by hand.
  ndk::SpKIBinder Remote(const std::shared_ptr<ndk::ICInterface>& impl) {
    ndk::SpKIBinder local = impl->asBinder();
    ndk::SpKIBinder remote(KBinderTest_viewFrom(local.get(), 0));
    KIBinder_associateClass(remote.get(), KIBinder_getClass(local.get()));
    return remote;
  }
  template <typename I>
  std::shared_ptr<I> Proxy(const std::shared_ptr<ndk::ICInterface>& impl) {
    return I::fromBinder(Remote(impl));
  }

  KBinderProcess service_ = 0;
  std::vector<ndk::SpKIBinder> held_;
};

// Runs the test `filter` of this binary again in a fresh process whose
// platform properties say the level (null: unset), since the level is read
// once per process; `env` adds variables. True when the child passed.
inline bool RunAtLevel(const char* sdk, const char* codename, const std::string& filter,
                       std::vector<std::string> env = {}) {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return false;
  char path[] = "/tmp/ndk_levelXXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  close(fd);
  {
    std::ofstream props(path);
    if (sdk != nullptr) props << "ro.build.version.sdk=" << sdk << "\n";
    if (codename != nullptr) props << "ro.build.version.codename=" << codename << "\n";
  }
  env.push_back(std::string("KORVANE_PROPERTIES_FILE=") + path);
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string flag = "--gtest_filter=" + filter;
  char* argv[] = {self, flag.data(), nullptr};
  pid_t pid = 0;
  int status = 0;
  const bool ran = posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) == 0 &&
                   waitpid(pid, &status, 0) == pid;
  unlink(path);
  return ran && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace ndk_testing
