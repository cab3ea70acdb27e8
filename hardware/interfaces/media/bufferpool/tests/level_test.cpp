// The platform level matrix: each case runs this binary again in a fresh
// process whose properties say the level (the level is read once per
// process), and the child checks what the library attaches and carries.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <ndk-testing/levels.h>

#include "test_util.h"

namespace bufferpool_test {
namespace {

class Allocator : public bp::BnAllocator {
 public:
  ndk::ScopedKStatus getAllocatorType(bp::IAllocator::AllocatorType*) override { return {}; }
  ndk::ScopedKStatus allocateGraphic(const bp::AllocationGraphicParam&,
                                     bp::IAllocator::AllocationResult* ret) override {
    ++allocations;
    ret->buffer.hwbBuffer = NewBuffer();
    return ndk::ScopedKStatus::ok();
  }
  ndk::ScopedKStatus getWaitableObject(bp::WaitableObject*) override { return {}; }
  int allocations = 0;
};

struct Expect {
  bool shell, names, graphics;
};

// Runs in the spawned process only.
TEST(LevelChild, Check) {
  const char* expect = getenv("BUFPOOL_LEVEL_EXPECT");
  if (expect == nullptr) GTEST_SKIP() << "run by LevelMatrix";
  const Expect e{expect[0] == '1', expect[1] == '1', expect[2] == '1'};

  const KBinderProcess service = KBinderTest_newProcess();
  KBinderTest_enterProcess(service);
  auto impl = ndk::SharedRefBase::make<Allocator>();
  ndk::SpKIBinder local = impl->asBinder();
  KBinderTest_enterProcess(0);

  const KIBinder_Class* clazz = KIBinder_getClass(local.get());
  EXPECT_EQ(KBinderTest_getFunctionName(clazz, 2) != nullptr, e.names);
  if (e.names) {
    EXPECT_STREQ(KBinderTest_getFunctionName(clazz, 2), "allocateGraphic");
  }
  EXPECT_EQ(KBinderTest_shellCommand(local.get(), -1, -1, -1, nullptr, 0),
            e.shell ? STATUS_OK : STATUS_INVALID_OPERATION);

  // Graphics objects travel only from level 34, in either direction.
  HardwareBuffer buffer = NewBuffer();
  KNativeWindow* w = nullptr;
  ASSERT_EQ(KNativeWindow_allocate(4, 4, KHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM, &w), 0);
  ::ifgen::korvane::hardware::NativeWindow window(w);
  ndk::ScopedKParcel p = NewParcel();
  EXPECT_EQ(buffer.writeToParcel(p.get()), e.graphics ? STATUS_OK : STATUS_FAILED_TRANSACTION);
  EXPECT_EQ(window.writeToParcel(p.get()), e.graphics ? STATUS_OK : STATUS_INVALID_OPERATION);
  KParcel_setDataPosition(p.get(), 0);
  HardwareBuffer back;
  EXPECT_EQ(back.readFromParcel(p.get()), e.graphics ? STATUS_OK : STATUS_FAILED_TRANSACTION);

  // A call whose result can carry a buffer is refused before the
  // implementation runs, so it allocates nothing it could not send.
  auto proxy = bp::IAllocator::fromBinder(ndk::SpKIBinder(KBinderTest_viewFrom(local.get(), 0)));
  ASSERT_NE(proxy, nullptr);
  bp::IAllocator::AllocationResult result;
  ndk::ScopedKStatus st = proxy->allocateGraphic({}, &result);
  EXPECT_EQ(st.getStatus(), e.graphics ? STATUS_OK : STATUS_FAILED_TRANSACTION);
  EXPECT_EQ(impl->allocations, e.graphics ? 1 : 0);
}

struct Case {
  const char* sdk;       // null: unset
  const char* codename;  // null: unset
  Expect expect;
};

TEST(LevelMatrix, FreshProcesses) {
  const Case cases[] = {
      {nullptr, nullptr, {true, true, true}},
      {"29", "REL", {false, false, false}},
      {"30", "REL", {true, false, false}},
      {"34", "REL", {true, false, true}},
      {"35", "REL", {true, false, true}},
      {"36", "REL", {true, true, true}},
      {" 35abc", "REL", {true, false, true}},  // atoi's reading
      {"abc", "REL", {false, false, false}},   // no digits: level 0
      {"29", "Baklava", {true, true, true}},   // pre-release: every level
      {"29", "", {true, true, true}},
      {nullptr, "REL", {true, true, true}},    // unset sdk: 10000
      {"", "REL", {true, true, true}},
  };
  for (const Case& c : cases) {
    const std::string where = std::string("sdk=") + (c.sdk ? c.sdk : "(unset)") +
                              " codename=" + (c.codename ? c.codename : "(unset)");
    const std::string expect = std::string(c.expect.shell ? "1" : "0") +
                               (c.expect.names ? "1" : "0") + (c.expect.graphics ? "1" : "0");
    EXPECT_TRUE(RunAtLevel(c.sdk, c.codename, "LevelChild.Check", {"BUFPOOL_LEVEL_EXPECT=" + expect})) << where;
  }
}

}  // namespace
}  // namespace bufferpool_test
