// The loopback transport's own allocations, seen through a counting global
// operator new (this program replaces it). A two-way call through the C API
// allocates the parcels it hands out; the transport must add nothing to
// that, so a call through a proxy allocates exactly what the same call on
// the local object does.
#include <stdint.h>

#include <gtest/gtest.h>
#include <korvane-testing/counting_allocator.h>
#include <korvane/binder_ndk.h>
#include <korvane/binder_test.h>

#include "echo_service.h"

namespace korvane::binder::testing {
namespace {

using korvane::testing::AllocationCount;

constexpr int kCalls = 50;

// Allocations per kEchoInt call on `binder`, after calls that let threads
// start and buffers grow.
uint64_t AllocationsPerCall(KIBinder* binder) {
  int32_t result = 0;
  for (int i = 0; i < 3; ++i) {
    if (CallEchoInt(binder, i, &result) != STATUS_OK) return UINT64_MAX;
  }
  bool ok = true;
  const uint64_t before = AllocationCount();
  for (int i = 0; i < kCalls; ++i) {
    ok = CallEchoInt(binder, i, &result) == STATUS_OK && result == i + 1 && ok;
  }
  const uint64_t calls = AllocationCount() - before;
  return ok ? calls / kCalls : UINT64_MAX;
}

TEST(LoopbackAllocationTest, TwoWayCallAllocatesNoMoreThanALocalCall) {
  EchoState state;
  const KBinderProcess self = KBinderTest_currentProcess();
  KBinderTest_enterProcess(KBinderTest_newProcess());
  KIBinder* local = KIBinder_new(EchoClass(), &state);
  KBinderTest_enterProcess(self);
  KIBinder* proxy = KBinderTest_viewFrom(local, self);
  ASSERT_TRUE(KIBinder_isRemote(proxy));
  ASSERT_TRUE(KIBinder_associateClass(proxy, EchoClass()));

  const uint64_t local_call = AllocationsPerCall(local);
  ASSERT_NE(local_call, UINT64_MAX);
  EXPECT_EQ(AllocationsPerCall(proxy), local_call);

  KIBinder_decStrong(proxy);
  KIBinder_decStrong(local);
}

}  // namespace
}  // namespace korvane::binder::testing
