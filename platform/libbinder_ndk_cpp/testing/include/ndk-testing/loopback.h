// A service process of the loopback transport for binding tests: objects
// served there, the client's view of them, and requests made by hand.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <korvane/binder_test.h>
#include <ndk/interface.h>
#include <ndk/parcel_utils.h>

namespace ndk_testing {

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override { service_ = KBinderTest_newProcess(); }

  // An implementation made in (and kept alive by) the service process.
  template <typename Impl, typename... Args>
  std::shared_ptr<Impl> Serve(Args&&... args) {
    KBinderProcess previous = KBinderTest_enterProcess(service_);
    std::shared_ptr<Impl> impl = ndk::SharedRefBase::make<Impl>(std::forward<Args>(args)...);
    held_.push_back(impl->asBinder());
    KBinderTest_enterProcess(previous);
    return impl;
  }
  // The client's binder of an object served by the service process. It
  // takes the stub's class, as fromBinder would give it, so requests can be
  // made by hand.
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

// A request of `words` sent by hand with `flags`; the reply (if any) lands
// in `reply`.
inline binder_status_t Transact(const ndk::SpKIBinder& binder, uint32_t code,
                                const std::vector<int32_t>& words, ndk::ScopedKParcel* reply,
                                binder_flags_t flags = 0) {
  KParcel* in = nullptr;
  binder_status_t st = KIBinder_prepareTransaction(binder.get(), &in);
  if (st != STATUS_OK) return st;
  for (int32_t w : words) KParcel_writeInt32(in, w);
  KParcel* out = nullptr;
  st = KIBinder_transact(binder.get(), code, &in, &out, flags);
  reply->reset(out);
  return st;
}

// A stub answers the version and hash queries (sent by hand) with the
// package's constants.
inline void ExpectMetaAnswers(const ndk::SpKIBinder& remote, int32_t version, const std::string& hash) {
  ndk::ScopedKParcel reply;
  ASSERT_EQ(Transact(remote, 0xFFFFFF, {}, &reply), STATUS_OK);
  KParcel_setDataPosition(reply.get(), 0);
  int32_t header = -1, got = -1;
  ASSERT_EQ(KParcel_readInt32(reply.get(), &header), STATUS_OK);
  ASSERT_EQ(KParcel_readInt32(reply.get(), &got), STATUS_OK);
  EXPECT_EQ(header, 0);
  EXPECT_EQ(got, version);
  ASSERT_EQ(Transact(remote, 0xFFFFFE, {}, &reply), STATUS_OK);
  KParcel_setDataPosition(reply.get(), 4);
  std::string text;
  ASSERT_EQ(ndk::readData(reply.get(), &text), STATUS_OK);
  EXPECT_EQ(text, hash);
}

}  // namespace ndk_testing
